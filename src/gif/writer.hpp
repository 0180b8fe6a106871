// GIF89a stream writer: appends the header, looping extension and images to
// an in-memory byte stream. Plain C++, no Node-API; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gif/lzw_encoder.hpp"

namespace gifsmith::gif {

enum class WriteError : uint8_t { None, TooManyColors, BufferTooSmall, MissingPalette, OutOfMemory };

// "the image has too many colors", "frame.buffer is too small for its width/height",
// "the GIF format requires a color palette but none was given", "out of memory"; "" for None.
const char* message(WriteError error) noexcept;

// One image as the writer takes it. Palettes are RGB triples; a trailing
// incomplete triple is ignored.
struct OutputImage {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  uint16_t delay = 0;
  uint8_t disposal = 0;  // 0..3
  bool needs_user_input = false;
  std::optional<uint8_t> transparent;
  std::optional<std::span<const uint8_t>> palette;  // present-but-empty is legal
  std::span<const uint8_t> indices;                  // row order
};

class Writer {
 public:
  // Header, logical screen descriptor and global colour table. Call once,
  // first. Fails with TooManyColors (a palette of 771 bytes or more), or
  // OutOfMemory, writing nothing.
  WriteError start(uint16_t width, uint16_t height, std::span<const uint8_t> global_palette) noexcept;

  // NETSCAPE2.0 looping extension with this loop count (0 = loop forever).
  WriteError write_loop_extension(uint16_t loop_count) noexcept;  // None or OutOfMemory

  // Graphic Control Extension, image descriptor, local colour table when the
  // image has a palette, and the LZW image data. Every failure leaves the
  // stream exactly as it was.
  WriteError write_image(const OutputImage& image) noexcept;

  // The blocks write_image() appends for `image`, made apart from any stream
  // (on any thread) into `blocks`; `global_palette_present` stands for the
  // stream's own. Fails exactly as write_image() would, leaving `blocks`
  // empty. Images compress independently of each other, so many can be
  // made at once and appended in order later.
  static WriteError encode_image(const OutputImage& image, bool global_palette_present,
                                 std::vector<uint8_t>& blocks) noexcept;

  // Appends blocks made by encode_image(). OutOfMemory leaves the stream
  // as it was.
  WriteError append(std::span<const uint8_t> blocks) noexcept;

  // The stream followed by the trailer 0x3B; the writer is unchanged, so more
  // blocks may follow. nullopt only when memory runs out.
  std::optional<std::vector<uint8_t>> snapshot() const noexcept;

  // Everything written so far (since the last take_stream()), without a
  // trailer.
  std::span<const uint8_t> stream() const noexcept { return stream_; }

  // For callers that keep the stream elsewhere: forgets stream() once they
  // have copied it and frees its memory; later blocks start a new stream().
  void take_stream() noexcept { std::vector<uint8_t>().swap(stream_); }

  // The trailer byte 3B that closes a snapshot: stream() followed by
  // trailer() is what snapshot() returns, without copying the stream first.
  static std::span<const uint8_t> trailer() noexcept;

  // Whether start() was given at least one whole colour.
  bool global_palette_present() const noexcept { return global_palette_present_; }

  // Heap bytes held: the stream (the LZW scratch belongs to the thread).
  size_t footprint() const noexcept { return stream_.capacity(); }

 private:
  // Makes room for `extra` more bytes, growing geometrically. False when the
  // size overflows or memory runs out; the stream is unchanged either way.
  bool reserve_more(size_t extra) noexcept;

  std::vector<uint8_t> stream_;
  bool global_palette_present_ = false;
  LzwEncoder lzw_;
};

}  // namespace gifsmith::gif
