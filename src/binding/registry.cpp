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

void define_class(napi_env env, napi_value exports, const ClassDefinition& definition) {
  napi_callback construct = no_constructor;
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(definition.entries.size());
  bool have_constructor = false;
  for (const PropertyEntry& entry : definition.entries) {
    if (entry.is_constructor) {
      if (!have_constructor) construct = entry.method;
      have_constructor = true;
      continue;
    }
    descriptors.push_back(napi_property_descriptor{entry.name, nullptr, entry.method, entry.getter,
                                                   entry.setter, nullptr, entry.attributes,
                                                   nullptr});
  }
  const std::string failure = std::string("Failed to register class `") + definition.js_name +
                              "` generate by struct `" + definition.native_name + "`";
  napi_value constructor;
  napi_status status =
      napi_define_class(env, definition.js_name, std::strlen(definition.js_name), construct,
                        nullptr, descriptors.size(), descriptors.data(), &constructor);
  if (status != napi_ok) {
    throw_error(env, napi_failure(status, failure));
    return;
  }
  store_class_constructor(env, definition.id, constructor);
  set_export(env, exports, definition.js_name, constructor, failure);
}

}  // namespace gifsmith::binding
