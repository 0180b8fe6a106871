#include "quant/conversion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>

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

inline uint32_t opaque_key(uint32_t word) noexcept { return word | 0xFF000000u; }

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
class ColourTable {
 public:
  static constexpr uint32_t kFull = kMaxExactColours;

  ColourTable() noexcept {
    keys_.fill(kNoColour);
    numbers_.fill(0);
  }

  // The number of `key`, a new one when it is new; kFull when it would be
  // colour 257.
  uint32_t number(uint32_t key) noexcept {
    size_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
    for (;;) {
      const uint32_t found = keys_[slot];
      if (found == key) return numbers_[slot];
      if (found == kNoColour) break;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count_ == kFull) return kFull;
    keys_[slot] = key;
    numbers_[slot] = static_cast<uint8_t>(count_);
    colours_[count_] = key;
    return count_++;
  }

  size_t size() const noexcept { return count_; }
  // The key numbered `n`.
  uint32_t colour(size_t n) const noexcept { return colours_[n]; }

 private:
  static constexpr int kBits = 12;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static_assert(kSlots >= 2 * (kMaxExactColours + 1));

  std::array<uint32_t, kSlots> keys_;
  std::array<uint8_t, kSlots> numbers_;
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

// The colour of the last pixel whose alpha is 0, if any.
std::optional<Rgba> last_transparent(std::span<const uint8_t> pixels, PixelLayout layout) {
  if (layout == PixelLayout::Rgb) return std::nullopt;
  for (size_t i = pixels.size() / 4; i-- > 0;) {
    const uint8_t* p = pixels.data() + 4 * i;
    if (p[3] == 0) return Rgba{p[0], p[1], p[2], 0};
  }
  return std::nullopt;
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
  if (!identity) {
    for (uint8_t& index : image.indices) index = position[index];
  }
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
    const bool few = layout == PixelLayout::Rgba
                         ? number_colours<PixelLayout::Rgba>(pixels, colours, image.indices.data())
                         : number_colours<PixelLayout::Rgb>(pixels, colours, image.indices.data());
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
