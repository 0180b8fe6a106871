// LZW compression as GIF uses it: variable-width codes from minimum code
// size + 1 up to 12 bits, packed least significant bit first, starting with a
// Clear code and ending with End-of-Information.
#pragma once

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

  // Heap bytes held by this encoder: the scratch. The code table (up to
  // 2 MiB at 8 bits per index) belongs to the thread and is shared by every
  // encoder on it, since encoding is synchronous.
  size_t footprint() const noexcept { return out_.capacity(); }

 private:
  // The scratch. Its size is its usable capacity; out_size_ bytes are valid.
  std::vector<uint8_t> out_;
  size_t out_size_ = 0;
};

}  // namespace gifsmith::gif
