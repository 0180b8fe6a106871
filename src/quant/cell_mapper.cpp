#include "quant/cell_mapper.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(GIFSMITH_NO_SIMD)
#include <emmintrin.h>
#define GIFSMITH_CELLS_SSE2 1
#endif

namespace gifsmith::quant::detail {
namespace {

constexpr size_t kGroup = 4;

// Candidates are compared by one key, distance << kOrderBits | walk order:
// distances stay below 2^18 and walk orders below 2 * kMaxEntries, so the key
// is a positive 32-bit integer.
constexpr int kOrderBits = 9;
static_assert(2 * CellMapper::kMaxEntries <= (size_t{1} << kOrderBits));

// Coarse cell of a colour: the top 4 bits of each channel.
constexpr uint32_t coarse_cell(const Rgba& p) noexcept {
  return uint32_t{p[0]} >> 4 << 12 | uint32_t{p[1]} >> 4 << 8 | uint32_t{p[2]} >> 4 << 4 |
         uint32_t{p[3]} >> 4;
}

// Fine cell within the coarse one: bit 3 of each channel.
constexpr uint32_t fine_cell(const Rgba& p) noexcept {
  return (uint32_t{p[0]} >> 3 & 1) << 3 | (uint32_t{p[1]} >> 3 & 1) << 2 |
         (uint32_t{p[2]} >> 3 & 1) << 1 | (uint32_t{p[3]} >> 3 & 1);
}

constexpr Rgba corner_of(const Rgba& p, uint8_t mask) noexcept {
  return Rgba{static_cast<uint8_t>(p[0] & mask), static_cast<uint8_t>(p[1] & mask),
              static_cast<uint8_t>(p[2] & mask), static_cast<uint8_t>(p[3] & mask)};
}

constexpr uint32_t pack(const Rgba& c) noexcept {
  return uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
}

// Walk order of entry k for a walk from `start`: start + t is visited
// 2t-th, start - 1 - t (2t + 1)-th. That is 2 (k - start) from start
// upwards and its complement below, as choose() computes it. Its inverse,
// without a branch: start - 1 - half is start + ~half.
constexpr uint32_t entry_at_order(uint32_t order, uint32_t start) noexcept {
  const uint32_t below = 0u - (order & 1);
  return start + ((order >> 1) ^ below);
}

// The walk's choice among the candidates of a fine list: the smallest
// distance, then the first in walk order.
#if defined(GIFSMITH_CELLS_SSE2)
// Four candidates per step. Their packed colours widen to 16-bit lanes,
// whose squared differences pair up into 32-bit sums.
uint32_t choose(const uint32_t* packed, const uint8_t* list, const Rgba& pixel,
                uint32_t start) noexcept {
  const __m128i zero = _mm_setzero_si128();
  // Built in registers: assembling it lane by lane goes through memory and
  // stalls its first use.
  const __m128i widened = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(pack(pixel))), zero);
  const __m128i target = _mm_unpacklo_epi64(widened, widened);
  const __m128i origin = _mm_set1_epi32(static_cast<int32_t>(start));
  __m128i best = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
  const uint8_t* group = list + 1;
  for (uint8_t g = 0; g < list[0]; ++g, group += kGroup) {
    const __m128i colours =
        _mm_set_epi32(static_cast<int32_t>(packed[group[3]]), static_cast<int32_t>(packed[group[2]]),
                      static_cast<int32_t>(packed[group[1]]), static_cast<int32_t>(packed[group[0]]));
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(colours, zero), target);
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(colours, zero), target);
    // Per candidate red^2 + green^2 and blue^2 + alpha^2, side by side.
    const __m128 pairs_lo = _mm_castsi128_ps(_mm_madd_epi16(lo, lo));
    const __m128 pairs_hi = _mm_castsi128_ps(_mm_madd_epi16(hi, hi));
    const __m128i dist =
        _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(pairs_lo, pairs_hi, _MM_SHUFFLE(2, 0, 2, 0))),
                      _mm_castps_si128(_mm_shuffle_ps(pairs_lo, pairs_hi, _MM_SHUFFLE(3, 1, 3, 1))));

    int32_t four;
    std::memcpy(&four, group, sizeof four);
    const __m128i k = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    const __m128i offset = _mm_slli_epi32(_mm_sub_epi32(k, origin), 1);
    const __m128i order = _mm_xor_si128(offset, _mm_srai_epi32(offset, 31));
    const __m128i key = _mm_or_si128(_mm_slli_epi32(dist, kOrderBits), order);
    const __m128i smaller = _mm_cmplt_epi32(key, best);
    best = _mm_or_si128(_mm_and_si128(smaller, key), _mm_andnot_si128(smaller, best));
  }
  alignas(16) int32_t keys[kGroup];
  _mm_store_si128(reinterpret_cast<__m128i*>(keys), best);
  const int32_t key = std::min(std::min(keys[0], keys[1]), std::min(keys[2], keys[3]));
  return entry_at_order(static_cast<uint32_t>(key) & ((1u << kOrderBits) - 1), start);
}
#else
uint32_t choose(const uint32_t* packed, const uint8_t* list, const Rgba& pixel,
                uint32_t start) noexcept {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  const uint8_t* group = list + 1;
  for (size_t i = 0; i < kGroup * list[0]; ++i) {
    const uint32_t colour = packed[group[i]];
    uint32_t dist = 0;
    for (size_t c = 0; c < 4; ++c) {
      const int d = static_cast<int>(colour >> (8 * c) & 0xFF) - pixel[c];
      dist += static_cast<uint32_t>(d * d);
    }
    const int32_t offset = 2 * (group[i] - static_cast<int32_t>(start));
    const uint32_t order = static_cast<uint32_t>(offset ^ (offset >> 31));
    best = std::min(best, dist << kOrderBits | order);
  }
  return entry_at_order(best & ((1u << kOrderBits) - 1), start);
}
#endif

}  // namespace

