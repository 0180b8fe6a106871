#include "quant/cell_mapper.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "core/cpu.hpp"
#include "core/simd.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(GIFSMITH_NO_SIMD)
#include <emmintrin.h>
#define GIFSMITH_CELLS_SSE2 1
#endif

namespace gifsmith::quant::detail {
namespace {

constexpr size_t kGroup = 4;

// Offsets into the lists, with room for 1 + offset and for offset << 2 and
// a kind in 32 bits.
constexpr size_t kMaxOffset = (size_t{1} << 30) - 1;

// Opaque cell lists hold up to this many candidates.
constexpr size_t kShortList = 16;
// An opaque cell gets all its answers once this many pixels have fallen
// into it: that costs about as much as measuring its list for them one by
// one.
constexpr uint8_t kAnswerAfter = 32;
// With the dot-product lists a pixel measures its list in a few
// instructions, and answers pay off only for busier cells.
constexpr uint8_t kAnswerAfterDots = 64;
// The key of an unused lane of a DotList: above every real key minus any
// dot product's share, and far from overflowing.
constexpr int32_t kUnusedKey = int32_t{1} << 30;
// In images of fewer pixels than kFewPixels, most cells see only a few of
// them, and an opaque cell gets its own list at its pixel number
// kBuildAfter; its pixels before that measure the list of the edge-16 cell
// around it. In larger images that costs more than it saves.
constexpr size_t kFewPixels = size_t{1} << 15;
constexpr uint8_t kBuildAfter = 8;
// Bytes after the last cell's answers, for 32-bit reads of the last one.
constexpr size_t kAnswerSlack = 3;
// Words of an opaque cell list: the count, the packed colours, the indices.
constexpr size_t kOpaqueListWords = 1 + kShortList + kShortList / 4;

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

CellMapper::Tables& CellMapper::thread_tables() {
  thread_local Tables tables;
  return tables;
}

CellMapper::CellMapper(const SearchTable& table)
    : table_(table),
      own_(thread_tables().in_use ? std::make_unique<Tables>() : nullptr),
      t_(own_ ? *own_ : thread_tables()),
      avx2_(cpu::avx2()),
      dots_(avx2_ && cpu::avx512vnni()),
      answer_after_(dots_ ? kAnswerAfterDots : kAnswerAfter) {
  t_.in_use = true;
  const std::vector<Rgba>& entries = table.entries();
  if (entries.empty() || entries.size() > kMaxEntries) return;
  cells_ = true;
  try {
    // Tables that are there already are clear. The opaque cells come last:
    // their size says that the other three are there, even after one of
    // them could not be had.
    if (opaque_.size() != kOpaqueCells) {
      opaque_wide_.assign(kOpaqueWideCells, CoarseList{0, 0});
      opaque_coarse_.assign(kOpaqueCoarseCells, CoarseList{0, 0});
      opaque_hits_.assign(kOpaqueCells, 0);
      opaque_.assign(kOpaqueCells, Unbuilt);
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      packed_.push_back(pack(entries[k]));
      all_entries_.push_back(static_cast<uint8_t>(k));
      int32_t length = 0;
      for (size_t c = 0; c < 4; ++c) length += entries[k][c] * entries[k][c];
      dot_keys_[k] = length << 8 | static_cast<int32_t>(k);
    }
    // Whole groups of eight for the vector selection.
    packed_.resize(entries.size() + 8, 0);
    all_entries_.resize(entries.size() + 8, 0);
  } catch (...) {
    release();
    throw;
  }
}

CellMapper::~CellMapper() { release(); }

void CellMapper::release() noexcept {
  // Clearing a cell at a time beats clearing a table once a good part of
  // it is built.
  if (opaque_.size() == kOpaqueCells) {
    if (t_.built_opaque.size() < kOpaqueCells / 16) {
      for (const uint32_t cell : t_.built_opaque) {
        opaque_[cell] = Unbuilt;
        opaque_hits_[cell] = 0;
      }
    } else {
      std::fill(opaque_.begin(), opaque_.end(), Unbuilt);
      std::fill(opaque_hits_.begin(), opaque_hits_.end(), 0);
    }
    std::fill(opaque_wide_.begin(), opaque_wide_.end(), CoarseList{0, 0});
    std::fill(opaque_coarse_.begin(), opaque_coarse_.end(), CoarseList{0, 0});
  }
  if (!coarse_.empty()) {
    if (t_.built_coarse.size() < coarse_.size() / 16) {
      for (const uint32_t cell : t_.built_coarse) coarse_[cell] = 0;
    } else {
      std::fill(coarse_.begin(), coarse_.end(), 0);
    }
  }
  t_.built_opaque.clear();
  t_.built_coarse.clear();
  // A thread keeps what the lists grew to up to a few megabytes (a frame of
  // a few hundred thousand pixels); beyond that they are given back.
  constexpr size_t kKeep = size_t{4} << 20;
  size_t grown = 0;
  auto add = [&grown](const auto& v) { grown += v.capacity() * sizeof(v[0]); };
  add(blocks_);
  add(coarse_lists_);
  add(coarse_entries_);
  add(fine_lists_);
  add(opaque_lists_);
  add(dot_lists_);
  add(answers_);
  add(opaque_entries_);
  add(opaque_colours_);
  auto empty = [&](auto& v, bool give_back) {
    if (give_back) {
      std::remove_reference_t<decltype(v)>().swap(v);
    } else {
      v.clear();
    }
  };
  const bool give_back = grown > kKeep;
  empty(blocks_, give_back);
  empty(coarse_lists_, give_back);
  empty(coarse_entries_, give_back);
  empty(fine_lists_, give_back);
  empty(opaque_lists_, give_back);
  empty(dot_lists_, give_back);
  empty(answers_, give_back);
  empty(opaque_entries_, give_back);
  empty(opaque_colours_, give_back);
  packed_.clear();
  all_entries_.clear();
  scratch_.clear();
  t_.in_use = false;
}

namespace {

// Per entry the squared distances from the box lo .. hi (inclusive, per
// channel) to its farthest and nearest points, over the four channel
// planes. Plain loops over 32-bit lanes that the compiler vectorises.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline))
#endif
inline void box_distances(const int32_t* planes, size_t stride, size_t count, const int32_t* lo,
                          const int32_t* hi, uint32_t* far, uint32_t* near) noexcept {
  for (size_t i = 0; i < count; ++i) {
    far[i] = 0;
    near[i] = 0;
  }
  for (size_t c = 0; c < 4; ++c) {
    const int32_t* e = planes + c * stride;
    const int32_t l = lo[c];
    const int32_t h = hi[c];
    for (size_t i = 0; i < count; ++i) {
      const int32_t f = std::max(e[i] - l, h - e[i]);
      const int32_t n = std::max(l - e[i], 0) + std::max(e[i] - h, 0);
      far[i] += static_cast<uint32_t>(f * f);
      near[i] += static_cast<uint32_t>(n * n);
    }
  }
}

void box_distances_plain(const int32_t* planes, size_t stride, size_t count, const int32_t* lo,
                         const int32_t* hi, uint32_t* far, uint32_t* near) noexcept {
  box_distances(planes, stride, count, lo, hi, far, near);
}

#if defined(GIFSMITH_X86_SIMD)
// Per selection mask of eight lanes, the byte shuffle that moves the
// selected lanes' bytes to the front in their order.
struct CompressTable {
  std::array<uint64_t, 256> shuffle{};
  constexpr CompressTable() {
    for (uint32_t mask = 0; mask < 256; ++mask) {
      uint64_t control = 0;
      int kept = 0;
      for (uint64_t lane = 0; lane < 8; ++lane) {
        if (mask >> lane & 1) control |= lane << (8 * kept++);
      }
      shuffle[mask] = control;
    }
  }
};
constexpr CompressTable kCompress;

// Eight candidate indices from `from`, fewer at the end of the list (the
// missing ones read as entry 0).
inline uint64_t eight_indices(const uint8_t* from, size_t left) noexcept {
  uint64_t eight = 0;
  std::memcpy(&eight, from, std::min<size_t>(left, 8));
  return eight;
}

// Sums of the squares of the four bytes of each 32-bit lane.
__attribute__((target("avx2"))) inline __m256i byte_squares(__m256i v) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(v, zero);
  const __m256i hi = _mm256_unpackhi_epi8(v, zero);
  return _mm256_hadd_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

// select() on the packed colours, eight candidates at a time: per channel
// the distance to the box's farthest point is the larger of the two
// saturated differences to its ends, the distance to its nearest point
// their sum (one of them is 0). Writes the kept candidates, in their order,
// to `out`, which has room for count + 8, and returns how many there are.
// With `beside` set, `colours` holds the packed colours of the candidates
// in list order, and both lists can be read in whole groups of eight; then
// nothing is gathered. Otherwise `colours` holds every entry's colour.
template <bool beside>
__attribute__((target("avx2"))) size_t select_avx2(const uint32_t* colours, const uint8_t* from, size_t count,
                                                   uint32_t lo_word, uint32_t hi_word, uint8_t* out) noexcept {
  alignas(32) std::array<uint32_t, CellMapper::kMaxEntries + 8> near;
  const __m256i lo = _mm256_set1_epi32(static_cast<int32_t>(lo_word));
  const __m256i hi = _mm256_set1_epi32(static_cast<int32_t>(hi_word));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i bound = _mm256_set1_epi32(-1);
  for (size_t i = 0; i < count; i += 8) {
    __m256i c;
    if constexpr (beside) {
      c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colours + i));
    } else {
      const __m256i index =
          _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(eight_indices(from + i, count - i))));
      c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(colours), index, 4);
    }
    // Lanes past the count measure as the largest distance both ways.
    const __m256i past = _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(count - i - 1)));
    const __m256i far = _mm256_or_si256(
        byte_squares(_mm256_max_epu8(_mm256_subs_epu8(c, lo), _mm256_subs_epu8(hi, c))), past);
    const __m256i nearest =
        _mm256_or_si256(byte_squares(_mm256_or_si256(_mm256_subs_epu8(lo, c), _mm256_subs_epu8(c, hi))), past);
    bound = _mm256_min_epu32(bound, far);
    _mm256_store_si256(reinterpret_cast<__m256i*>(near.data() + i), nearest);
  }
  bound = _mm256_min_epu32(bound, _mm256_permute2x128_si256(bound, bound, 1));
  bound = _mm256_min_epu32(bound, _mm256_shuffle_epi32(bound, _MM_SHUFFLE(1, 0, 3, 2)));
  bound = _mm256_min_epu32(bound, _mm256_shuffle_epi32(bound, _MM_SHUFFLE(2, 3, 0, 1)));
  size_t kept = 0;
  for (size_t i = 0; i < count; i += 8) {
    const __m256i n = _mm256_load_si256(reinterpret_cast<const __m256i*>(near.data() + i));
    const auto within = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_min_epu32(n, bound), n))));
    uint64_t eight;
    if constexpr (beside) {
      std::memcpy(&eight, from + i, sizeof eight);
    } else {
      eight = eight_indices(from + i, count - i);
    }
    const __m128i picked =
        _mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(eight)),
                         _mm_cvtsi64_si128(static_cast<int64_t>(kCompress.shuffle[within])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kept), picked);
    kept += static_cast<size_t>(std::popcount(within));
  }
  return kept;
}

