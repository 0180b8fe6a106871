// Conversion of a true-colour image to palette indices: an exact palette when
// the image has at most 256 distinct colours, a 256-colour NeuQuant palette
// otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace gifsmith::quant {

enum class PixelLayout : uint8_t { Rgba, Rgb };

struct IndexedImage {
  std::vector<uint8_t> indices;        // one per pixel, in pixel order
  std::vector<uint8_t> palette;        // RGB triples, 0 to 256 of them
  std::optional<uint8_t> transparent;  // index of the fully transparent colour
};

// `pixels` holds whole pixels of `layout` (4 or 3 bytes each; the caller
// checks the length against the image size) and `speed`, 1 to 30, is the
// sample factor of the quantiser. RGB pixels count as opaque. Every pixel
// whose alpha is not 0 counts as opaque; every pixel whose alpha is 0 takes
// the colour of the last such pixel, the transparent colour, so they all share
// the transparent index. With `speed` in range the only failure is running
// out of memory.
Result<IndexedImage> to_indexed(std::span<const uint8_t> pixels, PixelLayout layout,
                                uint8_t speed) noexcept;

}  // namespace gifsmith::quant