CellMapper::CellMapper(const SearchTable& table) : table_(table) {
  const std::vector<Rgba>& entries = table.entries();
  if (entries.empty() || entries.size() > kMaxEntries) return;
  coarse_.assign(size_t{1} << 16, 0);
  for (size_t k = 0; k < entries.size(); ++k) {
    packed_.push_back(pack(entries[k]));
    all_entries_.push_back(static_cast<uint8_t>(k));
  }
}

// A point x of a cube is no farther from its nearest entry than from the
// entry f whose farthest point of the cube is closest, so its nearest entries
// (all of them, when several are equally near) lie within that bound of the
// cube. The list keeps every entry whose nearest point of the cube is within
// it. A sub-cube's bound is no larger and its entries' nearest points are no
// nearer, so its list is part of the enclosing cube's, the entry that sets
// its bound included.
void CellMapper::select(const Rgba& corner, int edge, const uint8_t* from, size_t count) {
  const std::vector<Rgba>& entries = table_.entries();
  uint32_t bound = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < count; ++i) {
    const Rgba& e = entries[from[i]];
    uint32_t far = 0;
    for (size_t c = 0; c < 4; ++c) {
      const int lo = corner[c];
      const int d = std::max(e[c] - lo, lo + edge - 1 - e[c]);
      far += static_cast<uint32_t>(d * d);
    }
    bound = std::min(bound, far);
  }

  scratch_.clear();
  for (size_t i = 0; i < count; ++i) {
    const Rgba& e = entries[from[i]];
    uint32_t near = 0;
    for (size_t c = 0; c < 4; ++c) {
      const int lo = corner[c];
      const int d = e[c] < lo ? lo - e[c] : std::max(e[c] - (lo + edge - 1), 0);
      near += static_cast<uint32_t>(d * d);
    }
    if (near <= bound) scratch_.push_back(from[i]);
  }
}

uint32_t CellMapper::new_block(const Rgba& pixel) {
  select(corner_of(pixel, 0xF0), 16, all_entries_.data(), all_entries_.size());
  if (scratch_.size() > std::numeric_limits<uint32_t>::max() - coarse_entries_.size()) {
    throw std::bad_alloc();
  }
  coarse_lists_.push_back(CoarseList{static_cast<uint32_t>(coarse_entries_.size()),
                                     static_cast<uint32_t>(scratch_.size())});
  coarse_entries_.insert(coarse_entries_.end(), scratch_.begin(), scratch_.end());
  blocks_.emplace_back();
  return static_cast<uint32_t>(blocks_.size());
}

uint32_t CellMapper::new_fine_list(const Rgba& pixel, const CoarseList& coarse) {
  select(corner_of(pixel, 0xF8), 8, coarse_entries_.data() + coarse.offset, coarse.count);
  // Padded to whole groups with copies of the first candidate, which change
  // no minimum.
  const size_t groups = (scratch_.size() + kGroup - 1) / kGroup;
  scratch_.resize(groups * kGroup, scratch_.front());
  if (1 + scratch_.size() > std::numeric_limits<uint32_t>::max() - 1 - fine_lists_.size()) {
    throw std::bad_alloc();
  }
  const size_t offset = fine_lists_.size();
  fine_lists_.push_back(static_cast<uint8_t>(groups));
  fine_lists_.insert(fine_lists_.end(), scratch_.begin(), scratch_.end());
  return static_cast<uint32_t>(offset);
}

uint32_t CellMapper::nearest(Rgba pixel) {
  if (coarse_.empty()) return table_.nearest(pixel);
  uint32_t& coarse = coarse_[coarse_cell(pixel)];
  if (coarse == 0) coarse = new_block(pixel);
  uint32_t& fine = blocks_[coarse - 1].fine[fine_cell(pixel)];
  if (fine == 0) fine = new_fine_list(pixel, coarse_lists_[coarse - 1]) + 1;
  return choose(packed_.data(), fine_lists_.data() + fine - 1, pixel, table_.start(pixel[1]));
}

}  // namespace gifsmith::quant::detail
