// The variable-length LZW decoder of GIF89a image data.
//
// The decoder works on the image's data sub-blocks already joined into one
// contiguous byte run (the reader gathers them), and fills destination areas
// of any size, one call after another: a string that does not fit the rest of
// an area is kept and continues at the start of the next one, so an image can
// be decoded whole, row by row or in interlace passes alike.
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

  // Begins a code stream. `min_code_size` must lie in 1..11; `data` must
  // outlive the decoding.
  void start(std::span<const uint8_t> data, unsigned min_code_size) noexcept;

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

  // Code table. For each code: the code of its string minus the last index
  // (`prefix`), the last index (`suffix`), the first index (`first`) and the
  // string length. Codes below the Clear code are the single indices.
  uint16_t prefix_[kMaxCodes];
  uint8_t suffix_[kMaxCodes];
  uint8_t first_[kMaxCodes];
  uint16_t length_[kMaxCodes];

  // A string that did not fit its destination: its unwritten tail.
  uint8_t stash_[kMaxCodes];
  uint16_t stash_at_ = 0;
  uint16_t stash_end_ = 0;

  const uint8_t* src_ = nullptr;
  size_t src_size_ = 0;
  size_t src_pos_ = 0;
  uint64_t bits_ = 0;
  unsigned bit_count_ = 0;

  unsigned min_code_size_ = 2;
  unsigned clear_code_ = 4;
  unsigned width_ = 3;
  unsigned next_code_ = 6;
  uint16_t prev_code_ = kNoCode;
  bool end_code_met_ = false;
  bool invalid_ = false;
};

}  // namespace gifsmith::gif
