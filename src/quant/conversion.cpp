#include "quant/conversion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>

#include "core/cpu.hpp"
#include "core/simd.hpp"
#include "quant/cell_mapper.hpp"
#include "quant/neuquant.hpp"


namespace gifsmith::quant {
namespace {

constexpr size_t kMaxExactColours = 256;

// A normalised pixel as one little-endian word: red in the low byte, alpha
// (0 or 255) in the high one. Every transparent pixel normalises to the same
// colour, so during the scan they all share one key, kTransparentKey, whose
// red, green and blue are those of the last transparent pixel.
constexpr uint32_t kTransparentKey = 0;
// Opaque keys have alpha 255, so no pixel has this key.
constexpr uint32_t kNoColour = 1;

inline uint32_t load_word(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t opaque_key(uint32_t word) noexcept { return word | 0xFF000000u; }

// The key of a pixel as it is stored in `layout`.
template <PixelLayout layout>
struct Pixel {
  static constexpr size_t kBytes = layout == PixelLayout::Rgba ? 4 : 3;
  static uint32_t key(const uint8_t* p) noexcept {
    if constexpr (layout == PixelLayout::Rgba) {
      return p[3] == 0 ? kTransparentKey : opaque_key(load_word(p));
    } else {
      return opaque_key(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16);
    }
  }
};

// Palette order: red, then green, blue and alpha.
inline uint32_t sort_key(uint32_t key) noexcept {
  return (key & 0xFF) << 24 | (key >> 8 & 0xFF) << 16 | (key >> 16 & 0xFF) << 8 | key >> 24;
}

// The distinct colours of an image with few of them, numbered in the order
// they are first seen. Open addressing with linear probing over 4096 slots
// (20 KB, stays in L1), at most a sixteenth full, so the first probe nearly
// always decides; 1024 slots were measurably slower.
//
// Beside the keys, words_ holds per slot red, green and blue of the opaque
// colour there and its number in the high byte, for the vector scan: a
// pixel whose own slot holds its colour has that number, every other pixel
// goes through number(). A slot without an opaque colour holds a colour that
// hashes elsewhere, so no pixel finds its colour in it.
class ColourTable {
 public:
  static constexpr uint32_t kFull = kMaxExactColours;
  static constexpr int kBits = 12;
  static constexpr uint32_t kHashFactor = 0x9E3779B1u;

  static constexpr uint32_t slot_of(uint32_t key) noexcept { return (key * kHashFactor) >> (32 - kBits); }

  ColourTable() noexcept {
    keys_.fill(kNoColour);
    numbers_.fill(0);
    // Opaque black and opaque red 1 have different slots.
    const uint32_t black_slot = slot_of(opaque_key(0));
    static_assert(slot_of(opaque_key(0)) != slot_of(opaque_key(1)));
    words_.fill(0);
    words_[black_slot] = 1;
  }

  // The number of `key`, a new one when it is new; kFull when it would be
  // colour 257.
  uint32_t number(uint32_t key) noexcept {
    size_t slot = slot_of(key);
    for (;;) {
      const uint32_t found = keys_[slot];
      if (found == key) return numbers_[slot];
      if (found == kNoColour) break;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count_ == kFull) return kFull;
    keys_[slot] = key;
    numbers_[slot] = static_cast<uint8_t>(count_);
    if (key != kTransparentKey) words_[slot] = (key & 0xFFFFFF) | count_ << 24;
    colours_[count_] = key;
    return count_++;
  }

  size_t size() const noexcept { return count_; }
  // The key numbered `n`.
  uint32_t colour(size_t n) const noexcept { return colours_[n]; }
  const uint32_t* words() const noexcept { return words_.data(); }

 private:
  static constexpr size_t kSlots = size_t{1} << kBits;
  static_assert(kSlots >= 2 * (kMaxExactColours + 1));

  std::array<uint32_t, kSlots> keys_;
  std::array<uint8_t, kSlots> numbers_;
  alignas(64) std::array<uint32_t, kSlots> words_;
  std::array<uint32_t, kMaxExactColours> colours_{};
  uint32_t count_ = 0;
};

// One pass over the pixels: each gets the number of its colour in order of
// first appearance. False as soon as a 257th colour turns up. Every pixel is
// looked up, even one equal to its left neighbour: the table is in L1 and its
// first probe nearly always hits, while a test for repeats mispredicts on
// noisy pictures and cost twice the lookups it saved.
template <PixelLayout layout>
bool number_colours(std::span<const uint8_t> pixels, ColourTable& colours, uint8_t* numbers) {
  using P = Pixel<layout>;
  const size_t count = pixels.size() / P::kBytes;
  const uint8_t* p = pixels.data();
  for (size_t i = 0; i < count; ++i, p += P::kBytes) {
    const uint32_t n = colours.number(P::key(p));
    if (n == ColourTable::kFull) return false;
    numbers[i] = static_cast<uint8_t>(n);
  }
  return true;
}

#if defined(GIFSMITH_X86_SIMD)
// Numbers, in pixel order, the RGBA pixels of the block at `first` whose
// lanes are set in `lanes`: those a vector lookup did not answer.
inline bool number_missed(const uint8_t* p, size_t first, uint32_t lanes, ColourTable& colours,
                          uint8_t* numbers) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const size_t k = first + static_cast<size_t>(std::countr_zero(lanes));
    const uint32_t n = colours.number(Pixel<PixelLayout::Rgba>::key(p + 4 * k));
    if (n == ColourTable::kFull) return false;
    numbers[k] = static_cast<uint8_t>(n);
  }
  return true;
}

// The same numbering, eight RGBA pixels at a time: each looks its colour up
// in its own slot of words_ at once, and only the pixels that do not find it
// there (new colours, colours moved along by a collision, transparent
// pixels) go through number(), in pixel order.
__attribute__((target("avx2"))) bool number_colours_avx2(std::span<const uint8_t> pixels,
                                                         ColourTable& colours, uint8_t* numbers) {
  const size_t count = pixels.size() / 4;
  const uint8_t* p = pixels.data();
  const auto* words = reinterpret_cast<const int*>(colours.words());
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  const __m256i factor = _mm256_set1_epi32(static_cast<int32_t>(ColourTable::kHashFactor));
  const __m256i zero = _mm256_setzero_si256();
  // The high byte of each word, the number, to the low four bytes of each
  // half, then the halves together.
  const __m256i high_bytes = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
    const __m256i slot = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_or_si256(px, alpha), factor),
                                           32 - ColourTable::kBits);
    const __m256i found = _mm256_i32gather_epi32(words, slot, 4);
    const __m256i missed = _mm256_or_si256(
        _mm256_cmpeq_epi32(_mm256_and_si256(px, alpha), zero),
        _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_xor_si256(found, px), colour), zero),
                         _mm256_set1_epi32(-1)));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(found, high_bytes), halves);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(numbers + i), _mm256_castsi256_si128(packed));
    const auto lanes = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(missed)));
    if (!number_missed(p, i, lanes, colours, numbers)) return false;
  }
  return number_colours<PixelLayout::Rgba>(pixels.subspan(4 * i), colours, numbers + i);
}
#endif

