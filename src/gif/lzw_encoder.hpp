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
  OverBudget,       // the data grew past the byte budget given
};

// What the coder does once all 4096 codes are taken: Clear and start a new
// table (the usual way), or keep the full table, adding no more strings, to
// the end of the image (GIF89a decoders stop adding strings at 4096 codes
// too). Images whose later parts repeat their first part's patterns come
// out much shorter with the full table kept.
enum class LzwFull : uint8_t { Clear, Keep };

// Compresses one image at a time into a scratch buffer that belongs to the
// thread, as the code table does (encoding is synchronous, and an encoder
// keeps nothing between images): an encoder object holds no memory of its
// own, and a run of images allocates only while they grow.
class LzwEncoder {
 public:
  // Replaces output() with the code stream for `indices`: Clear, the codes,
  // End-of-Information, the last byte completed with zero bits. On failure
  // output() is empty. With a `budget`, the coder stops with OverBudget as
  // soon as the data is sure to be longer than that many bytes (it looks
  // once per chunk of input), so data that loses against a length already
  // known costs only as far as it takes to lose.
  LzwError encode(std::span<const uint8_t> indices, uint8_t min_code_size, LzwFull full = LzwFull::Clear,
                  size_t budget = SIZE_MAX) noexcept;

  // Whether the last encode (also one stopped by its budget) ended a string
  // with all 4096 codes taken: only then can the two LzwFull ways differ, so
  // that data coded either way is the data of both when it is false.
  bool filled() const noexcept { return filled_; }

  // encode() of the same `indices` the other LzwFull way, right after an
  // encode() of them that filled the table: the two ways code alike up to
  // there, so only the rest is coded. Its output replaces the last one's
  // (copy that first). Anywhere else (another way, other indices, a coding
  // on this thread in between, another thread) it is encode() itself.
  LzwError recode(std::span<const uint8_t> indices, uint8_t min_code_size, LzwFull full,
                  size_t budget = SIZE_MAX) noexcept;

  // The bytes of the last successful encode; valid until the next encode
  // on this thread, by this encoder or another.
  std::span<const uint8_t> output() const noexcept { return {out_, out_size_}; }

  // Bytes the thread's scratch can hold without growing.
  static size_t capacity() noexcept;

  // A scratch larger than this is given back at the next encode when that
  // image needs less, so one huge image does not pin its memory to the
  // thread for good.
  static constexpr size_t kKeptScratch = size_t{16} << 20;

 private:
  LzwError code(std::span<const uint8_t> indices, unsigned m, LzwFull full, size_t budget, bool resume) noexcept;

  const uint8_t* out_ = nullptr;
  size_t out_size_ = 0;
  bool filled_ = false;
  // What the last encode() coded, and its number among the codings on all
  // threads, for recode().
  const uint8_t* last_indices_ = nullptr;
  size_t last_count_ = 0;
  uint8_t last_code_size_ = 0;
  LzwFull last_full_ = LzwFull::Clear;
  uint64_t last_coding_ = 0;
};

}  // namespace gifsmith::gif
