/*
 * Answers which vector instruction sets may be used. Each query reads one flag from a shared
 * record that is filled on first use and constant afterwards.
 */
#include "core/cpu.hpp"

namespace gifsmith::cpu {

namespace {

#if defined(GIFSMITH_NO_AVX512)
[[maybe_unused]] constexpr bool kAvx512Allowed = false;
#else
[[maybe_unused]] constexpr bool kAvx512Allowed = true;
#endif

struct Features {
  bool avx2 = false, avx512f = false, avx512bw = false, avx512vbmi = false, avx512vnni = false;
};

// The builtins also check that the operating system saves the wider
// registers.
Features detect() noexcept {
  Features f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  // Each AVX-512 flag depends on an earlier one: if kAvx512Allowed is false, avx512f is false,
  // then avx512bw, then both remaining flags.
  f.avx512f = kAvx512Allowed && __builtin_cpu_supports("avx512f");
  f.avx512bw = f.avx512f && __builtin_cpu_supports("avx512bw");
  f.avx512vbmi = f.avx512bw && __builtin_cpu_supports("avx512vbmi");
  f.avx512vnni = f.avx512bw && __builtin_cpu_supports("avx512vnni");
#endif
  return f;
}

const Features& features() noexcept {
  // A local static is initialised once, even when several threads make the first call together.
  static const Features f = detect();
  return f;
}

}  // namespace

bool avx2() noexcept { return features().avx2; }
bool avx512f() noexcept { return features().avx512f; }
bool avx512bw() noexcept { return features().avx512bw; }
bool avx512vbmi() noexcept { return features().avx512vbmi; }
bool avx512vnni() noexcept { return features().avx512vnni; }

}  // namespace gifsmith::cpu