#if defined(GIFSMITH_X86_SIMD)
// The eight-pixel scan at sixteen pixels.
__attribute__((target("avx512f,avx512bw"))) bool number_colours_avx512(std::span<const uint8_t> pixels,
                                                                       ColourTable& colours,
                                                                       uint8_t* numbers) {
  const size_t count = pixels.size() / 4;
  const uint8_t* p = pixels.data();
  const auto* words = reinterpret_cast<const int*>(colours.words());
  const __m512i alpha = _mm512_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF);
  const __m512i factor = _mm512_set1_epi32(static_cast<int32_t>(ColourTable::kHashFactor));
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i px = _mm512_loadu_si512(p + 4 * i);
    const __m512i slot = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_or_si512(px, alpha), factor),
                                           32 - ColourTable::kBits);
    const __m512i found = _mm512_i32gather_epi32(slot, words, 4);
    const __mmask16 missed = static_cast<__mmask16>(
        _mm512_testn_epi32_mask(px, alpha) | _mm512_test_epi32_mask(_mm512_xor_si512(found, px), colour));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(numbers + i),
                     _mm512_cvtepi32_epi8(_mm512_srli_epi32(found, 24)));
    if (!number_missed(p, i, missed, colours, numbers)) return false;
  }
  return number_colours<PixelLayout::Rgba>(pixels.subspan(4 * i), colours, numbers + i);
}
#endif