__attribute__((target("avx2"))) void box_distances_avx2(const int32_t* planes, size_t stride, size_t count,
                                                        const int32_t* lo, const int32_t* hi, uint32_t* far,
                                                        uint32_t* near) noexcept {
  box_distances(planes, stride, count, lo, hi, far, near);
}
#endif

}  // namespace

// A point x of a box is no farther from its nearest entry than from the
// entry f whose farthest point of the box is closest, so its nearest entries
// (all of them, when several are equally near) lie within that bound of the
// box. The list keeps every entry whose nearest point of the box is within
// it. A smaller box inside has a bound no larger and its entries' nearest
// points are no nearer, so its list is part of the enclosing box's, the
// entry that sets its bound included.
void CellMapper::select(const Rgba& corner, const std::array<int, 4>& edges, const uint8_t* from,
                        size_t count, [[maybe_unused]] const uint32_t* colours) {
#if defined(GIFSMITH_X86_SIMD)
  if (avx2_) {
    Rgba last;
    for (size_t c = 0; c < 4; ++c) last[c] = static_cast<uint8_t>(corner[c] + edges[c] - 1);
    std::array<uint8_t, kMaxEntries + 8> kept;
    const size_t n = colours != nullptr
                         ? select_avx2<true>(colours, from, count, pack(corner), pack(last), kept.data())
                         : select_avx2<false>(packed_.data(), from, count, pack(corner), pack(last), kept.data());
    scratch_.assign(kept.data(), kept.data() + n);
    return;
  }
#endif
  const std::vector<Rgba>& entries = table_.entries();
  select_planes_.resize(6 * count);
  int32_t* planes = select_planes_.data();
  for (size_t i = 0; i < count; ++i) {
    const Rgba& e = entries[from[i]];
    for (size_t c = 0; c < 4; ++c) planes[c * count + i] = e[c];
  }
  auto* far = reinterpret_cast<uint32_t*>(planes + 4 * count);
  auto* near = reinterpret_cast<uint32_t*>(planes + 5 * count);
  int32_t lo[4];
  int32_t hi[4];
  for (size_t c = 0; c < 4; ++c) {
    lo[c] = corner[c];
    hi[c] = corner[c] + edges[c] - 1;
  }
#if defined(GIFSMITH_X86_SIMD)
  if (cpu::avx2()) {
    box_distances_avx2(planes, count, count, lo, hi, far, near);
  } else {
    box_distances_plain(planes, count, count, lo, hi, far, near);
  }
#else
  box_distances_plain(planes, count, count, lo, hi, far, near);
#endif
  uint32_t bound = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < count; ++i) bound = std::min(bound, far[i]);

  scratch_.clear();
  for (size_t i = 0; i < count; ++i) {
    if (near[i] <= bound) scratch_.push_back(from[i]);
  }
}

