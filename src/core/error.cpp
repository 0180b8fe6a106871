/*
 * Translates error statuses in two directions: from a raw Node-API number to the enumeration, and
 * from the enumeration to the text used as an error's code. Both fall back to Unknown, so any
 * input gets a usable answer.
 */
#include "core/error.hpp"

namespace gifsmith {

const char* status_name(ErrorStatus status) noexcept {
  switch (status) {
    case ErrorStatus::Ok: return "Ok";
    case ErrorStatus::InvalidArg: return "InvalidArg";
    case ErrorStatus::ObjectExpected: return "ObjectExpected";
    case ErrorStatus::StringExpected: return "StringExpected";
    case ErrorStatus::NameExpected: return "NameExpected";
    case ErrorStatus::FunctionExpected: return "FunctionExpected";
    case ErrorStatus::NumberExpected: return "NumberExpected";
    case ErrorStatus::BooleanExpected: return "BooleanExpected";
    case ErrorStatus::ArrayExpected: return "ArrayExpected";
    case ErrorStatus::GenericFailure: return "GenericFailure";
    case ErrorStatus::PendingException: return "PendingException";
    case ErrorStatus::Cancelled: return "Cancelled";
    case ErrorStatus::EscapeCalledTwice: return "EscapeCalledTwice";
    case ErrorStatus::HandleScopeMismatch: return "HandleScopeMismatch";
    case ErrorStatus::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case ErrorStatus::QueueFull: return "QueueFull";
    case ErrorStatus::Closing: return "Closing";
    case ErrorStatus::BigintExpected: return "BigintExpected";
    case ErrorStatus::DateExpected: return "DateExpected";
    case ErrorStatus::ArrayBufferExpected: return "ArrayBufferExpected";
    case ErrorStatus::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case ErrorStatus::WouldDeadlock: return "WouldDeadlock";
    case ErrorStatus::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case ErrorStatus::Unknown: return "Unknown";
  }
  // Reached only by a value that matches no enumerator, which a cast from an integer can produce.
  return "Unknown";
}

ErrorStatus status_from_number(int number) noexcept {
  // The enumerators run without gaps from 0 to 22, which makes the cast valid. So 9 gives
  // GenericFailure, while -1 and 23 give Unknown. A new enumerator after 22 needs this bound
  // raised too.
  if (number >= 0 && number <= 22) return static_cast<ErrorStatus>(number);
  return ErrorStatus::Unknown;
}

}  // namespace gifsmith
