#include "binding/engine_call.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using gifsmith::Error;
using gifsmith::Result;
using gifsmith::binding::catch_module_failures;
using gifsmith::binding::EngineCall;

// Stand-ins for Node-API functions: a status out, values through pointers.
int fake_double(int value, int* out) {
  *out = 2 * value;
  return 0;
}
int fake_engine_out_of_memory(int, int*) { throw std::bad_alloc(); }

// Ends the process the way the addon's handler does, minus Node.
[[noreturn]] void fake_fatal(const char* call, const char* what) noexcept {
  std::fprintf(stderr, "gifsmith: FATAL ERROR: %s threw%s%s\n", call, what ? ": " : "", what ? what : "");
  std::abort();
}

uint8_t* volatile escape = nullptr;

constexpr EngineCall<&fake_double, &fake_fatal> napi_double{"napi_double"};
constexpr EngineCall<&fake_engine_out_of_memory, &fake_fatal> napi_create_buffer{"napi_create_buffer"};

TEST(ModuleFailures, WhatTheModuleThrowsIsAnErrorValue) {
  struct Case {
    const char* name;
    void (*fail)();
    const char* reason;
  };
  const Case cases[] = {
      {"allocation the system refuses",
       [] {
         std::vector<uint8_t> huge(std::vector<uint8_t>().max_size());
         escape = huge.data();  // so the allocation cannot be left out
       },
       "out of memory"},
      {"failed allocation", [] { throw std::bad_alloc(); }, "out of memory"},
      {"failed array allocation", [] { throw std::bad_array_new_length(); }, "out of memory"},
      {"standard exception", [] { throw std::runtime_error("table is inconsistent"); }, "table is inconsistent"},
      {"anything else", [] { throw 42; }, "unexpected native failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int> result = catch_module_failures([&]() -> Result<int> {
      c.fail();
      return 1;
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, gifsmith::ErrorStatus::GenericFailure);
    EXPECT_EQ(result.error().reason, c.reason);
  }
  Result<int> fine = catch_module_failures([]() -> Result<int> { return 7; });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value(), 7);
}

TEST(EngineCalls, ArgumentsAndStatusPassThrough) {
  int out = 0;
  EXPECT_EQ(napi_double(21, &out), 0);
  EXPECT_EQ(out, 42);
}

// The guard around a callback must not see an exception from the engine:
// the process ends inside the call, naming it, instead of the guard making
// an "out of memory" Error of it.
TEST(EngineCallsDeathTest, AnExceptionFromTheEngineEndsTheProcessWhereItHappened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto callback = [] {
    Result<int> result = catch_module_failures([]() -> Result<int> {
      int out = 0;
      napi_create_buffer(1, &out);
      return out;
    });
    // Only reached if the guard caught the engine's exception.
    std::fprintf(stderr, "the guard returned: %s\n", result.ok() ? "a value" : result.error().reason.c_str());
    std::exit(0);
  };
  EXPECT_DEATH(callback(), "FATAL ERROR: napi_create_buffer threw: std::bad_alloc");
}

}  // namespace