// Numbers RGBA or RGB pixels, on the vector path where there is one.
bool number_all(std::span<const uint8_t> pixels, PixelLayout layout, ColourTable& colours,
                uint8_t* numbers) {
  if (layout == PixelLayout::Rgb) return number_colours<PixelLayout::Rgb>(pixels, colours, numbers);
#if defined(GIFSMITH_X86_SIMD)
  if (cpu::avx512bw()) return number_colours_avx512(pixels, colours, numbers);
  if (cpu::avx2()) return number_colours_avx2(pixels, colours, numbers);
#endif
  return number_colours<PixelLayout::Rgba>(pixels, colours, numbers);
}

// The colour of the last pixel whose alpha is 0, if any.
std::optional<Rgba> last_transparent(std::span<const uint8_t> pixels, PixelLayout layout) {
  if (layout == PixelLayout::Rgb) return std::nullopt;
  for (size_t i = pixels.size() / 4; i-- > 0;) {
    const uint8_t* p = pixels.data() + 4 * i;
    if (p[3] == 0) return Rgba{p[0], p[1], p[2], 0};
  }
  return std::nullopt;
}

#if defined(GIFSMITH_X86_SIMD)
// 64 bytes at a time through two 128-byte table lookups, the top bit of
// each byte choosing between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void renumber_vbmi(
    std::span<uint8_t> bytes, const std::array<uint8_t, kMaxExactColours>& to) noexcept {
  const __m512i low0 = _mm512_loadu_si512(to.data());
  const __m512i low1 = _mm512_loadu_si512(to.data() + 64);
  const __m512i high0 = _mm512_loadu_si512(to.data() + 128);
  const __m512i high1 = _mm512_loadu_si512(to.data() + 192);
  uint8_t* p = bytes.data();
  size_t i = 0;
  for (; i + 64 <= bytes.size(); i += 64) {
    const __m512i from = _mm512_loadu_si512(p + i);
    const __m512i low = _mm512_permutex2var_epi8(low0, from, low1);
    const __m512i high = _mm512_permutex2var_epi8(high0, from, high1);
    _mm512_storeu_si512(p + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(from), low, high));
  }
  for (; i < bytes.size(); ++i) p[i] = to[p[i]];
}
#endif

// Replaces every byte b with to[b].
void renumber(std::span<uint8_t> bytes, const std::array<uint8_t, kMaxExactColours>& to) noexcept {
#if defined(GIFSMITH_X86_SIMD)
  if (cpu::avx512vbmi()) return renumber_vbmi(bytes, to);
#endif
  for (uint8_t& b : bytes) b = to[b];
}

// Sorts the palette and renumbers the pixels from first-seen order to
// palette order through a 256-entry permutation.
IndexedImage exact(IndexedImage image, const ColourTable& colours, std::span<const uint8_t> pixels,
                   PixelLayout layout) {
  const size_t n = colours.size();
  // Sort keys are distinct, so the low byte carrying the first-seen number
  // never decides the order.
  std::array<uint64_t, kMaxExactColours> order;
  std::optional<uint8_t> transparent_number;
  for (size_t k = 0; k < n; ++k) {
    uint32_t key = colours.colour(k);
    if (key == kTransparentKey) {
      transparent_number = static_cast<uint8_t>(k);
      key = load_word(last_transparent(pixels, layout)->data());
    }
    order[k] = uint64_t{sort_key(key)} << 8 | k;
  }
  std::sort(order.begin(), order.begin() + n);

  std::array<uint8_t, kMaxExactColours> position{};
  bool identity = true;
  image.palette.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = static_cast<uint32_t>(order[i] >> 8);
    const size_t k = order[i] & 0xFF;
    position[k] = static_cast<uint8_t>(i);
    identity = identity && k == i;
    image.palette.push_back(static_cast<uint8_t>(key >> 24));
    image.palette.push_back(static_cast<uint8_t>(key >> 16));
    image.palette.push_back(static_cast<uint8_t>(key >> 8));
  }
  if (!identity) renumber(image.indices, position);
  if (transparent_number) image.transparent = position[*transparent_number];
  return image;
}

