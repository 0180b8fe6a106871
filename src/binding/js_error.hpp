// The binding layer's error: a status and a message, plus, when the failure
// stands for a JavaScript value that JavaScript code threw while we called
// it, a reference to that value so it can be rethrown unchanged.
#pragma once

#include <string>
#include <utility>

#include "binding/napi.hpp"
#include "core/error.hpp"

namespace gifsmith::binding {

struct JsError {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string reason;
  napi_ref thrown_value = nullptr;

  JsError(Error error) : status(error.status), reason(std::move(error.reason)) {}
  JsError(ErrorStatus s, std::string r) : status(s), reason(std::move(r)) {}
};

template <class T>
using JsResult = Result<T, JsError>;
using JsStatus = Result<void, JsError>;

// A failed Node-API call, reported with that call's own status.
JsError napi_failure(napi_status status, std::string reason);

// Takes the pending JavaScript exception and turns it into an error that
// stands for the thrown value. Used where our own call into JavaScript
// (JSON.stringify, reading a function's name) threw.
JsError take_pending_exception(napi_env env, napi_status fallback);

// Drops the pending JavaScript exception, if any: for a failed call whose
// caller reports an error of its own instead.
void drop_pending_exception(napi_env env) noexcept;

// Makes `error` the pending JavaScript exception: an exception that is
// already pending wins; a thrown JavaScript Error is rethrown as it was;
// anything else becomes a new Error with `code` set to the status name.
void throw_error(napi_env env, JsError error);

}  // namespace gifsmith::binding
