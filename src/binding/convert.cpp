/*
 * Turns JavaScript arguments into native values, and native results into JavaScript values,
 * through Node-API calls whose failing status becomes a JsError returned in place of the value.
 * Going in, the kinds' `read` methods share a few helpers: one reads the number at full width,
 * another checks its range, and others build the message for a value that was refused. Going out,
 * the `to_js` overloads create the value, and byte results either become the Buffer's memory or
 * are copied into it, depending on who owns them and how large they are. Nothing is remembered
 * between calls, and byte arguments are views of JavaScript memory rather than copies.
 */
#include "binding/convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace gifsmith::binding {

// Gives a static string and has no failure result, so it can be used while building an error
// message. Arrays, typed arrays and Buffers all come out as "Object", since napi_typeof does not
// tell them apart, and a BigInt falls to the default, "Unknown".
const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

namespace {

// Keeps the status of the read that failed and only adds the wording. A string passed for a u8
// gives "Expected a number for u8, but the value is of type String"; if even the type cannot be
// had, the message is left empty.
JsError number_error(napi_env env, napi_value value, napi_status status, const char* kind_name) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return napi_failure(status, "");
  return napi_failure(status, std::string("Expected a number for ") + kind_name +
                                  ", but the value is of type " + type_name(env, value));
}

// The reader wraps modulo 2^32 instead of failing: -1 comes back as 4294967295 and 4294967297 as
// 1. Range checks made on the result therefore see the wrapped number, not the one the script
// passed.
JsResult<uint32_t> read_u32(napi_env env, napi_value value, const char* kind_name) {
  uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return number_error(env, value, status, kind_name);
  return out;
}

// Wraps as the unsigned reading does, but into the signed range: 4294967295 comes back as -1.
JsResult<int32_t> read_i32(napi_env env, napi_value value, const char* kind_name) {
  int32_t out = 0;
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return number_error(env, value, status, kind_name);
  return out;
}

// The range check of the 16- and 8-bit kinds, on the 32-bit reading.
template <class Narrow, class Wide>
JsResult<Narrow> narrow(JsResult<Wide> wide, const char* failure) {
  // A failed reading passes through with its own message, so the range message appears only for
  // values that were numbers.
  if (!wide) return std::move(wide).error();
  // Narrow and Wide must have the same signedness. With an unsigned Wide, a signed minimum such as
  // -32768 would convert to a huge unsigned number and every ordinary value would fail the first
  // test.
  if (wide.value() < std::numeric_limits<Narrow>::min() ||
      wide.value() > std::numeric_limits<Narrow>::max()) {
    return generic_failure(failure);
  }
  return static_cast<Narrow>(wide.value());
}

// Reads a string's UTF-8 bytes, or nothing when `value` is not a string.
napi_status read_utf8(napi_env env, napi_value value, std::string& out) {
  // The first call has no buffer and only asks for the length in bytes, without the terminator. It
  // also serves as the type test: for a non-string it fails and `out` is left untouched.
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return status;
  // The second call writes a terminating NUL and counts it in the buffer size, hence the extra
  // byte. For "é" the length is 2, the buffer 3, and the resize below brings the string back to 2.
  out.assign(length + 1, '\0');
  status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  out.resize(length);
  return status;
}

// JavaScript's own string form of a number or boolean.
JsResult<std::string> string_form(napi_env env, napi_value value) {
  napi_value text;
  napi_status status = napi_coerce_to_string(env, value, &text);
  if (status == napi_pending_exception) return take_pending_exception(env, status);
  if (status != napi_ok) return napi_failure(status, "Failed to describe a value");
  std::string out;
  status = read_utf8(env, text, out);
  if (status != napi_ok) return napi_failure(status, "Failed to describe a value");
  return out;
}

