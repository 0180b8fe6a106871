// The x86-64 vector intrinsics, where this build compiles kernels for them:
// GCC or Clang on x86-64, unless GIFSMITH_NO_SIMD asks for the portable code
// only. Kernels beyond the baseline instruction set carry target attributes
// and are chosen at run time (core/cpu.hpp).
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(GIFSMITH_NO_SIMD)
#define GIFSMITH_X86_SIMD 1
// Some GCC releases warn about the placeholder operands inside the AVX-512
// intrinsics themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
