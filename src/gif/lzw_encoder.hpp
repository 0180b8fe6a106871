// LZW compression as GIF uses it: variable-width codes from minimum code
// size + 1 up to 12 bits, packed least significant bit first, starting with a
// Clear code and ending with End-of-Information.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gifsmith::gif {

// The LZW minimum code size a GIF writer stores for these indices: the bit
// count of the largest index, at least 2. The search for the largest index
// stops at the first byte of 128 or more, which already needs all 8 bits.
uint8_t lzw_min_code_size(std::span<const uint8_t> indices) noexcept;

enum class LzwError : uint8_t {
  None,
  InvalidCodeSize,  // min_code_size outside 2..8
  IndexTooLarge,    // an index does not fit in min_code_size bits
  OutOfMemory,
};

// Compresses one image at a time into a scratch buffer that is reused: its
// capacity and the code table survive from one image to the next, so a run of
// images allocates only while they grow.
class LzwEncoder {
 public:
  // Replaces output() with the code stream for `indices`: Clear, the codes,
  // End-of-Information, the last byte completed with zero bits. On failure
  // output() is empty.
  LzwError encode(std::span<const uint8_t> indices, uint8_t min_code_size) noexcept;

  // The bytes of the last successful encode; valid until the next encode.
  std::span<const uint8_t> output() const noexcept { return {out_.data(), out_size_}; }

  // Bytes the scratch can hold without growing.
  size_t capacity() const noexcept { return out_.size(); }

  // Heap bytes held: the scratch and the code table.
  size_t footprint() const noexcept {
    return out_.capacity() + child_.capacity() * sizeof(uint16_t) + slots_.capacity() * sizeof(uint32_t);
  }

 private:
  void forget_strings() noexcept;

  // The scratch. Its size is its usable capacity; out_size_ bytes are valid.
  std::vector<uint8_t> out_;
  size_t out_size_ = 0;
  // child_[code << min_code_size | index] is the code of that string extended
  // by that index, 0 when it has none (no code below 6 is ever a child).
  // All zero between encodes except the slots of the strings still listed.
  std::vector<uint16_t> child_;
  // slots_[code] is the child_ slot that holds `code`, for the codes from
  // table_first_ to table_next_ (exclusive) that were assigned since the
  // table was last emptied.
  std::vector<uint32_t> slots_;
  // child_parts_[code] marks the eighths of the index range in which `code`
  // has children (used at minimum code sizes 7 and 8).
  std::array<uint8_t, 4096> child_parts_{};
  uint32_t table_first_ = 0;
  uint32_t table_next_ = 0;
};

}  // namespace gifsmith::gif