// Calls the script-visible JSON.stringify, so getters and toJSON methods of the value may run, and
// a cyclic object makes it throw. Each step runs only if the one before succeeded, which leaves
// `status` holding the first failure.
JsResult<std::string> json_text(napi_env env, napi_value value) {
  napi_value global, json, stringify, result;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "JSON", &json);
  if (status == napi_ok) status = napi_get_named_property(env, json, "stringify", &stringify);
  if (status == napi_ok) status = napi_call_function(env, json, stringify, 1, &value, &result);
  if (status == napi_pending_exception) return take_pending_exception(env, status);
  if (status != napi_ok) return napi_failure(status, "Failed to describe a value");
  // JSON.stringify can return undefined, for instance when toJSON does; coercing the result turns
  // that into the text "undefined" instead of a failed string read.
  return string_form(env, result);
}

JsResult<std::string> function_name(napi_env env, napi_value value) {
  napi_value name;
  napi_status status = napi_get_named_property(env, value, "name", &name);
  if (status == napi_pending_exception) return take_pending_exception(env, status);
  if (status != napi_ok) return napi_failure(status, "Failed to describe a value");
  std::string out;
  // `name` is an ordinary property: it is empty for an unnamed function, and a class may define a
  // static `name` that is not a string. Both cases are shown as "anonymous" rather than reported
  // as errors.
  if (read_utf8(env, name, out) != napi_ok || out.empty()) out = "anonymous";
  return out;
}

// How a value that should have been a string is shown in the message.
JsResult<std::string> describe(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return napi_failure(status, "Failed to describe a value");
  const char* name = type_name(env, value);
  // The trailing spaces in some forms end up inside the backquotes of the final message: the
  // number 5 gives "Value `Number 5 ` is not convertible to a string". Null, undefined, symbols
  // and the rest show only their type name.
  switch (type) {
    case napi_number:
    case napi_boolean: {
      auto text = string_form(env, value);
      if (!text) return text;
      return std::string(name) + " " + text.value() + " ";
    }
    case napi_object: {
      auto text = json_text(env, value);
      if (!text) return text;
      return "Object " + text.value();
    }
    case napi_function: {
      auto text = function_name(env, value);
      if (!text) return text;
      return "function " + text.value() + "(..) ";
    }
    default:
      return std::string(name);
  }
}

JsResult<std::string> read_string(napi_env env, napi_value value) {
  std::string out;
  napi_status status = read_utf8(env, value, out);
  if (status != napi_ok) {
    // The description is built only after the read has failed, because it may run script. If
    // describing the value fails too, for example on a cyclic object, that error replaces the
    // conversion message.
    auto description = describe(env, value);
    if (!description) return std::move(description).error();
    return napi_failure(status, "Value `" + description.value() + "` is not convertible to a string");
  }
  return out;
}

}  // namespace

namespace kind {

JsResult<uint32_t> U32::read(napi_env env, napi_value value) { return read_u32(env, value, "u32"); }

// The kind name passed down makes a wrong-type message speak of u16, although the reading is 32
// bits wide. 65535 passes and 65536 fails; -1 wraps to 4294967295 first and fails as well.
JsResult<uint16_t> U16::read(napi_env env, napi_value value) {
  return narrow<uint16_t>(read_u32(env, value, "u16"), "Failed to convert u32 to u16");
}

// Fractions are cut before the check, so 255.9 is accepted as 255 while 256 is refused.
JsResult<uint8_t> U8::read(napi_env env, napi_value value) {
  return narrow<uint8_t>(read_u32(env, value, "u8"), "Failed to convert u32 to u8");
}

JsResult<int32_t> I32::read(napi_env env, napi_value value) { return read_i32(env, value, "i32"); }

JsResult<int16_t> I16::read(napi_env env, napi_value value) {
  return narrow<int16_t>(read_i32(env, value, "i16"), "Failed to convert i32 to i16");
}

// Takes a Number, not a BigInt, so integers beyond 2^53 may already have lost precision before
// they get here.
JsResult<int64_t> I64::read(napi_env env, napi_value value) {
  int64_t out = 0;
  napi_status status = napi_get_value_int64(env, value, &out);
  if (status != napi_ok) return number_error(env, value, status, "i64");
  return out;
}

// No truthiness is applied: 0, "" and null are errors here, not false.
JsResult<bool> Bool::read(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) {
    return napi_failure(status, std::string("Value of type ") + type_name(env, value) +
                                    " is not convertible to a boolean: only true or false is accepted");
  }
  return out;
}

