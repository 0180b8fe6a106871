// The GIF decoder: opens a GIF held in memory, answers the screen properties
// and reads its frames one at a time, as palette indices or RGBA pixels.
// Plain C++; the JavaScript Decoder object sits on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "gif/decode_types.hpp"
#include "gif/lzw_decoder.hpp"
#include "gif/reader.hpp"

namespace gifsmith::gif {

struct DecodedFrame {
  FrameInfo info;
  std::vector<uint8_t> pixels;  // empty for next_frame_info
};

// Memory for one frame's pixels, provided by whoever reads the frame.
class PixelAllocator {
 public:
  // `size` (> 0) bytes the decoder will overwrite; nullptr when they cannot
  // be had, which the read reports as OutOfMemory.
  virtual uint8_t* allocate(size_t size) noexcept = 0;

 protected:
  ~PixelAllocator() = default;
};

class Decoder {
 public:
  // Copies `bytes`; reads up to the first image. Never throws (bad_alloc ->
  // OutOfMemory).
  static DecodeResult<std::unique_ptr<Decoder>> open(std::span<const uint8_t> bytes,
                                                     const DecodeSettings& settings) noexcept;
  // The same without the copy: reads `bytes` where they are, so they must
  // stay alive and unchanged for as long as the decoder lives.
  static DecodeResult<std::unique_ptr<Decoder>> open_in_place(
      std::span<const uint8_t> bytes, const DecodeSettings& settings) noexcept;

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  uint16_t width() const noexcept { return screen_.width; }
  uint16_t height() const noexcept { return screen_.height; }
  std::optional<uint8_t> bg_color() const noexcept { return bg_color_; }
  // The global colour table as stored, read in place from the input: valid
  // as long as the decoder. Frames' local tables (FrameInfo::palette) are
  // views into the input too.
  const std::optional<std::span<const uint8_t>>& global_palette() const noexcept {
    return screen_.global_palette;
  }
  int16_t loops() const noexcept;         // -1 infinite, else count as signed 16-bit
  uint32_t buffer_size() const noexcept;  // current frame w*h*bpp mod 2^32
  uint32_t line_length() const noexcept;  // current frame w*bpp mod 2^32

  // The current frame's local colour table, when it has one (a view into
  // the input). Set once a read has moved to the frame, before its pixels
  // are asked for.
  const std::optional<std::span<const uint8_t>>& local_palette() const noexcept { return current_.palette; }

  // The current frame's local palette, else the global one, else NoColorTable.
  DecodeResult<std::span<const uint8_t>> palette() const noexcept;

  // All three return nullopt at the trailer (and on every call after).
  DecodeResult<std::optional<DecodedFrame>> next_frame_info() noexcept;
  DecodeResult<std::optional<DecodedFrame>> read_next_frame() noexcept;
  // Reads the next frame's pixels (or, when frame decoding is skipped, its
  // raw image data) into memory from `pixels`, which is asked once for
  // exactly the bytes the frame needs, and never for none. A frame that is
  // returned has every one of those bytes written.
  DecodeResult<std::optional<FrameInfo>> read_next_frame(PixelAllocator& pixels) noexcept;

  const DecodeSettings& settings() const noexcept { return settings_; }

  // Heap bytes held: this object and its copy of the input (the colour
  // tables are read where they are stored). The LZW table and the colour
  // lookup of a frame being decoded belong to the thread, not to the
  // decoder.
  size_t footprint() const noexcept { return sizeof(*this) + owned_input_.capacity(); }

 private:
  Decoder(std::vector<uint8_t> owned_input, std::span<const uint8_t> input,
          const DecodeSettings& settings) noexcept;
  static DecodeResult<std::unique_ptr<Decoder>> start(std::unique_ptr<Decoder> decoder) noexcept;

  uint32_t bytes_per_pixel() const noexcept { return settings_.rgba_output ? 4 : 1; }
  DecodeResult<bool> advance() noexcept;
  LzwDecoder::Status decode_pixels(LzwDecoder& lzw, uint32_t* color_lut, uint8_t* pixels) noexcept;
  void build_color_lut(std::span<const uint8_t> palette, uint32_t* color_lut) const noexcept;

  std::vector<uint8_t> owned_input_;  // empty when reading in place
  std::span<const uint8_t> input_;
  DecodeSettings settings_;
  Reader reader_;
  Screen screen_;
  std::optional<uint8_t> bg_color_;
  FrameInfo current_;
  uint8_t min_code_size_ = 0;
};

}  // namespace gifsmith::gif
