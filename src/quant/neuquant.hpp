// NeuQuant colour quantiser: Dekker's self-organising (Kohonen) network in its
// four-channel form. Red, green, blue and alpha are all learnt and all take
// part in the distances. A trained quantiser is immutable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quant/neuquant_detail.hpp"

namespace gifsmith::quant {

using Rgba = std::array<uint8_t, 4>;

class NeuQuant {
 public:
  // Learns `colour_count` colours from `rgba`, read as groups of 4 bytes (red,
  // green, blue, alpha; 1 to 3 trailing bytes are ignored), making one
  // learning step per `sample_factor` pixels. Fewer pixels than
  // `sample_factor` leave the starting network untrained.
  //   sample_factor < 1  -> InvalidArg "sampleFactor must be at least 1"
  //   colour_count == 0  -> InvalidArg "colorCount must be at least 1"
  //   state too large    -> GenericFailure "out of memory"
  static Result<NeuQuant> learn(int32_t sample_factor, uint32_t colour_count,
                                std::span<const uint8_t> rgba) noexcept;

  // The argument checks learn() makes before it reads a pixel (the first two
  // errors above), for callers that want them answered up front.
  static Status check_arguments(int32_t sample_factor, uint32_t colour_count) noexcept;

  // Number of colour map entries.
  uint32_t size() const noexcept { return static_cast<uint32_t>(table_.entries().size()); }

  // The colour map in index order (ascending green): 3 or 4 bytes per entry.
  std::vector<uint8_t> colour_map_rgb() const;
  std::vector<uint8_t> colour_map_rgba() const;

  // Index of the entry nearest to `pixel` (smallest sum of squared channel
  // differences), found by the green-indexed search.
  uint32_t index_of(Rgba pixel) const noexcept { return table_.nearest(pixel); }

  // The entry at `index`, or nothing when `index` is not below size().
  std::optional<Rgba> entry(uint32_t index) const noexcept;

  // The colour map with its green index, for bulk lookups.
  const detail::SearchTable& search_table() const noexcept { return table_; }

  // Heap bytes held by the trained quantiser.
  size_t footprint() const noexcept { return sizeof(*this) + table_.footprint(); }

 private:
  explicit NeuQuant(detail::SearchTable table) noexcept : table_(std::move(table)) {}

  detail::SearchTable table_;
};

}  // namespace gifsmith::quant