uint32_t CellMapper::new_block(const Rgba& pixel) {
  select(corner_of(pixel, 0xF0), {16, 16, 16, 16}, all_entries_.data(), table_.entries().size(), packed_.data());
  if (scratch_.size() > kMaxOffset - coarse_entries_.size()) throw std::bad_alloc();
  coarse_lists_.push_back(CoarseList{static_cast<uint32_t>(coarse_entries_.size()),
                                     static_cast<uint32_t>(scratch_.size())});
  coarse_entries_.insert(coarse_entries_.end(), scratch_.begin(), scratch_.end());
  blocks_.emplace_back();
  return static_cast<uint32_t>(blocks_.size());
}

uint32_t CellMapper::new_fine_list(const Rgba& pixel, const CoarseList& coarse) {
  select(corner_of(pixel, 0xF8), {8, 8, 8, 8}, coarse_entries_.data() + coarse.offset, coarse.count);
  return append_fine_list();
}

uint32_t CellMapper::append_fine_list() {
  // Padded to whole groups with copies of the first candidate, which change
  // no minimum.
  const size_t groups = (scratch_.size() + kGroup - 1) / kGroup;
  scratch_.resize(groups * kGroup, scratch_.front());
  if (1 + scratch_.size() > kMaxOffset - fine_lists_.size()) throw std::bad_alloc();
  const size_t offset = fine_lists_.size();
  fine_lists_.push_back(static_cast<uint8_t>(groups));
  fine_lists_.insert(fine_lists_.end(), scratch_.begin(), scratch_.end());
  return static_cast<uint32_t>(offset);
}

