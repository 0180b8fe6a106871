// GIF89a writer.
//
// Block layouts, all numbers little-endian:
//
// Start: "GIF89a"; the logical screen descriptor, which is width (2), height
// (2), a packed byte 0x80 | s << 4 | s (global table always flagged present,
// colour resolution and table size both s, no sort flag), background index 0
// and aspect ratio 0; then the global colour table of 2^(s+1) RGB entries.
//
// Colour tables: a palette of n bytes (n <= 770) holds c = n / 3 colours; s
// is the smallest value 0..7 with 2^(s+1) >= c, so tables hold 2 to 256
// entries; the colours are followed by black entries up to 2^(s+1).
// Palettes without a whole colour still give a table of two black entries.
//
// Looping extension: 21 FF 0B "NETSCAPE2.0" 03 01, the loop count (2), 00.
//
// Image: a Graphic Control Extension 21 F9 04, packed disposal << 2 |
// user input 0x02 | transparency 0x01, delay (2), transparent index (0 when
// none), 00; the image descriptor 2C, left, top, width, height (2 each), a
// packed byte 0x80 | s when a local table follows, else 0 (never
// interlaced); the local colour table; then the image data: the LZW minimum
// code size, the compressed bytes in sub-blocks of 255 (each preceded by its
// length, the last one shorter), and an empty sub-block 00 to end them.
//
// The trailer 3B is only ever added to snapshots, so the stream stays open.
#include "gif/writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace gifsmith::gif {
namespace {

constexpr size_t kMaxPaletteBytes = 770;  // 256 colours plus an ignored partial triple
constexpr size_t kSubBlock = 255;
constexpr size_t kHeaderBytes = 13;
constexpr size_t kLoopExtensionBytes = 19;
constexpr size_t kControlExtensionBytes = 8;
constexpr size_t kDescriptorBytes = 10;
constexpr uint8_t kTrailer = 0x3B;

// The size field s of the colour table for a palette of this many bytes.
unsigned table_size_field(size_t palette_bytes) noexcept {
  const size_t colours = palette_bytes / 3;
  unsigned s = 0;
  while ((size_t{2} << s) < colours) ++s;
  return s;
}

size_t table_bytes(unsigned size_field) noexcept { return size_t{3} << (size_field + 1); }

uint8_t* put_u8(uint8_t* p, uint8_t v) noexcept {
  *p = v;
  return p + 1;
}

uint8_t* put_u16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

uint8_t* put_bytes(uint8_t* p, const void* bytes, size_t count) noexcept {
  if (count != 0) std::memcpy(p, bytes, count);
  return p + count;
}

uint8_t* put_colour_table(uint8_t* p, std::span<const uint8_t> palette, unsigned size_field) noexcept {
  const size_t used = palette.size() / 3 * 3;
  const size_t total = table_bytes(size_field);
  p = put_bytes(p, palette.data(), used);
  std::memset(p, 0, total - used);
  return p + (total - used);
}

}  // namespace

const char* message(WriteError error) noexcept {
  switch (error) {
    case WriteError::None:
      return "";
    case WriteError::TooManyColors:
      return "the image has too many colors";
    case WriteError::BufferTooSmall:
      return "frame.buffer is too small for its width/height";
    case WriteError::MissingPalette:
      return "the GIF format requires a color palette but none was given";
    case WriteError::OutOfMemory:
      return "out of memory";
  }
  return "";
}

