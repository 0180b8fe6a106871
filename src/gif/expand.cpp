#include "gif/expand.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "core/cpu.hpp"
#include "core/simd.hpp"


namespace gifsmith::gif {

// The in-place bound. With the indices at rgba + d, d >= 3n for n pixels,
// every kernel below reads a block of B indices from x in full before it
// writes any of their pixels, to bytes 4x .. 4x + 4B - 1. The first index
// still unread then lies at byte d + x + B >= 3n + x + B, and
// 4x + 4B <= 3n + x + B exactly when x + B <= n: a block that lies inside
// the row never writes over an index it has not read. The tails run one
// pixel at a time (B = 1).

namespace {

inline void expand_tail(uint8_t* rgba, const uint8_t* indices, size_t x, size_t count,
                        const uint32_t* lut) noexcept {
  for (; x < count; ++x) std::memcpy(rgba + 4 * x, &lut[indices[x]], 4);
}

inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Any machine: 16 pixels a step, their indices taken in two 8-byte loads
// and picked out of the registers.
void expand_scalar(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut) noexcept {
  size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const uint64_t low = load_le64(indices + x);
    const uint64_t high = load_le64(indices + x + 8);
    uint8_t* out = rgba + 4 * x;
    for (unsigned i = 0; i < 8; ++i) std::memcpy(out + 4 * i, &lut[(low >> (8 * i)) & 0xFF], 4);
    for (unsigned i = 0; i < 8; ++i) std::memcpy(out + 32 + 4 * i, &lut[(high >> (8 * i)) & 0xFF], 4);
  }
  expand_tail(rgba, indices, x, count, lut);
}

// Any machine, leaving the pixels of `key`: words of 8 indices without it
// are expanded whole, words of nothing else passed over, the others drawn
// pixel by pixel.
void expand_keyed_scalar(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut,
                         uint8_t key) noexcept {
  const uint64_t spread = 0x0101010101010101ull * key;
  size_t x = 0;
  for (; x + 8 <= count; x += 8) {
    const uint64_t word = load_le64(indices + x);
    const uint64_t diff = word ^ spread;
    if (diff == 0) continue;
    uint8_t* out = rgba + 4 * x;
    // A zero byte of `diff` is a pixel of `key`.
    if (((diff - 0x0101010101010101ull) & ~diff & 0x8080808080808080ull) == 0) {
      for (unsigned i = 0; i < 8; ++i) std::memcpy(out + 4 * i, &lut[(word >> (8 * i)) & 0xFF], 4);
    } else {
      for (unsigned i = 0; i < 8; ++i) {
        const unsigned index = (word >> (8 * i)) & 0xFF;
        if (index != key) std::memcpy(out + 4 * i, &lut[index], 4);
      }
    }
  }
  for (; x < count; ++x) {
    if (indices[x] != key) std::memcpy(rgba + 4 * x, &lut[indices[x]], 4);
  }
}

#ifdef GIFSMITH_X86_SIMD

// AVX-512 VBMI: 64 pixels a step, with the table held in registers as four
// byte planes (all the R bytes, all the G bytes, ...) of 256 bytes, four
// registers each. A two-table byte permute looks 64 indices up in 128
// entries of a plane; the indices' top bit picks one of the two halves.
// The planes' bytes are then interleaved into pixels. Interleaving works
// within 128-bit lanes: the k-th result register holds, in lane L, the
// plane bytes 16L + 4k .. 16L + 4k + 3, so the indices are first permuted
// to put pixel 16k + 4L + m at byte 16L + 4k + m and the results come out
// in order.

constexpr std::array<uint8_t, 64> make_lane_order() {
  std::array<uint8_t, 64> order{};
  for (unsigned p = 0; p < 64; ++p) {
    const unsigned lane = p / 16, k = p / 4 % 4, m = p % 4;
    order[p] = static_cast<uint8_t>(16 * k + 4 * lane + m);
  }
  return order;
}
constexpr std::array<uint8_t, 64> kLaneOrder = make_lane_order();

// Byte c of 32 consecutive table words, twice over.
constexpr std::array<std::array<uint8_t, 64>, 4> make_plane_picks() {
  std::array<std::array<uint8_t, 64>, 4> picks{};
  for (unsigned c = 0; c < 4; ++c) {
    for (unsigned i = 0; i < 64; ++i) picks[c][i] = static_cast<uint8_t>(4 * (i % 32) + c);
  }
  return picks;
}
constexpr std::array<std::array<uint8_t, 64>, 4> kPlanePicks = make_plane_picks();

// GCC 12 takes the undefined vectors in its intrinsics for uninitialised
// variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// With kKeyed, the pixels whose index is `key` are not stored.
template <bool kKeyed>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void expand_vbmi_body(
    uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut, uint8_t key) noexcept {
  size_t x = 0;
  if (count >= 64) {
    __m512i words[16];
    for (unsigned i = 0; i < 16; ++i) words[i] = _mm512_loadu_si512(lut + 16 * i);
    // planes[c][g]: byte c of the words of entries 64g .. 64g + 63.
    __m512i planes[4][4];
    for (unsigned c = 0; c < 4; ++c) {
      const __m512i pick = _mm512_loadu_si512(kPlanePicks[c].data());
      for (unsigned g = 0; g < 4; ++g) {
        const __m512i low = _mm512_permutex2var_epi8(words[4 * g], pick, words[4 * g + 1]);
        const __m512i high = _mm512_permutex2var_epi8(words[4 * g + 2], pick, words[4 * g + 3]);
        planes[c][g] = _mm512_shuffle_i64x2(low, high, 0x44);
      }
    }
    const __m512i lane_order = _mm512_loadu_si512(kLaneOrder.data());
    const __m512i keys = _mm512_set1_epi8(static_cast<char>(key));
    for (; x + 64 <= count; x += 64) {
      const __m512i read = _mm512_loadu_si512(indices + x);
      const __mmask64 drawn = kKeyed ? _mm512_cmpneq_epi8_mask(read, keys) : ~__mmask64{0};
      if (kKeyed && drawn == 0) continue;
      const __m512i index = _mm512_permutexvar_epi8(lane_order, read);
      const __mmask64 upper = _mm512_movepi8_mask(index);
      __m512i bytes[4];
      for (unsigned c = 0; c < 4; ++c) {
        const __m512i low = _mm512_permutex2var_epi8(planes[c][0], index, planes[c][1]);
        const __m512i high = _mm512_permutex2var_epi8(planes[c][2], index, planes[c][3]);
        bytes[c] = _mm512_mask_blend_epi8(upper, low, high);
      }
      const __m512i rg_low = _mm512_unpacklo_epi8(bytes[0], bytes[1]);
      const __m512i rg_high = _mm512_unpackhi_epi8(bytes[0], bytes[1]);
      const __m512i ba_low = _mm512_unpacklo_epi8(bytes[2], bytes[3]);
      const __m512i ba_high = _mm512_unpackhi_epi8(bytes[2], bytes[3]);
      uint8_t* out = rgba + 4 * x;
      if constexpr (kKeyed) {
        _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(drawn), _mm512_unpacklo_epi16(rg_low, ba_low));
        _mm512_mask_storeu_epi32(out + 64, static_cast<__mmask16>(drawn >> 16), _mm512_unpackhi_epi16(rg_low, ba_low));
        _mm512_mask_storeu_epi32(out + 128, static_cast<__mmask16>(drawn >> 32), _mm512_unpacklo_epi16(rg_high, ba_high));
        _mm512_mask_storeu_epi32(out + 192, static_cast<__mmask16>(drawn >> 48), _mm512_unpackhi_epi16(rg_high, ba_high));
      } else {
        _mm512_storeu_si512(out, _mm512_unpacklo_epi16(rg_low, ba_low));
        _mm512_storeu_si512(out + 64, _mm512_unpackhi_epi16(rg_low, ba_low));
        _mm512_storeu_si512(out + 128, _mm512_unpacklo_epi16(rg_high, ba_high));
        _mm512_storeu_si512(out + 192, _mm512_unpackhi_epi16(rg_high, ba_high));
      }
    }
  }
  if constexpr (kKeyed) {
    for (; x < count; ++x) {
      if (indices[x] != key) std::memcpy(rgba + 4 * x, &lut[indices[x]], 4);
    }
  } else {
    expand_tail(rgba, indices, x, count, lut);
  }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void expand_vbmi(
    uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut) noexcept {
  expand_vbmi_body<false>(rgba, indices, count, lut, 0);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void expand_keyed_vbmi(
    uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut, uint8_t key) noexcept {
  expand_vbmi_body<true>(rgba, indices, count, lut, key);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

struct Kernels {
  ExpandKernel list[2];
  size_t size = 0;
};

Kernels find_kernels() noexcept {
  Kernels kernels;
  kernels.list[kernels.size++] = {"scalar", expand_scalar, expand_keyed_scalar};
#ifdef GIFSMITH_X86_SIMD
  // The CPU and the operating system must both support the 512-bit state.
  if (cpu::avx512vbmi()) {
    kernels.list[kernels.size++] = {"avx512vbmi", expand_vbmi, expand_keyed_vbmi};
  }
#endif
  return kernels;
}

const Kernels& kernels() noexcept {
  static const Kernels found = find_kernels();
  return found;
}

}  // namespace

std::span<const ExpandKernel> expand_kernels() noexcept {
  return {kernels().list, kernels().size};
}

// The last kernel found is the fastest.
void expand_indices(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut) noexcept {
  static const auto run = kernels().list[kernels().size - 1].run;
  run(rgba, indices, count, lut);
}

void expand_indices_keyed(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut,
                          uint8_t key) noexcept {
  static const auto run = kernels().list[kernels().size - 1].run_keyed;
  run(rgba, indices, count, lut, key);
}

}  // namespace gifsmith::gif
