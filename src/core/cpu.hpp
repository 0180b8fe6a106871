// What this processor can run, asked once per question. Kernels that need
// more than the build's baseline instruction set are chosen by these at run
// time. Every answer is false off x86-64 or without GCC's or Clang's
// builtins; building with GIFSMITH_NO_AVX512 makes the AVX-512 answers false,
// so the AVX2 paths can be tested on a machine that has more.
#pragma once

namespace gifsmith::cpu {

bool avx2() noexcept;
bool avx512f() noexcept;
bool avx512bw() noexcept;    // with AVX-512F
bool avx512vbmi() noexcept;  // with AVX-512F and BW
bool avx512vnni() noexcept;  // with AVX-512F and BW

}  // namespace gifsmith::cpu