uint32_t CellMapper::nearest(Rgba pixel) {
  if (!cells_) return table_.nearest(pixel);
  // Made at the first pixel that needs it: opaque pixels on the vector
  // path never do.
  if (coarse_.empty()) coarse_.assign(size_t{1} << 16, 0);
  uint32_t& coarse = coarse_[coarse_cell(pixel)];
  if (coarse == 0) {
    t_.built_coarse.push_back(coarse_cell(pixel));
    coarse = new_block(pixel);
  }
  uint32_t& fine = blocks_[coarse - 1].fine[fine_cell(pixel)];
  if (fine == 0) fine = new_fine_list(pixel, coarse_lists_[coarse - 1]) + 1;
  return choose(packed_.data(), fine_lists_.data() + fine - 1, pixel, table_.start(pixel[1]));
}


void CellMapper::select_opaque(uint32_t word) {
  const CoarseList& coarse = opaque_coarse_list(word);
  select(Rgba{static_cast<uint8_t>(word & 0xF8), static_cast<uint8_t>(word >> 8 & 0xF8),
              static_cast<uint8_t>(word >> 16 & 0xF8), 255},
         {8, 8, 8, 1}, opaque_entries_.data() + coarse.offset, coarse.count,
         opaque_colours_.data() + coarse.offset);
}

const CellMapper::CoarseList& CellMapper::opaque_coarse_list(uint32_t word) {
  const uint32_t r = word & 0xFF;
  const uint32_t g = word >> 8 & 0xFF;
  const uint32_t b = word >> 16 & 0xFF;
  CoarseList& wide = opaque_wide_[r >> 5 << 6 | g >> 5 << 3 | b >> 5];
  if (wide.count == 0) {
    select(Rgba{static_cast<uint8_t>(r & 0xE0), static_cast<uint8_t>(g & 0xE0), static_cast<uint8_t>(b & 0xE0), 255},
           {32, 32, 32, 1}, all_entries_.data(), table_.entries().size(), packed_.data());
    wide = append_opaque_list();
  }
  CoarseList& coarse = opaque_coarse_[r >> 4 << 8 | g >> 4 << 4 | b >> 4];
  if (coarse.count == 0) {
    select(Rgba{static_cast<uint8_t>(r & 0xF0), static_cast<uint8_t>(g & 0xF0), static_cast<uint8_t>(b & 0xF0), 255},
           {16, 16, 16, 1}, opaque_entries_.data() + wide.offset, wide.count, opaque_colours_.data() + wide.offset);
    coarse = append_opaque_list();
  }
  return coarse;
}

CellMapper::CoarseList CellMapper::append_opaque_list() {
  // Padded to whole groups of eight for the vector selection.
  const size_t padded = (scratch_.size() + 7) / 8 * 8;
  if (padded > kMaxOffset - opaque_entries_.size()) throw std::bad_alloc();
  const CoarseList list{static_cast<uint32_t>(opaque_entries_.size()), static_cast<uint32_t>(scratch_.size())};
  opaque_entries_.insert(opaque_entries_.end(), scratch_.begin(), scratch_.end());
  opaque_entries_.resize(list.offset + padded, 0);
  opaque_colours_.resize(list.offset + padded, 0);
  for (size_t i = 0; i < list.count; ++i) opaque_colours_[list.offset + i] = packed_[scratch_[i]];
  return list;
}

