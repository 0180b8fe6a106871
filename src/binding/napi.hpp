// The one header through which the binding layer sees Node-API.
#pragma once

#ifndef NAPI_VERSION
// Set before node_api.h is included, because that header reads the macro to decide which functions
// it declares. The list below takes the address of functions that arrived with version 8, such as
// napi_object_freeze and napi_type_tag_object, so a smaller value would stop it compiling. A value
// given by the build is kept.
#define NAPI_VERSION 8
#endif
#include <node_api.h>

#include "binding/engine_call.hpp"

namespace gifsmith::binding {

// Each Node-API function of version 8 again, under its own name, as an
// EngineCall (binding/engine_call.hpp): code of the binding layer that calls
// `napi_create_buffer(...)` gets the guarded call without writing anything
// else, since a name found in this namespace hides the global one (it is an
// object, so argument-dependent lookup does not bring the global back).
// Only napi_fatal_error and napi_module_register are left out. A Node-API
// function used by the binding layer must be listed here; test/engine-calls
// checks that none is missing.
#define GIFSMITH_ENGINE_CALL(fn) inline constexpr EngineCall<&::fn> fn{#fn}
// The leading `::` in the macro picks the global function even though the object being declared
// has the same name, and `#fn` supplies the text that engine_threw prints. Being inline, each
// object is one entity across all the sources that include this header.
GIFSMITH_ENGINE_CALL(napi_acquire_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_add_async_cleanup_hook);
GIFSMITH_ENGINE_CALL(napi_add_env_cleanup_hook);
GIFSMITH_ENGINE_CALL(napi_add_finalizer);
GIFSMITH_ENGINE_CALL(napi_adjust_external_memory);
GIFSMITH_ENGINE_CALL(napi_async_destroy);
GIFSMITH_ENGINE_CALL(napi_async_init);
// A JavaScript exception from the called function comes back as a status with the exception left
// pending, not as a C++ exception, so the guard hands it through like any other result.
GIFSMITH_ENGINE_CALL(napi_call_function);
// May be called off the JavaScript thread. The guard adds no mutable state to that: its operator
// is const and its only field is a constant name.
GIFSMITH_ENGINE_CALL(napi_call_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_cancel_async_work);
GIFSMITH_ENGINE_CALL(napi_check_object_type_tag);
GIFSMITH_ENGINE_CALL(napi_close_callback_scope);
GIFSMITH_ENGINE_CALL(napi_close_escapable_handle_scope);
GIFSMITH_ENGINE_CALL(napi_close_handle_scope);
GIFSMITH_ENGINE_CALL(napi_coerce_to_bool);
GIFSMITH_ENGINE_CALL(napi_coerce_to_number);
GIFSMITH_ENGINE_CALL(napi_coerce_to_object);
// Can run a toString written in JavaScript, so it can fail with an exception pending. string_form
// clears that exception before it returns an empty reason.
GIFSMITH_ENGINE_CALL(napi_coerce_to_string);
GIFSMITH_ENGINE_CALL(napi_create_array);
GIFSMITH_ENGINE_CALL(napi_create_array_with_length);
GIFSMITH_ENGINE_CALL(napi_create_arraybuffer);
GIFSMITH_ENGINE_CALL(napi_create_async_work);
GIFSMITH_ENGINE_CALL(napi_create_bigint_int64);
GIFSMITH_ENGINE_CALL(napi_create_bigint_uint64);
GIFSMITH_ENGINE_CALL(napi_create_bigint_words);
GIFSMITH_ENGINE_CALL(napi_create_buffer);
GIFSMITH_ENGINE_CALL(napi_create_buffer_copy);
GIFSMITH_ENGINE_CALL(napi_create_dataview);
GIFSMITH_ENGINE_CALL(napi_create_date);
GIFSMITH_ENGINE_CALL(napi_create_double);
// Builds the error object without throwing it; throw_error passes the result to napi_throw as a
// separate step.
GIFSMITH_ENGINE_CALL(napi_create_error);
GIFSMITH_ENGINE_CALL(napi_create_external);
GIFSMITH_ENGINE_CALL(napi_create_external_arraybuffer);
GIFSMITH_ENGINE_CALL(napi_create_external_buffer);
GIFSMITH_ENGINE_CALL(napi_create_function);
GIFSMITH_ENGINE_CALL(napi_create_int32);
GIFSMITH_ENGINE_CALL(napi_create_int64);
GIFSMITH_ENGINE_CALL(napi_create_object);
GIFSMITH_ENGINE_CALL(napi_create_promise);
GIFSMITH_ENGINE_CALL(napi_create_range_error);
// take_pending_exception asks for an initial count of 1, a strong reference, which keeps the
// thrown value alive until throw_error reads it. Each such reference needs a matching
// napi_delete_reference.
GIFSMITH_ENGINE_CALL(napi_create_reference);
GIFSMITH_ENGINE_CALL(napi_create_string_latin1);
GIFSMITH_ENGINE_CALL(napi_create_string_utf16);
GIFSMITH_ENGINE_CALL(napi_create_string_utf8);
GIFSMITH_ENGINE_CALL(napi_create_symbol);
GIFSMITH_ENGINE_CALL(napi_create_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_create_type_error);
GIFSMITH_ENGINE_CALL(napi_create_typedarray);
GIFSMITH_ENGINE_CALL(napi_create_uint32);
GIFSMITH_ENGINE_CALL(napi_define_class);
GIFSMITH_ENGINE_CALL(napi_define_properties);
GIFSMITH_ENGINE_CALL(napi_delete_async_work);
GIFSMITH_ENGINE_CALL(napi_delete_element);
GIFSMITH_ENGINE_CALL(napi_delete_property);
GIFSMITH_ENGINE_CALL(napi_delete_reference);
GIFSMITH_ENGINE_CALL(napi_detach_arraybuffer);
GIFSMITH_ENGINE_CALL(napi_escape_handle);
// Unlike napi_fatal_error, this one reports an uncaught exception to JavaScript and returns a
// status, so it fits the guard. napi_fatal_error does not return, and engine_threw itself ends the
// process through it.
GIFSMITH_ENGINE_CALL(napi_fatal_exception);
GIFSMITH_ENGINE_CALL(napi_get_all_property_names);
// Succeeds with `undefined` when nothing is pending, so an ok status alone does not prove that
// something was thrown.
GIFSMITH_ENGINE_CALL(napi_get_and_clear_last_exception);
GIFSMITH_ENGINE_CALL(napi_get_array_length);
GIFSMITH_ENGINE_CALL(napi_get_arraybuffer_info);
GIFSMITH_ENGINE_CALL(napi_get_boolean);
GIFSMITH_ENGINE_CALL(napi_get_buffer_info);
GIFSMITH_ENGINE_CALL(napi_get_cb_info);
GIFSMITH_ENGINE_CALL(napi_get_dataview_info);
GIFSMITH_ENGINE_CALL(napi_get_date_value);
GIFSMITH_ENGINE_CALL(napi_get_element);
GIFSMITH_ENGINE_CALL(napi_get_global);
GIFSMITH_ENGINE_CALL(napi_get_instance_data);
GIFSMITH_ENGINE_CALL(napi_get_last_error_info);
GIFSMITH_ENGINE_CALL(napi_get_named_property);
GIFSMITH_ENGINE_CALL(napi_get_new_target);
GIFSMITH_ENGINE_CALL(napi_get_node_version);
GIFSMITH_ENGINE_CALL(napi_get_null);
GIFSMITH_ENGINE_CALL(napi_get_property);
GIFSMITH_ENGINE_CALL(napi_get_property_names);
GIFSMITH_ENGINE_CALL(napi_get_prototype);
// Can succeed and still give a null value when the referenced object has been collected, which is
// why throw_error tests both the status and the value.
GIFSMITH_ENGINE_CALL(napi_get_reference_value);
GIFSMITH_ENGINE_CALL(napi_get_threadsafe_function_context);
GIFSMITH_ENGINE_CALL(napi_get_typedarray_info);
GIFSMITH_ENGINE_CALL(napi_get_undefined);
GIFSMITH_ENGINE_CALL(napi_get_uv_event_loop);
GIFSMITH_ENGINE_CALL(napi_get_value_bigint_int64);
GIFSMITH_ENGINE_CALL(napi_get_value_bigint_uint64);
GIFSMITH_ENGINE_CALL(napi_get_value_bigint_words);
GIFSMITH_ENGINE_CALL(napi_get_value_bool);
GIFSMITH_ENGINE_CALL(napi_get_value_double);
GIFSMITH_ENGINE_CALL(napi_get_value_external);
GIFSMITH_ENGINE_CALL(napi_get_value_int32);
GIFSMITH_ENGINE_CALL(napi_get_value_int64);
GIFSMITH_ENGINE_CALL(napi_get_value_string_latin1);
GIFSMITH_ENGINE_CALL(napi_get_value_string_utf16);
// With a null buffer it reports the length in bytes without the terminator. For "abc" string_form
// first gets 3, then passes a size of 4 so that all three bytes and the terminator fit.
GIFSMITH_ENGINE_CALL(napi_get_value_string_utf8);
GIFSMITH_ENGINE_CALL(napi_get_value_uint32);
GIFSMITH_ENGINE_CALL(napi_get_version);
GIFSMITH_ENGINE_CALL(napi_has_element);
GIFSMITH_ENGINE_CALL(napi_has_named_property);
GIFSMITH_ENGINE_CALL(napi_has_own_property);
GIFSMITH_ENGINE_CALL(napi_has_property);
GIFSMITH_ENGINE_CALL(napi_instanceof);
GIFSMITH_ENGINE_CALL(napi_is_array);
GIFSMITH_ENGINE_CALL(napi_is_arraybuffer);
GIFSMITH_ENGINE_CALL(napi_is_buffer);
GIFSMITH_ENGINE_CALL(napi_is_dataview);
GIFSMITH_ENGINE_CALL(napi_is_date);
GIFSMITH_ENGINE_CALL(napi_is_detached_arraybuffer);
GIFSMITH_ENGINE_CALL(napi_is_error);
// Works while an exception is pending, so throw_error can ask before it throws and let the earlier
// exception win.
GIFSMITH_ENGINE_CALL(napi_is_exception_pending);
GIFSMITH_ENGINE_CALL(napi_is_promise);
GIFSMITH_ENGINE_CALL(napi_is_typedarray);
GIFSMITH_ENGINE_CALL(napi_make_callback);
GIFSMITH_ENGINE_CALL(napi_new_instance);
GIFSMITH_ENGINE_CALL(napi_object_freeze);
GIFSMITH_ENGINE_CALL(napi_object_seal);
GIFSMITH_ENGINE_CALL(napi_open_callback_scope);
GIFSMITH_ENGINE_CALL(napi_open_escapable_handle_scope);
GIFSMITH_ENGINE_CALL(napi_open_handle_scope);
GIFSMITH_ENGINE_CALL(napi_queue_async_work);
GIFSMITH_ENGINE_CALL(napi_ref_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_reference_ref);
GIFSMITH_ENGINE_CALL(napi_reference_unref);
GIFSMITH_ENGINE_CALL(napi_reject_deferred);
GIFSMITH_ENGINE_CALL(napi_release_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_remove_async_cleanup_hook);
GIFSMITH_ENGINE_CALL(napi_remove_env_cleanup_hook);
GIFSMITH_ENGINE_CALL(napi_remove_wrap);
GIFSMITH_ENGINE_CALL(napi_resolve_deferred);
GIFSMITH_ENGINE_CALL(napi_run_script);
GIFSMITH_ENGINE_CALL(napi_set_element);
GIFSMITH_ENGINE_CALL(napi_set_instance_data);
GIFSMITH_ENGINE_CALL(napi_set_named_property);
GIFSMITH_ENGINE_CALL(napi_set_property);
GIFSMITH_ENGINE_CALL(napi_strict_equals);
// Only marks the value as pending; C++ execution continues after the call, so callers must return
// to JavaScript themselves.
GIFSMITH_ENGINE_CALL(napi_throw);
// Takes C strings, so a message with an embedded NUL is cut there. throw_error uses it only when
// building the error object failed.
GIFSMITH_ENGINE_CALL(napi_throw_error);
GIFSMITH_ENGINE_CALL(napi_throw_range_error);
GIFSMITH_ENGINE_CALL(napi_throw_type_error);
GIFSMITH_ENGINE_CALL(napi_type_tag_object);
// Reports functions as napi_function, apart from napi_object, so code looking for any object has
// to test for both.
GIFSMITH_ENGINE_CALL(napi_typeof);
GIFSMITH_ENGINE_CALL(napi_unref_threadsafe_function);
GIFSMITH_ENGINE_CALL(napi_unwrap);
GIFSMITH_ENGINE_CALL(napi_wrap);
#undef GIFSMITH_ENGINE_CALL

}  // namespace gifsmith::binding
