// The block-level GIF reading layer: walks a GIF stream held in memory,
// forward only, and yields the logical screen, the loop count, each image's
// metadata and its image data, applying the decode settings.
//
// A fault in the block structure is kept: every later call reports it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gif/decode_types.hpp"

namespace gifsmith::gif {

struct Screen {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t background = 0;
  // The global colour table as stored: a view into the reader's input.
  std::optional<std::span<const uint8_t>> global_palette;
  // The count of the last NETSCAPE2.0 loop extension before the first image.
  std::optional<uint16_t> loop_count;
};

struct ImageStart {
  FrameInfo info;
  uint8_t min_code_size = 0;
};

// An image's data sub-blocks as they stand in the stream: from the first
// length byte up to the closing zero-length sub-block, not included. When
// the input ends first, the last sub-block may be cut short.
struct ImageData {
  std::span<const uint8_t> sub_blocks;
  uint64_t data_bytes = 0;  // the sub-blocks' contents, without length bytes
  // True when the zero-length sub-block closing the data is there; false
  // when the input ends first.
  bool closed = false;
};

class Reader {
 public:
  Reader(std::span<const uint8_t> input, const DecodeSettings& settings) noexcept;

  // The header, the logical screen descriptor with its global colour table,
  // and every extension before the first block that is not one. Must be the
  // first call.
  DecodeResult<Screen> read_screen() noexcept;

  // Passes over what is left of the current image's data, reads the blocks
  // up to the next image and that image's descriptor, local colour table and
  // LZW minimum code size. nullopt once the trailer has been read.
  DecodeResult<std::optional<ImageStart>> next_image() noexcept;

  // Finds the extent of the current image's data sub-blocks. The stream is
  // left before the closing zero-length sub-block (or at the end of the
  // input), so the data still counts as unfinished until
  // finish_image_data() or next_image().
  DecodeResult<ImageData> locate_image_data() noexcept;

  // Records whether the LZW decoder met the End-of-Information code in the
  // current image's data; the LZW end-code check looks at it when the data
  // closes.
  void set_end_code_met(bool met) noexcept { end_code_met_ = met; }

  // Passes over the rest of the current image's data, closing sub-block
  // included, and applies the LZW end-code check.
  DecodeStatus finish_image_data() noexcept;

  // Skip mode: the current image's LZW minimum code size followed by the
  // contents of all its data sub-blocks, bounded by the memory limit.
  DecodeResult<std::vector<uint8_t>> raw_image_data(uint8_t min_code_size) noexcept;

 private:
  enum class State : uint8_t { Header, Blocks, ImageData, Ended };

  struct Collected {
    uint8_t head[15] = {};
    uint64_t size = 0;
  };

  DecodeError fail(DecodeError error) noexcept;
  DecodeStatus read_extension(std::optional<uint16_t>* loop_count) noexcept;
  DecodeStatus read_control_extension(size_t at) noexcept;
  DecodeResult<Collected> collect_sub_blocks(size_t& at) const noexcept;
  DecodeStatus skip_unknown_block() noexcept;
  DecodeResult<std::optional<ImageStart>> read_image_descriptor() noexcept;

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  State state_ = State::Header;
  std::optional<DecodeError> fault_;

  uint64_t memory_limit_;
  bool check_frame_consistency_;
  bool check_end_code_;
  bool allow_unknown_blocks_;

  uint16_t screen_width_ = 0;
  uint16_t screen_height_ = 0;

  // What the Graphic Control Extensions since the last image said.
  FrameInfo pending_;
  bool end_code_met_ = false;
};

}  // namespace gifsmith::gif