uint32_t CellMapper::new_opaque_cell(uint32_t word) {
  select_opaque(word);
  if (scratch_.size() > kShortList) return append_fine_list() << 2 | Listed;

  if (dots_) {
    if (dot_lists_.size() >= kMaxOffset) throw std::bad_alloc();
    DotList& list = dot_lists_.emplace_back();
    const size_t n = scratch_.size();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = scratch_[i];
      list.colours[i] = packed_[k] ^ 0x80808080u;
      list.keys[i] = dot_keys_[k];
    }
    for (size_t i = n; i < kShortList; ++i) {
      list.colours[i] = 0;
      list.keys[i] = kUnusedKey;
    }
    return static_cast<uint32_t>(dot_lists_.size() - 1) << 2 | Short;
  }
  if (kOpaqueListWords > kMaxOffset - opaque_lists_.size()) throw std::bad_alloc();
  const size_t offset = opaque_lists_.size();
  std::array<uint32_t, kOpaqueListWords> list{};
  list[0] = static_cast<uint32_t>(scratch_.size());
  for (size_t i = 0; i < kShortList; ++i) list[1 + i] = packed_[scratch_[i < scratch_.size() ? i : 0]];
  auto* indices = reinterpret_cast<uint8_t*>(list.data() + 1 + kShortList);
  std::copy(scratch_.begin(), scratch_.end(), indices);
  opaque_lists_.insert(opaque_lists_.end(), list.begin(), list.end());
  return static_cast<uint32_t>(offset) << 2 | Short;
}

void CellMapper::map(std::span<const uint8_t> rgba, uint8_t transparent, uint8_t* out) {
#if defined(GIFSMITH_X86_SIMD)
  if (avx2_ && cells_) return map_avx2(rgba, transparent, out);
#endif
  map_scalar(rgba, transparent, out);
}

// Photographs repeat colours all over the picture, so a direct-mapped cache
// of opaque colours (red, green, blue << 8 | index) sits in front of
// nearest(). Every slot starts as a valid entry for black. A slot per 8
// pixels, up to 2^18 (1 MB, the size of L2; on a 1080p photo it answers over
// half the lookups, and a quarter of that size answered fewer and was
// slower), so small frames do not pay for clearing a large cache.
void CellMapper::map_scalar(std::span<const uint8_t> rgba, uint8_t transparent, uint8_t* out) {
  const size_t count = rgba.size() / 4;
  const int cache_bits = std::clamp(static_cast<int>(std::bit_width(count)) - 3, 8, 18);
  std::vector<uint32_t> cache(size_t{1} << cache_bits, nearest(Rgba{0, 0, 0, 255}));
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = rgba.data() + 4 * i;
    if (p[3] == 0) {
      out[i] = transparent;
      continue;
    }
    const uint32_t colour = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    uint32_t& slot = cache[(colour * 0x9E3779B1u) >> (32 - cache_bits)];
    if (slot >> 8 != colour) slot = colour << 8 | nearest(Rgba{p[0], p[1], p[2], 255});
    out[i] = static_cast<uint8_t>(slot);
  }
}

#if defined(GIFSMITH_X86_SIMD)
// Every opaque pixel measures all candidates of its opaque cell at once, 8
// per AVX2 register: the colours widen to 16-bit lanes and pair up their
// squares into 32-bit sums; lanes past the count read as the largest
// distance. A single lane at the minimum is the answer; equally near
// candidates go to the first in walk order, as choose() settles them.
namespace {

// Squared distances of 8 packed colours to `target`, the pixel's channels
// as 16-bit lanes, twice over in each half.
__attribute__((target("avx2"))) inline __m256i squared_distances(const uint32_t* colours,
                                                                 __m256i target) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colours));
  const __m256i lo = _mm256_sub_epi16(_mm256_unpacklo_epi8(c, zero), target);
  const __m256i hi = _mm256_sub_epi16(_mm256_unpackhi_epi8(c, zero), target);
  // Per 128-bit half: candidates 0, 1 | 2, 3 as red^2 + green^2, blue^2 +
  // alpha^2 pairs, summed into 0, 1, 2, 3.
  return _mm256_hadd_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