// Whether every alpha of these RGBA pixels is 255. Branch-free over blocks
// of 64 pixels so the compiler vectorises it.
bool all_opaque(std::span<const uint8_t> pixels) noexcept {
  constexpr size_t kBlock = 64;
  const size_t count = pixels.size() / 4;
  const uint8_t* p = pixels.data();
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint8_t all = 0xFF;
    for (size_t k = 0; k < kBlock; ++k) all &= p[4 * (i + k) + 3];
    if (all != 0xFF) return false;
  }
  for (; i < count; ++i) {
    if (p[4 * i + 3] != 0xFF) return false;
  }
  return true;
}

// Copies the pixels as RGBA with alpha normalised to 0 or 255; every
// transparent pixel takes `transparent`, the colour of the last one.
std::vector<uint8_t> normalised(std::span<const uint8_t> pixels, PixelLayout layout,
                                const std::optional<Rgba>& transparent) {
  std::vector<uint8_t> rgba;
  if (layout == PixelLayout::Rgb) {
    const size_t count = pixels.size() / 3;
    rgba.resize(4 * count);
    for (size_t i = 0; i < count; ++i) {
      rgba[4 * i] = pixels[3 * i];
      rgba[4 * i + 1] = pixels[3 * i + 1];
      rgba[4 * i + 2] = pixels[3 * i + 2];
      rgba[4 * i + 3] = 255;
    }
    return rgba;
  }

  const size_t count = pixels.size() / 4;
  rgba.assign(pixels.begin(), pixels.begin() + 4 * count);
  if (!transparent) {
    for (size_t i = 0; i < count; ++i) rgba[4 * i + 3] = 255;
    return rgba;
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = rgba.data() + 4 * i;
    if (p[3] == 0) {
      std::copy(transparent->begin(), transparent->end(), p);
    } else {
      p[3] = 255;
    }
  }
  return rgba;
}

Result<IndexedImage> quantised(IndexedImage image, std::span<const uint8_t> rgba, uint8_t speed,
                               const std::optional<Rgba>& transparent) {
  Result<NeuQuant> learnt = NeuQuant::learn(speed, 256, rgba);
  if (!learnt) return std::move(learnt).error();
  const NeuQuant& quantiser = learnt.value();

  image.palette = quantiser.colour_map_rgb();
  const size_t count = rgba.size() / 4;

  detail::CellMapper mapper(quantiser.search_table());
  const uint8_t transparent_index =
      transparent ? static_cast<uint8_t>(mapper.nearest(*transparent)) : 0;
  mapper.map(rgba.first(4 * count), transparent_index, image.indices.data());
  if (transparent) image.transparent = static_cast<uint8_t>(quantiser.index_of(*transparent));
  return image;
}

}  // namespace

Result<IndexedImage> to_indexed(std::span<const uint8_t> pixels, PixelLayout layout,
                                uint8_t speed) noexcept {
  try {
    const size_t count = pixels.size() / (layout == PixelLayout::Rgba ? 4 : 3);
    IndexedImage image;
    image.indices.resize(count);
    ColourTable colours;
    const bool few = number_all(pixels, layout, colours, image.indices.data());
    if (few) return exact(std::move(image), colours, pixels, layout);
    // Opaque RGBA with every alpha at 255 is normalised already.
    if (layout == PixelLayout::Rgba && all_opaque(pixels)) {
      return quantised(std::move(image), pixels.first(4 * count), speed, std::nullopt);
    }
    const std::optional<Rgba> transparent = last_transparent(pixels, layout);
    return quantised(std::move(image), normalised(pixels, layout, transparent), speed, transparent);
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory");
  }
}

}  // namespace gifsmith::quant
