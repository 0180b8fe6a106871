/*
 * Puts native functions, enumeration objects and classes onto a module's exports object. Each
 * definer builds one JavaScript value and hands it to set_export, which attaches it under its
 * public name. Failures shown here go to throw_error, which keeps an exception that is already
 * pending, so a later failure does not replace the first one.
 */
#include "binding/registry.hpp"

#include <cstring>
#include <string>

#include "binding/convert.hpp"

namespace gifsmith::binding {

namespace {

void set_export(napi_env env, napi_value exports, const char* name, napi_value value,
                const std::string& failure) {
  napi_status status = napi_set_named_property(env, exports, name, value);
  if (status != napi_ok) throw_error(env, napi_failure(status, failure));
}

// `name` serves only the failure message; the object gets its name when define_enum exports it.
// The first member that fails ends the loop, and the partly filled object is never exported.
JsResult<napi_value> make_enum(napi_env env, const char* name,
                               std::initializer_list<EnumMember> members) {
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return napi_failure(status, "Failed to create napi object");
  for (const EnumMember& member : members) {
    auto value = to_js(env, member.value);
    if (!value) return std::move(value).error();
    status = napi_set_named_property(env, object, member.name, value.value());
    if (status != napi_ok) {
      return napi_failure(status, std::string("Failed to defined enum `") + name + "`");
    }
  }
  return object;
}

}  // namespace

// The function object carries js_name, while native_name appears only in the failure message.
// js_name must be NUL-terminated, since its length comes from strlen.
void define_function(napi_env env, napi_value exports, const FunctionExport& function) {
  napi_value value;
  napi_status status = napi_create_function(env, function.js_name, std::strlen(function.js_name),
                                            function.callback, nullptr, &value);
  if (status != napi_ok) {
    throw_error(env, napi_failure(status, std::string("Failed to register function `") +
                                              function.native_name + "`"));
    return;
  }
  set_export(env, exports, function.js_name, value,
             std::string("Failed to register export `") + function.js_name + "`");
}

void define_enum(napi_env env, napi_value exports, const char* name,
                 std::initializer_list<EnumMember> members) {
  auto object = make_enum(env, name, members);
  if (!object) {
    throw_error(env, std::move(object).error());
    return;
  }
  set_export(env, exports, name, object.value(),
             std::string("Failed to register export `") + name + "`");
}

// Instance members go onto the prototype with napi_define_properties rather
// than through napi_define_class: class-defined methods carry a receiver
// signature, so a call with a foreign `this` would be refused by the engine
// before it reached us, instead of failing with our own message.
void define_class(napi_env env, napi_value exports, const ClassDefinition& definition) {
  // Stays in place when no entry is a constructor, so napi_define_class still receives a callback.
  napi_callback construct = no_constructor;
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> members;
  bool have_constructor = false;
  for (const PropertyEntry& entry : definition.entries) {
    if (entry.is_constructor) {
      // The first constructor entry wins; later ones are skipped, and none becomes a property.
      if (!have_constructor) construct = entry.method;
      have_constructor = true;
      continue;
    }
    // The order is that of napi_property_descriptor: name, name value, method, getter, setter,
    // value, attributes, data. The napi_static bit then selects the list, so a static_entry goes
    // to the constructor and a getter_entry to the prototype.
    napi_property_descriptor descriptor{entry.name,   nullptr,          entry.method,
                                        entry.getter, entry.setter,     nullptr,
                                        entry.attributes, nullptr};
    (entry.attributes & napi_static ? statics : members).push_back(descriptor);
  }
  const std::string failure = std::string("Failed to register class `") + definition.js_name +
                              "` generate by struct `" + definition.native_name + "`";
  napi_value constructor, prototype;
  napi_status status =
      napi_define_class(env, definition.js_name, std::strlen(definition.js_name), construct,
                        nullptr, statics.size(), statics.data(), &constructor);
  // Each step runs only if the one before succeeded, so `prototype` is never read unset and
  // `status` keeps the first failure.
  if (status == napi_ok) status = napi_get_named_property(env, constructor, "prototype", &prototype);
  if (status == napi_ok) status = napi_define_properties(env, prototype, members.size(), members.data());
  if (status != napi_ok) {
    throw_error(env, napi_failure(status, failure));
    return;
  }
  // Reached only once the prototype has its members, so a class that failed part way is neither
  // stored nor exported.
  store_class_constructor(env, definition.id, constructor);
  set_export(env, exports, definition.js_name, constructor, failure);
}

}  // namespace gifsmith::binding