// The nearest of `count` (1 to 16) candidates, whose packed colours and
// entry indices these are, to the opaque pixel `word`; colours are read in
// whole groups of eight. Equally near candidates go to the first in walk
// order, as choose() settles them.
__attribute__((target("avx2"))) inline uint8_t pick_avx2(const uint32_t* colours, const uint8_t* indices,
                                                         uint32_t count, uint32_t word,
                                                         const SearchTable& table) noexcept {
  const __m256i lanes_lo = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lanes_hi = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i target = _mm256_set1_epi64x(static_cast<int64_t>(_mm_cvtsi128_si64(
      _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(word)), _mm_setzero_si128()))));
  const __m256i n = _mm256_set1_epi32(static_cast<int32_t>(count));
  // Lanes at or past the count become all ones, the largest unsigned value;
  // most lists fit the first eight lanes.
  const __m256i d_lo =
      _mm256_or_si256(squared_distances(colours, target),
                      _mm256_xor_si256(_mm256_cmpgt_epi32(n, lanes_lo), _mm256_set1_epi32(-1)));
  const bool wide = count > 8;
  const __m256i d_hi = wide ? _mm256_or_si256(squared_distances(colours + 8, target),
                                              _mm256_xor_si256(_mm256_cmpgt_epi32(n, lanes_hi),
                                                               _mm256_set1_epi32(-1)))
                            : _mm256_set1_epi32(-1);
  __m256i m = _mm256_min_epu32(d_lo, d_hi);
  m = _mm256_min_epu32(m, _mm256_permute2x128_si256(m, m, 1));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t at_min = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d_lo, m))));
  if (wide) {
    at_min |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d_hi, m)))) << 8;
  }
  if ((at_min & (at_min - 1)) == 0) [[likely]] {
    return indices[std::countr_zero(at_min)];
  }
  const uint32_t start = table.start(static_cast<uint8_t>(word >> 8));
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (uint32_t lanes = at_min; lanes != 0; lanes &= lanes - 1) {
    const uint32_t k = indices[std::countr_zero(lanes)];
    const int32_t offset = 2 * (static_cast<int32_t>(k) - static_cast<int32_t>(start));
    best = std::min(best, static_cast<uint32_t>(offset ^ (offset >> 31)));
  }
  return static_cast<uint8_t>(entry_at_order(best, start));
}

}  // namespace

// The nearest candidate of a DotList to the opaque pixel `word`. The
// squared distance of pixel p to colour c is |p|^2 - 2 p.c + |c|^2, and
// p.c = p.(c - 128) + 128 (sum of p), so among the candidates it orders as
// |c|^2 - 2 p.(c - 128), whose dot product of unsigned pixel bytes and
// signed colour bytes is one instruction. The keys carry |c|^2 << 8 and the
// entry index in their low byte, which the subtraction leaves alone. A
// single lane at the least distance is the answer; equally near candidates
// go to the first in walk order, as choose() settles them.
namespace {
__attribute__((target("avx512f,avx512bw,avx512vnni"))) uint8_t pick_dots(const void* dot_list, uint32_t word,
                                                                       const SearchTable& table) noexcept {
  const auto* colours = static_cast<const uint32_t*>(dot_list);
  const __m512i c = _mm512_load_si512(colours);
  const __m512i lengths = _mm512_load_si512(colours + 16);
  const __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi32(static_cast<int32_t>(word)), c);
  const __m512i key = _mm512_sub_epi32(lengths, _mm512_slli_epi32(dot, 9));
  const int32_t least = _mm512_reduce_min_epi32(key);
  const __m512i distance = _mm512_srai_epi32(key, 8);
  const __mmask16 tied = _mm512_cmpeq_epi32_mask(distance, _mm512_set1_epi32(least >> 8));
  if ((tied & (tied - 1)) == 0) [[likely]] return static_cast<uint8_t>(least);
  alignas(64) int32_t keys[16];
  _mm512_store_si512(keys, key);
  const uint32_t start = table.start(static_cast<uint8_t>(word >> 8));
  uint32_t best = std::numeric_limits<uint32_t>::max();
  for (uint32_t lanes = tied; lanes != 0; lanes &= lanes - 1) {
    const uint32_t k = static_cast<uint32_t>(keys[std::countr_zero(lanes)]) & 0xFF;
    const int32_t offset = 2 * (static_cast<int32_t>(k) - static_cast<int32_t>(start));
    best = std::min(best, static_cast<uint32_t>(offset ^ (offset >> 31)));
  }
  return static_cast<uint8_t>(entry_at_order(best, start));
}
}  // namespace

