// Registration records for the export table: functions, enumeration objects
// and classes with their members, defined on the exports object in order.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "binding/classes.hpp"
#include "binding/js_error.hpp"
#include "binding/napi.hpp"

namespace gifsmith::binding {

// One class member. Instance members are writable, enumerable and
// configurable; static methods carry napi_static alone.
struct PropertyEntry {
  const char* name = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  bool is_constructor = false;
};

inline PropertyEntry method_entry(const char* name, napi_callback cb) {
  PropertyEntry e;
  e.name = name;
  e.method = cb;
  return e;
}
inline PropertyEntry getter_entry(const char* name, napi_callback cb) {
  PropertyEntry e;
  e.name = name;
  e.getter = cb;
  return e;
}
inline PropertyEntry accessor_entry(const char* name, napi_callback get, napi_callback set) {
  PropertyEntry e;
  e.name = name;
  e.getter = get;
  e.setter = set;
  return e;
}
inline PropertyEntry static_entry(const char* name, napi_callback cb) {
  PropertyEntry e;
  e.name = name;
  e.method = cb;
  e.attributes = napi_static;
  return e;
}
inline PropertyEntry constructor_entry(napi_callback cb) {
  PropertyEntry e;
  e.name = "constructor";
  e.method = cb;
  e.is_constructor = true;
  return e;
}

// A class: its method table (methods, computed accessors, static methods and
// the constructor, in code-point order of their names) followed by its
// field table (plain field accessors in declaration order).
struct ClassDefinition {
  const char* native_name;
  const char* js_name;
  ClassId id;
  std::vector<PropertyEntry> entries;
};

struct EnumMember {
  const char* name;
  int32_t value;
};

struct FunctionExport {
  const char* js_name;
  const char* native_name;
  napi_callback callback;
};

// Each definer throws into JavaScript on failure and lets registration go
// on with the next export.
void define_function(napi_env env, napi_value exports, const FunctionExport& function);
void define_enum(napi_env env, napi_value exports, const char* name,
                 std::initializer_list<EnumMember> members);
void define_class(napi_env env, napi_value exports, const ClassDefinition& definition);

}  // namespace gifsmith::binding