// Shares the writable reader, so both kinds accept exactly the same values; only the constness of
// the view differs.
JsResult<std::span<const uint8_t>> Bytes::read(napi_env env, napi_value value) {
  auto bytes = WritableBytes::read(env, value);
  if (!bytes) return std::move(bytes).error();
  return std::span<const uint8_t>(bytes.value());
}

JsResult<std::span<uint8_t>> WritableBytes::read(napi_env env, napi_value value) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return napi_failure(status, "Get TypedArray info failed");
  // `length` counts elements, which equals bytes only for one-byte types, so the type is settled
  // before the length is used. A Uint8ClampedArray is a separate type and is refused too. `data`
  // already includes the view's byte offset.
  if (type != napi_uint8_array) {
    return invalid_arg("Expected a Uint8Array, but got a typed array of type " +
                       std::to_string(static_cast<int>(type)));
  }
  // A detached or empty view may report no data pointer; it is an empty view.
  if (data == nullptr || length == 0) return std::span<uint8_t>();
  return std::span<uint8_t>(static_cast<uint8_t*>(data), length);
}

JsResult<std::vector<std::string>> StringList::read(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status status = napi_is_array(env, value, &is_array);
  if (status != napi_ok) return napi_failure(status, "Failed to check given napi value is array");
  if (!is_array) return invalid_arg("Given napi value is not an array");
  uint32_t length = 0;
  status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) return napi_failure(status, "Failed to get Array length");
  std::vector<std::string> out;
  // The length is the caller's to choose (a sparse array may claim 2^32 - 1
  // elements), so reserve no more than a modest amount up front; the first
  // element that is not a string ends the conversion long before the rest
  // would need room.
  out.reserve(std::min<uint32_t>(length, 4096));
  // The length was read once, before the loop. A hole, or an element that has since gone, reads as
  // undefined and ends the conversion with the "Undefined" message.
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    status = napi_get_element(env, value, i, &element);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to get element with index `" + std::to_string(i) + "`");
    }
    auto text = read_string(env, element);
    if (!text) return std::move(text).error();
    out.push_back(std::move(text).value());
  }
  return out;
}

// Only undefined and null count as absent; 0, false, NaN and "" are present and go on to the inner
// kind's reader.
JsResult<bool> is_absent(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return napi_failure(status, "Value is not convertible to an optional value");
  }
  return type == napi_undefined || type == napi_null;
}

// Only the reason gets a prefix; the other contents of the error, taken by value, go back
// unchanged.
JsError enum_type_error(const char* enum_name, JsError number_error) {
  number_error.reason = std::string("Failed to convert napi value into enum `") + enum_name + "`. " +
                        number_error.reason;
  return number_error;
}

// The number shown is the one after the 32-bit reading, so a script that passed 7.9 sees 7 in the
// message.
JsError enum_value_error(const char* enum_name, int32_t value) {
  return invalid_arg("value `" + std::to_string(value) + "` does not match any variant of enum `" +
                     enum_name + "`");
}

}  // namespace kind