bool Writer::reserve_more(size_t extra) noexcept {
  const size_t size = stream_.size();
  const size_t limit = stream_.max_size();
  if (extra > limit - size) return false;
  const size_t needed = size + extra;
  const size_t capacity = stream_.capacity();
  if (needed <= capacity) return true;
  const size_t doubled = capacity > limit / 2 ? limit : 2 * capacity;
  try {
    stream_.reserve(std::max(needed, doubled));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

WriteError Writer::start(uint16_t width, uint16_t height, std::span<const uint8_t> global_palette) noexcept {
  if (global_palette.size() > kMaxPaletteBytes) return WriteError::TooManyColors;
  const unsigned s = table_size_field(global_palette.size());
  const size_t total = kHeaderBytes + table_bytes(s);
  if (!reserve_more(total)) return WriteError::OutOfMemory;

  const size_t at = stream_.size();
  stream_.resize(at + total);
  uint8_t* p = stream_.data() + at;
  p = put_bytes(p, "GIF89a", 6);
  p = put_u16(p, width);
  p = put_u16(p, height);
  p = put_u8(p, static_cast<uint8_t>(0x80 | s << 4 | s));
  p = put_u8(p, 0);  // background colour index
  p = put_u8(p, 0);  // pixel aspect ratio
  put_colour_table(p, global_palette, s);
  global_palette_present_ = global_palette.size() >= 3;
  return WriteError::None;
}

WriteError Writer::write_loop_extension(uint16_t loop_count) noexcept {
  if (!reserve_more(kLoopExtensionBytes)) return WriteError::OutOfMemory;
  const size_t at = stream_.size();
  stream_.resize(at + kLoopExtensionBytes);
  uint8_t* p = stream_.data() + at;
  p = put_bytes(p, "\x21\xFF\x0B", 3);
  p = put_bytes(p, "NETSCAPE2.0", 11);
  p = put_bytes(p, "\x03\x01", 2);
  p = put_u16(p, loop_count);
  put_u8(p, 0);
  return WriteError::None;
}

namespace {

// One image's blocks before they are written: the compressed data, the
// colour table's size field and the bytes all the blocks take.
struct ImageLayout {
  uint8_t min_code_size = 0;
  std::span<const uint8_t> data;
  unsigned size_field = 0;
  size_t total = 0;
};

WriteError lay_out(const OutputImage& image, bool global_palette_present, LzwEncoder& lzw,
                   ImageLayout& layout) noexcept {
  const uint64_t pixels = uint64_t{image.width} * image.height;
  if (image.indices.size() < pixels) return WriteError::BufferTooSmall;
  if (image.palette && image.palette->size() > kMaxPaletteBytes) return WriteError::TooManyColors;
  if (!image.palette && !global_palette_present) return WriteError::MissingPalette;

  // Compress first: the stream is only touched once everything fits. The
  // code size is derived from the indices, so only memory can fail here.
  layout.min_code_size = lzw_min_code_size(image.indices);
  if (lzw.encode(image.indices, layout.min_code_size) != LzwError::None) return WriteError::OutOfMemory;
  layout.data = lzw.output();

  layout.size_field = image.palette ? table_size_field(image.palette->size()) : 0;
  const size_t table = image.palette ? table_bytes(layout.size_field) : 0;
  const size_t data_size = layout.data.size();
  const size_t sub_blocks = data_size / kSubBlock + (data_size % kSubBlock != 0);
  // Everything but the compressed data and its length bytes is a few
  // hundred bytes, so only the last addition can overflow.
  const size_t fixed = kControlExtensionBytes + kDescriptorBytes + table + 1 + sub_blocks + 1;
  if (data_size > std::numeric_limits<size_t>::max() - fixed) return WriteError::OutOfMemory;
  layout.total = fixed + data_size;
  return WriteError::None;
}

void put_image(uint8_t* p, const OutputImage& image, const ImageLayout& layout) noexcept {
  p = put_bytes(p, "\x21\xF9\x04", 3);
  const uint8_t control = static_cast<uint8_t>((image.disposal & 0x07) << 2 | (image.needs_user_input ? 0x02 : 0) |
                                               (image.transparent ? 0x01 : 0));
  p = put_u8(p, control);
  p = put_u16(p, image.delay);
  p = put_u8(p, image.transparent.value_or(0));
  p = put_u8(p, 0);

  p = put_u8(p, 0x2C);
  p = put_u16(p, image.left);
  p = put_u16(p, image.top);
  p = put_u16(p, image.width);
  p = put_u16(p, image.height);
  p = put_u8(p, image.palette ? static_cast<uint8_t>(0x80 | layout.size_field) : 0);
  if (image.palette) p = put_colour_table(p, *image.palette, layout.size_field);

  p = put_u8(p, layout.min_code_size);
  const std::span<const uint8_t> data = layout.data;
  for (size_t done = 0; done < data.size(); done += kSubBlock) {
    const size_t length = std::min(kSubBlock, data.size() - done);
    p = put_u8(p, static_cast<uint8_t>(length));
    p = put_bytes(p, data.data() + done, length);
  }
  put_u8(p, 0);
}

}  // namespace

WriteError Writer::write_image(const OutputImage& image) noexcept {
  ImageLayout layout;
  if (WriteError error = lay_out(image, global_palette_present_, lzw_, layout); error != WriteError::None) {
    return error;
  }
  if (!reserve_more(layout.total)) return WriteError::OutOfMemory;
  const size_t at = stream_.size();
  stream_.resize(at + layout.total);
  put_image(stream_.data() + at, image, layout);
  return WriteError::None;
}

WriteError Writer::encode_image(const OutputImage& image, bool global_palette_present,
                                std::vector<uint8_t>& blocks) noexcept {
  blocks.clear();
  LzwEncoder lzw;
  ImageLayout layout;
  if (WriteError error = lay_out(image, global_palette_present, lzw, layout); error != WriteError::None) {
    return error;
  }
  try {
    blocks.resize(layout.total);
  } catch (const std::bad_alloc&) {
    return WriteError::OutOfMemory;
  } catch (const std::length_error&) {
    return WriteError::OutOfMemory;
  }
  put_image(blocks.data(), image, layout);
  return WriteError::None;
}

WriteError Writer::append(std::span<const uint8_t> blocks) noexcept {
  if (!reserve_more(blocks.size())) return WriteError::OutOfMemory;
  stream_.insert(stream_.end(), blocks.begin(), blocks.end());
  return WriteError::None;
}

std::span<const uint8_t> Writer::trailer() noexcept {
  static constexpr uint8_t kTrailerBlock[1] = {kTrailer};
  return kTrailerBlock;
}

std::optional<std::vector<uint8_t>> Writer::snapshot() const noexcept {
  try {
    std::vector<uint8_t> bytes;
    bytes.reserve(stream_.size() + 1);
    bytes.assign(stream_.begin(), stream_.end());
    bytes.push_back(kTrailer);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace gifsmith::gif
