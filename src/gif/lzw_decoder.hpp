// The variable-length LZW decoder of GIF89a image data.
//
// The decoder reads an image's data sub-blocks where they stand in the
// stream, and fills destination areas of any size, one call after another: a
// string that does not fit the rest of an area is kept and continues at the
// start of the next one, so an image can be decoded whole, row by row or in
// interlace passes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gifsmith::gif {

class LzwDecoder {
 public:
  enum class Status : uint8_t {
    Full,         // the destination area is filled
    EndOfData,    // the end-of-information code was met or the data ran out
    InvalidCode,  // a code beyond the codes defined so far
  };

  // Begins a code stream. `sub_blocks` runs from the first sub-block's
  // length byte up to the closing zero-length sub-block, not included (the
  // last sub-block may be cut short), and must outlive the decoding.
  // `min_code_size` must lie in 1..11.
  void start(std::span<const uint8_t> sub_blocks, unsigned min_code_size) noexcept;

  // Writes exactly `count` indices to `dst` unless the stream stops first.
  Status decode(uint8_t* dst, size_t count) noexcept;

  // Decodes `count` indices and drops them.
  Status discard(uint64_t count) noexcept;

  // After the last pixel of an image: takes in the codes that follow while
  // they are Clear codes, and notes an End-of-Information code if one comes
  // next. Any other code, or the end of the data, stops the look.
  void look_for_end_code() noexcept;

  bool end_code_met() const noexcept { return end_code_met_; }

  // The most indices `bytes` of data at `min_code_size` can possibly yield:
  // every code is at least min_code_size + 1 bits wide, and the n-th code
  // since a Clear code stands for at most n indices (and never more than
  // 4096).
  static uint64_t max_output(uint64_t bytes, unsigned min_code_size) noexcept;

 private:
  static constexpr unsigned kMaxCodes = 4096;
  static constexpr unsigned kMaxWidth = 12;
  static constexpr uint16_t kNoCode = 0xFFFF;

  void reset_table() noexcept;
  bool fill_bits() noexcept;
  unsigned write_string(uint8_t* out, uint64_t entry) const noexcept;
  unsigned first_index(uint64_t entry) const noexcept;
  struct Cursor;  // the state the inner loop of decode() works on
  template <bool kGrowing>
  void take_plain_codes(Cursor& cursor, const uint8_t* out_limit, const uint8_t* block_stop) noexcept;

  // Code table, one 64-bit entry per code. A code's string is cut into
  // chunks of 4 indices from its start; an entry holds the string's last
  // chunk (1..4 indices in bits 0..31, low byte first, the rest zero), the
  // code whose string is everything before that chunk (bits 32..47) and the
  // string length (bits 48..63). Codes below the Clear code are the
  // single indices (their low byte, beyond 8 bits); the Clear and End-of-Information codes have a length
  // no string has.
  uint64_t table_[kMaxCodes];

  // Where each code's string lies in the area of the current decode() call:
  // the low 32 bits of the address of its last index (the first of the
  // string written after the one it extends). A long string is copied from
  // there rather than followed through its chunks. Only codes defined
  // within the call from a string written in it are read back so, from
  // `copied_from_` on.
  uint32_t where_[kMaxCodes];
  uint8_t* area_ = nullptr;  // the start of the call's area
  unsigned copied_from_ = 0;

  // A string that did not fit its destination: its unwritten tail.
  uint8_t stash_[kMaxCodes];
  uint16_t stash_at_ = 0;
  uint16_t stash_end_ = 0;

  const uint8_t* src_ = nullptr;
  size_t src_size_ = 0;
  size_t src_pos_ = 0;
  size_t block_end_ = 0;  // end of the current sub-block's contents
  uint64_t bits_ = 0;
  unsigned bit_count_ = 0;

  unsigned min_code_size_ = 2;
  unsigned table_code_size_ = 0;  // the code size the fixed entries were made for; 0: none yet
  unsigned clear_code_ = 4;
  unsigned width_ = 3;
  unsigned next_code_ = 6;
  uint16_t prev_code_ = kNoCode;
  uint64_t prev_entry_ = 0;  // the previous code's entry and first index
  uint8_t prev_first_ = 0;
  bool end_code_met_ = false;
  bool invalid_ = false;
};

}  // namespace gifsmith::gif
