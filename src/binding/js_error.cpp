#include "binding/js_error.hpp"

namespace gifsmith::binding {

JsError napi_failure(napi_status status, std::string reason) {
  return JsError(status_from_number(static_cast<int>(status)), std::move(reason));
}

namespace {

// The string form of a thrown value, or "" when it has none.
std::string string_form(napi_env env, napi_value value) {
  napi_value text;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    // Coercion itself threw (a Symbol, an object whose toString throws):
    // the reason stays empty and that second exception is dropped.
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
    return {};
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) return {};
  std::string out(length, '\0');
  if (napi_get_value_string_utf8(env, text, out.data(), length + 1, &length) != napi_ok) return {};
  out.resize(length);
  return out;
}

}  // namespace

void drop_pending_exception(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

JsError take_pending_exception(napi_env env, napi_status fallback) {
  napi_value exception;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return napi_failure(fallback, "Failed to read the pending JavaScript exception");
  }
  JsError error(ErrorStatus::GenericFailure, string_form(env, exception));
  // Only an object can be an Error worth rethrowing as it was; a thrown
  // primitive is reported through its string form alone.
  napi_valuetype type;
  if (napi_typeof(env, exception, &type) != napi_ok ||
      (type != napi_object && type != napi_function)) {
    return error;
  }
  napi_status status = napi_create_reference(env, exception, 1, &error.thrown_value);
  if (status != napi_ok) return napi_failure(status, "Create Error reference failed");
  return error;
}

void throw_error(napi_env env, JsError error) {
  if (error.status == ErrorStatus::PendingException) {
    // Release a reference this error may still hold; the pending one stands.
    if (error.thrown_value != nullptr) napi_delete_reference(env, error.thrown_value);
    return;
  }
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value earlier;
    if (error.thrown_value != nullptr) napi_delete_reference(env, error.thrown_value);
    if (napi_get_and_clear_last_exception(env, &earlier) == napi_ok) napi_throw(env, earlier);
    return;
  }
  if (error.thrown_value != nullptr) {
    napi_value value = nullptr;
    napi_status got = napi_get_reference_value(env, error.thrown_value, &value);
    napi_delete_reference(env, error.thrown_value);
    bool is_error = false;
    if (got == napi_ok && value != nullptr && napi_is_error(env, value, &is_error) == napi_ok &&
        is_error) {
      napi_throw(env, value);
      return;
    }
  }
  const char* code_name = status_name(error.status);
  napi_value code, message, object;
  if (napi_create_string_utf8(env, code_name, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok) {
    napi_throw_error(env, code_name, error.reason.c_str());
    return;
  }
  napi_throw(env, object);
}

}  // namespace gifsmith::binding