// One pixel, as its word.
__attribute__((target("avx2"))) inline uint8_t CellMapper::map_one_avx2(uint32_t word, uint8_t transparent) {
  const uint32_t alpha = word >> 24;
  if (alpha != 255) {
    return alpha == 0 ? transparent
                      : static_cast<uint8_t>(
                            nearest(Rgba{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                         static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(alpha)}));
  }
  const uint32_t cell = (word >> 3 & 0x1F) << 10 | (word >> 11 & 0x1F) << 5 | (word >> 19 & 0x1F);
  uint32_t entry = opaque_[cell];
  if (entry == Unbuilt) [[unlikely]] {
    // The first few pixels of a cell measure the list of its edge-16 cell,
    // when that is short: most cells of a small image see only a few.
    uint8_t& hits = opaque_hits_[cell];
    if (hits == 0) t_.built_opaque.push_back(cell);
    if (hits + 1u < build_after_) {
      const CoarseList& from = opaque_coarse_list(word);
      if (from.count <= kShortList) {
        ++hits;
        return pick_avx2(opaque_colours_.data() + from.offset, opaque_entries_.data() + from.offset, from.count,
                         word, table_);
      }
    }
    entry = new_opaque_cell(word);
    opaque_[cell] = entry;
  }
  if ((entry & 3) == Answered) {
    return answers_[(entry >> 2) + ((word & 7) << 6 | (word >> 8 & 7) << 3 | (word >> 16 & 7))];
  }
  if (++opaque_hits_[cell] == answer_after_) [[unlikely]] {
    entry = answer_opaque_cell(word, entry);
    opaque_[cell] = entry;
    return answers_[(entry >> 2) + ((word & 7) << 6 | (word >> 8 & 7) << 3 | (word >> 16 & 7))];
  }
  const Rgba pixel{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                   static_cast<uint8_t>(word >> 16), 255};
  if ((entry & 3) == Listed) [[unlikely]] {
    return static_cast<uint8_t>(
        choose(packed_.data(), fine_lists_.data() + (entry >> 2), pixel, table_.start(pixel[1])));
  }
  if (dots_) return pick_dots(&dot_lists_[entry >> 2], word, table_);
  const uint32_t* list = opaque_lists_.data() + (entry >> 2);
  return pick_avx2(list + 1, reinterpret_cast<const uint8_t*>(list + 1 + kShortList), list[0], word, table_);
}

// Runs of eight opaque pixels whose cells all have their answers take them
// at once, with two gathers; every other pixel goes through map_one_avx2().
__attribute__((target("avx2"))) void CellMapper::map_avx2(std::span<const uint8_t> rgba,
                                                          uint8_t transparent, uint8_t* out) {
  const size_t count = rgba.size() / 4;
  const uint8_t* p = rgba.data();
  build_after_ = count < kFewPixels ? kBuildAfter : 1;
  // Room for every cell that can be answered, so the answers are not moved
  // as they grow; memory is only touched as cells get answers.
  answers_.reserve(std::min<size_t>(kOpaqueCells, count / answer_after_) * 512 + kAnswerSlack);
  if (answers_.empty()) answers_.resize(kAnswerSlack);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m256i five_bits = _mm256_set1_epi32(0x1F);
  const __m256i three_bits = _mm256_set1_epi32(7);
  const __m256i kinds = _mm256_set1_epi32(3);
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const auto* cells = reinterpret_cast<const int*>(opaque_.data());
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(px, alpha), alpha)) == -1) {
      const __m256i cell = _mm256_or_si256(
          _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 3), five_bits), 10),
                          _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 11), five_bits), 5)),
          _mm256_and_si256(_mm256_srli_epi32(px, 19), five_bits));
      const __m256i entry = _mm256_i32gather_epi32(cells, cell, 4);
      const __m256i answered = _mm256_cmpeq_epi32(_mm256_and_si256(entry, kinds), kinds);
      const auto lanes = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(answered)));
      if (lanes != 0) {
        const __m256i within = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(px, three_bits), 6),
                            _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 8), three_bits), 3)),
            _mm256_and_si256(_mm256_srli_epi32(px, 16), three_bits));
        // Lanes without answers read the first answer byte.
        const __m256i at = _mm256_and_si256(_mm256_add_epi32(_mm256_srli_epi32(entry, 2), within), answered);
        // Four bytes from each answer's place; the slack after the last
        // cell keeps the reads inside the answers.
        const __m256i got =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(answers_.data()), at, 1);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(got, low_bytes), halves);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
        // The other pixels, in order: answers taken above stay right
        // whatever these pixels build.
        for (uint32_t rest = ~lanes & 0xFF; rest != 0; rest &= rest - 1) {
          const size_t k = i + static_cast<size_t>(std::countr_zero(rest));
          uint32_t word;
          std::memcpy(&word, p + 4 * k, sizeof word);
          out[k] = map_one_avx2(word, transparent);
        }
        continue;
      }
    }
    for (size_t k = 0; k < 8; ++k) {
      uint32_t word;
      std::memcpy(&word, p + 4 * (i + k), sizeof word);
      out[i + k] = map_one_avx2(word, transparent);
    }
  }
  for (; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, p + 4 * i, sizeof word);
    out[i] = map_one_avx2(word, transparent);
  }
}

