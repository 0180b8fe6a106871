#include "quant/conversion.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <optional>

#include "quant/cell_mapper.hpp"
#include "quant/neuquant.hpp"

namespace gifsmith::quant {
namespace {

constexpr size_t kMaxExactColours = 256;

// A normalised pixel as one number that sorts by red, then green, blue and
// alpha.
inline uint32_t pack(const uint8_t* p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Normalised alpha is 0 or 255, so no pixel packs to this.
constexpr uint32_t kNoColour = 1;

inline size_t hash(uint32_t key, int bits) noexcept {
  return (key * 0x9E3779B1u) >> (32 - bits);
}

// The distinct colours of an image with few of them: open addressing with
// linear probing, never much more than a quarter full, keyed by the packed colour. Each
// colour carries its palette position once the palette is sorted.
class ColourSet {
 public:
  ColourSet() noexcept {
    keys_.fill(kNoColour);
    positions_.fill(0);
  }

  // Adds `key` unless present; false when present.
  bool insert(uint32_t key) noexcept {
    size_t slot = hash(key, kBits);
    while (keys_[slot] != kNoColour) {
      if (keys_[slot] == key) return false;
      slot = (slot + 1) & (kSlots - 1);
    }
    keys_[slot] = key;
    return true;
  }

  void set_position(uint32_t key, uint8_t position) noexcept { positions_[find(key)] = position; }
  uint8_t position(uint32_t key) const noexcept { return positions_[find(key)]; }

  // The colours present, in no particular order.
  template <class Out>
  void collect(Out out) const {
    for (uint32_t key : keys_) {
      if (key != kNoColour) *out++ = key;
    }
  }

 private:
  static constexpr int kBits = 10;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static_assert(kSlots >= 2 * (kMaxExactColours + 1));

  // `key` must be present.
  size_t find(uint32_t key) const noexcept {
    size_t slot = hash(key, kBits);
    while (keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
    return slot;
  }

  std::array<uint32_t, kSlots> keys_;
  std::array<uint8_t, kSlots> positions_;
};

// Copies the pixels as RGBA with alpha normalised to 0 or 255; every
// transparent pixel takes the colour of the last one. Returns that colour.
std::optional<Rgba> normalise(std::span<const uint8_t> pixels, PixelLayout layout,
                              std::vector<uint8_t>& rgba) {
  if (layout == PixelLayout::Rgb) {
    const size_t count = pixels.size() / 3;
    rgba.resize(4 * count);
    for (size_t i = 0; i < count; ++i) {
      rgba[4 * i] = pixels[3 * i];
      rgba[4 * i + 1] = pixels[3 * i + 1];
      rgba[4 * i + 2] = pixels[3 * i + 2];
      rgba[4 * i + 3] = 255;
    }
    return std::nullopt;
  }

  const size_t count = pixels.size() / 4;
  std::optional<Rgba> transparent;
  for (size_t i = count; i-- > 0;) {
    if (pixels[4 * i + 3] == 0) {
      transparent = Rgba{pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], 0};
      break;
    }
  }
  rgba.assign(pixels.begin(), pixels.begin() + 4 * count);
  if (!transparent) {
    for (size_t i = 0; i < count; ++i) rgba[4 * i + 3] = 255;
    return std::nullopt;
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = rgba.data() + 4 * i;
    if (p[3] == 0) {
      std::copy(transparent->begin(), transparent->end(), p);
    } else {
      p[3] = 255;
    }
  }
  return transparent;
}

IndexedImage exact(const std::vector<uint8_t>& rgba, ColourSet& colours,
                   const std::optional<Rgba>& transparent) {
  std::vector<uint32_t> sorted;
  sorted.reserve(kMaxExactColours);
  colours.collect(std::back_inserter(sorted));
  std::sort(sorted.begin(), sorted.end());

  IndexedImage image;
  image.palette.reserve(3 * sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    const uint32_t key = sorted[i];
    colours.set_position(key, static_cast<uint8_t>(i));
    image.palette.push_back(static_cast<uint8_t>(key >> 24));
    image.palette.push_back(static_cast<uint8_t>(key >> 16));
    image.palette.push_back(static_cast<uint8_t>(key >> 8));
  }

  // Runs of equal pixels are common, so the last lookup is remembered.
  const size_t count = rgba.size() / 4;
  image.indices.resize(count);
  uint32_t last_key = kNoColour;
  uint8_t last_index = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t key = pack(rgba.data() + 4 * i);
    if (key != last_key) {
      last_key = key;
      last_index = colours.position(key);
    }
    image.indices[i] = last_index;
  }
  if (transparent) image.transparent = colours.position(pack(transparent->data()));
  return image;
}

Result<IndexedImage> quantised(const std::vector<uint8_t>& rgba, uint8_t speed,
                               const std::optional<Rgba>& transparent) {
  Result<NeuQuant> learnt = NeuQuant::learn(speed, 256, rgba);
  if (!learnt) return std::move(learnt).error();
  const NeuQuant& quantiser = learnt.value();

  IndexedImage image;
  image.palette = quantiser.colour_map_rgb();
  const size_t count = rgba.size() / 4;
  image.indices.resize(count);

  // The cell mapper answers exactly as index_of does, only faster over many
  // pixels; equal neighbours, common in images, skip even that.
  detail::CellMapper mapper(quantiser.search_table());
  uint32_t last_key = kNoColour;
  uint8_t last_index = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = rgba.data() + 4 * i;
    const uint32_t key = pack(p);
    if (key != last_key) {
      last_key = key;
      last_index = static_cast<uint8_t>(mapper.nearest(Rgba{p[0], p[1], p[2], p[3]}));
    }
    image.indices[i] = last_index;
  }
  if (transparent) image.transparent = static_cast<uint8_t>(quantiser.index_of(*transparent));
  return image;
}

}  // namespace

Result<IndexedImage> to_indexed(std::span<const uint8_t> pixels, PixelLayout layout,
                                uint8_t speed) noexcept {
  try {
    std::vector<uint8_t> rgba;
    const std::optional<Rgba> transparent = normalise(pixels, layout, rgba);

    // Distinct colours up to the first one too many for an exact palette.
    ColourSet colours;
    size_t distinct = 0;
    uint32_t last_key = kNoColour;
    for (size_t i = 0; i < rgba.size() / 4 && distinct <= kMaxExactColours; ++i) {
      const uint32_t key = pack(rgba.data() + 4 * i);
      if (key != last_key) {
        last_key = key;
        if (colours.insert(key)) ++distinct;
      }
    }
    if (distinct <= kMaxExactColours) return exact(rgba, colours, transparent);
    return quantised(rgba, speed, transparent);
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory");
  }
}

}  // namespace gifsmith::quant
