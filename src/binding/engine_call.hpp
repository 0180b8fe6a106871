// Who may recover from a C++ exception: the module, from its own.
//
// The module's own failures (a std::bad_alloc from one of its allocations,
// above all) are values: catch_module_failures() turns whatever a step
// threw into an Error, and the binding layer throws that into JavaScript.
// An exception that unwinds out of a Node-API call is the engine's: its
// frames have been left without their clean-ups, and carrying on would only
// move the crash to some later, unrelated place. Every Node-API call of the
// binding layer therefore goes through an EngineCall (binding/napi.hpp
// declares one under each function's own name), which ends the process at
// once, naming the call, when anything comes out of it. The only exceptions
// a guard around a callback can see are then the module's own.
//
// Plain C++ on purpose: the call and the way the process ends are template
// arguments, so the native tests can check both without Node.
#pragma once

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace gifsmith::binding {

// Ends the process through Node-API's fatal error path with the message
// "<call> threw", followed by the exception's own text when it has one.
// Never returns. Defined with the addon (binding/engine_call.cpp).
[[noreturn]] void engine_threw(const char* call, const char* what) noexcept;

// The text of the exception being handled, or null when it carries none.
// Only to be used inside a catch block.
inline const char* current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return nullptr;
  }
}

// One Node-API function, `Call`, called as `call(args...)`: the arguments
// and the status pass through unchanged. Anything thrown out of the call
// goes to `Fatal(name, what)`, which must not return (the process is
// aborted if it does).
template <auto Call, auto Fatal = &engine_threw>
struct EngineCall {
  const char* name;

  template <class... Args>
  auto operator()(Args&&... args) const noexcept -> decltype(Call(std::forward<Args>(args)...)) {
    try {
      return Call(std::forward<Args>(args)...);
    } catch (...) {
      Fatal(name, current_exception_text());
    }
    std::abort();
  }
};

// The module's own failure being handled, as an Error: a failed allocation
// is "out of memory", another standard exception its text, anything else an
// unexpected native failure. Only to be used inside a catch block.
inline Error module_failure() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      return generic_failure(e.what());
    } catch (...) {
      return generic_failure("unexpected native failure");
    }
  } catch (...) {  // the message itself could not be had
  }
  return generic_failure("out of memory");  // short enough to need no allocation
}

// Runs `step`, which returns a Result; whatever it throws comes back as that
// Result's error instead.
template <class Step>
auto catch_module_failures(Step&& step) noexcept -> std::invoke_result_t<Step> {
  try {
    return std::forward<Step>(step)();
  } catch (...) {
    return module_failure();
  }
}

}  // namespace gifsmith::binding