// All 512 answers of an opaque cell, a row of 8 blues at a time. A
// candidate's key, distance << kOrderBits | walk order, is a sum of parts
// that each hang on one channel: the red part, the green part with alpha and
// the walk order (the walk starts by green), and the blue part, one per lane.
// The smallest key per lane names the answer, as in choose().
__attribute__((target("avx2"))) uint32_t CellMapper::answer_opaque_cell(uint32_t word, uint32_t entry) {
  // The candidates as the cell's list has them; padding copies in a fine
  // list change no minimum.
  if ((entry & 3) == Short && dots_) {
    const DotList& list = dot_lists_[entry >> 2];
    scratch_.clear();
    for (const int32_t key : list.keys) {
      if (key != kUnusedKey) scratch_.push_back(static_cast<uint8_t>(key));
    }
  } else if ((entry & 3) == Short) {
    const uint32_t* list = opaque_lists_.data() + (entry >> 2);
    const auto* indices = reinterpret_cast<const uint8_t*>(list + 1 + kShortList);
    scratch_.assign(indices, indices + list[0]);
  } else {
    const uint8_t* list = fine_lists_.data() + (entry >> 2);
    scratch_.assign(list + 1, list + 1 + kGroup * list[0]);
  }
  const size_t n = scratch_.size();
  const std::vector<Rgba>& entries = table_.entries();
  const int r0 = static_cast<int>(word & 0xF8);
  const int g0 = static_cast<int>(word >> 8 & 0xF8);
  const int b0 = static_cast<int>(word >> 16 & 0xF8);
  std::array<uint32_t, 8> starts;
  for (int g = 0; g < 8; ++g) starts[g] = table_.start(static_cast<uint8_t>(g0 + g));

  // Per candidate: 8 red parts, 8 green parts and the blue lanes.
  std::vector<uint32_t>& red = t_.answer_red;
  std::vector<uint32_t>& green = t_.answer_green;
  std::vector<int32_t>& blue = t_.answer_blue;
  red.resize(8 * n);
  green.resize(8 * n);
  blue.resize(8 * n);
  for (size_t c = 0; c < n; ++c) {
    const uint32_t k = scratch_[c];
    const Rgba& e = entries[k];
    const int da = 255 - e[3];
    int32_t* lanes = blue.data() + 8 * c;
    for (int v = 0; v < 8; ++v) {
      const int dr = r0 + v - e[0];
      const int dg = g0 + v - e[1];
      const int db = b0 + v - e[2];
      red[8 * c + v] = static_cast<uint32_t>(dr * dr) << kOrderBits;
      const int32_t offset = 2 * (static_cast<int32_t>(k) - static_cast<int32_t>(starts[v]));
      green[8 * c + v] = static_cast<uint32_t>(dg * dg + da * da) << kOrderBits |
                         static_cast<uint32_t>(offset ^ (offset >> 31));
      lanes[v] = (db * db) << kOrderBits;
    }
  }

  // The answers keep kAnswerSlack bytes after the last cell.
  if (answers_.size() > kMaxOffset - 512) throw std::bad_alloc();
  if (answers_.empty()) answers_.resize(kAnswerSlack);
  const size_t offset = answers_.size() - kAnswerSlack;
  answers_.resize(answers_.size() + 512);
  const __m256i order_mask = _mm256_set1_epi32((1 << kOrderBits) - 1);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < 8; ++r) {
    // All eight greens of the row at once: each candidate's red and blue
    // parts are added once and its green parts broadcast from memory.
    __m256i bests[8];
    for (__m256i& best : bests) best = _mm256_set1_epi32(std::numeric_limits<int32_t>::max());
    for (size_t c = 0; c < n; ++c) {
      const __m256i red_blue =
          _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blue.data() + 8 * c)),
                           _mm256_set1_epi32(static_cast<int32_t>(red[8 * c + r])));
      const uint32_t* greens = green.data() + 8 * c;
      for (int g = 0; g < 8; ++g) {
        bests[g] = _mm256_min_epi32(bests[g],
                                    _mm256_add_epi32(red_blue, _mm256_set1_epi32(static_cast<int32_t>(greens[g]))));
      }
    }
    for (int g = 0; g < 8; ++g) {
      const __m256i best = bests[g];
      // entry_at_order() on every lane.
      const __m256i order = _mm256_and_si256(best, order_mask);
      const __m256i below = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(order, one));
      const __m256i k = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(starts[g])),
                                         _mm256_xor_si256(_mm256_srli_epi32(order, 1), below));
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(k, low_bytes), halves);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(answers_.data() + offset + 64 * r + 8 * g),
                       _mm256_castsi256_si128(bytes));
    }
  }
  return static_cast<uint32_t>(offset) << 2 | Answered;
}
#endif

}  // namespace gifsmith::quant::detail