JsResult<napi_value> to_js(napi_env env, Undefined) {
  napi_value out;
  napi_status status = napi_get_undefined(env, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi undefined value");
  return out;
}

// Has a name of its own because there is no native value to overload on; an empty optional result
// ends up here.
JsResult<napi_value> null_value(napi_env env) {
  napi_value out;
  napi_status status = napi_get_null(env, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi null value");
  return out;
}

JsResult<napi_value> to_js(napi_env env, bool value) {
  napi_value out;
  napi_status status = napi_get_boolean(env, value, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi boolean from bool");
  return out;
}

namespace {

// Every 32-bit integer fits a JavaScript number exactly, so the narrower types can widen to this
// without loss. `kind_name` keeps the original type in the error message.
JsResult<napi_value> unsigned_number(napi_env env, uint32_t value, const char* kind_name) {
  napi_value out;
  napi_status status = napi_create_uint32(env, value, &out);
  if (status != napi_ok) {
    return napi_failure(status, std::string("Failed to create napi number from ") + kind_name);
  }
  return out;
}

JsResult<napi_value> signed_number(napi_env env, int32_t value, const char* kind_name) {
  napi_value out;
  napi_status status = napi_create_int32(env, value, &out);
  if (status != napi_ok) {
    return napi_failure(status, std::string("Failed to create napi number from ") + kind_name);
  }
  return out;
}

// The vector itself is passed as the hint, because the data pointer lies in storage that the
// vector owns and must not be freed by itself.
void free_byte_buffer(napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }

// Below this size a copy costs less than an external buffer's bookkeeping.
constexpr size_t EXTERNAL_BUFFER_MIN = 256;

// Borrowed bytes go into a Buffer whose memory the engine allocates and
// frees itself when the Buffer is collected, without waiting for the event
// loop as finalisers of external memory do.
JsResult<napi_value> copied_buffer(napi_env env, std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  napi_value out;
  void* data = nullptr;
  // The new Buffer's memory is not zeroed, so the two copies below must fill all of it. With a
  // head of 3 bytes and a tail of 2, the tail starts at offset 3 of 5.
  napi_status status = napi_create_buffer(env, head.size() + tail.size(), &data, &out);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi buffer");
  auto* p = static_cast<uint8_t*>(data);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!tail.empty()) std::memcpy(p + head.size(), tail.data(), tail.size());
  return out;
}

}  // namespace

JsResult<napi_value> to_js(napi_env env, uint8_t value) { return unsigned_number(env, value, "u8"); }
JsResult<napi_value> to_js(napi_env env, uint16_t value) { return unsigned_number(env, value, "u16"); }
JsResult<napi_value> to_js(napi_env env, uint32_t value) { return unsigned_number(env, value, "u32"); }
JsResult<napi_value> to_js(napi_env env, int16_t value) { return signed_number(env, value, "i16"); }
JsResult<napi_value> to_js(napi_env env, int32_t value) { return signed_number(env, value, "i32"); }

JsResult<napi_value> to_js(napi_env env, ByteBuffer buffer) {
  // Borrowed spans are read here, so the native state behind them has to stay alive and unchanged
  // until this returns.
  if (buffer.form() == ByteBuffer::Form::Borrowed) return copied_buffer(env, buffer.head(), buffer.tail());
  if (buffer.form() == ByteBuffer::Form::Engine) {
    // A Buffer made earlier in the same call is returned itself, with no copy.
    if (napi_value made = buffer.engine().handle()) return made;
    // Empty (which allocates nothing), or pooled bytes that stay ours.
    return copied_buffer(env, buffer.engine().bytes(), {});
  }
  std::vector<uint8_t>& bytes = buffer.owned();
  // 255 bytes are copied and 256 go external.
  if (bytes.size() < EXTERNAL_BUFFER_MIN) return copied_buffer(env, bytes, {});
  napi_value out;
  // The parameter dies when this function returns, so the vector moves to the heap first. Moving
  // keeps its storage, and it must not be resized afterwards, since the Buffer points straight
  // into it.
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(),
                                                   free_byte_buffer, owned, &out);
  if (status == napi_ok) return out;
  // Some runtimes forbid Buffers over foreign memory, so the bytes are copied instead. The code
  // treats ownership as passed to the engine only on napi_ok, which is why this path and the
  // failure below delete the vector themselves; here that must wait until the copy has read it.
  if (status == napi_no_external_buffers_allowed) {
    auto copy = copied_buffer(env, *owned, {});
    delete owned;
    return copy;
  }
  delete owned;
  return napi_failure(status, "Failed to create napi buffer");
}

JsResult<napi_value> to_js(napi_env env, std::vector<std::string> strings) {
  napi_value array;
  napi_status status = napi_create_array_with_length(env, strings.size(), &array);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi Array");
  for (size_t i = 0; i < strings.size(); ++i) {
    napi_value text;
    // The size is passed explicitly, so a string with a NUL inside is not cut short.
    status = napi_create_string_utf8(env, strings[i].data(), strings[i].size(), &text);
    if (status != napi_ok) {
      return napi_failure(status, "String `" + strings[i] + "` is not convertible to a napi string");
    }
    status = napi_set_element(env, array, static_cast<uint32_t>(i), text);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to set element with index `" + std::to_string(i) + "`");
    }
  }
  return array;
}

}  // namespace gifsmith::binding
