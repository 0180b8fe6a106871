// GIF stream layout, as this reader takes it. All numbers are little-endian.
//
// Header: six bytes, "GIF87a" or "GIF89a". The version changes nothing here;
// GIF89a blocks are read in a GIF87a stream too.
//
// Logical screen descriptor: seven bytes. Width (2), height (2), a packed
// byte, the background colour index (1) and the pixel aspect ratio (1,
// ignored). Bit 7 of the packed byte announces a global colour table right
// after the descriptor, of 2^(n+1) RGB triples where n is bits 0..2; the
// other bits are ignored.
//
// Then blocks, each starting with an introducer byte:
//   0x21  extension: a label byte, then data sub-blocks. A sub-block is a
//         length byte and that many bytes; a length of 0 ends the chain.
//   0x2C  image.
//   0x3B  trailer: the stream ends here.
// Any other introducer is refused, or, when unknown blocks are allowed, the
// byte after it is taken as the length of a first sub-block and the chain is
// read and dropped.
//
// Extensions by label:
//   0xF9  Graphic Control Extension: a first sub-block of exactly 4 bytes:
//         a packed byte (bit 0 transparency flag, bit 1 user-input flag,
//         bits 2..4 disposal method), the delay in hundredths of a second
//         (2) and the transparent colour index (1). Further sub-blocks are
//         dropped. It describes the next image.
//   0xFE  comment, 0x01 plain text, 0xFF application: collected and
//         dropped. The collected data is the first sub-block's length byte
//         followed by the contents of all sub-blocks, and may not grow past
//         the memory limit. An application extension whose collected data
//         is "\x0bNETSCAPE2.0" (bytes 0..11; byte 0 may be any length),
//         then 1, then a 16-bit count carries the loop count.
//   Others are refused.
//
// Image: the image descriptor, nine bytes: left, top, width, height (2 each)
// and a packed byte whose bit 7 announces a local colour table (laid out as
// the global one, size in bits 0..2) and bit 6 the interlaced row order.
// Then the local colour table, the LZW minimum code size (1 byte, 1..11
// taken) and the LZW data in sub-blocks up to a zero-length one.
#include "gif/reader.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace gifsmith::gif {

namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

inline uint16_t le16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline size_t color_table_bytes(uint8_t packed) noexcept {
  return size_t{3} << ((packed & 0x07) + 1);
}

}  // namespace

Reader::Reader(std::span<const uint8_t> input, const DecodeSettings& settings) noexcept
    : input_(input),
      memory_limit_(settings.memory_limit),
      check_frame_consistency_(settings.check_frame_consistency),
      check_end_code_(settings.check_lzw_end_code && !settings.skip_frame_decoding),
      allow_unknown_blocks_(settings.allow_unknown_blocks) {}

DecodeError Reader::fail(DecodeError error) noexcept {
  fault_ = error;
  return error;
}

DecodeResult<Screen> Reader::read_screen() noexcept {
  if (fault_) return *fault_;
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  if (size < 6) return fail(DecodeError::UnexpectedEof);
  if (std::memcmp(in, "GIF87a", 6) != 0 && std::memcmp(in, "GIF89a", 6) != 0) {
    return fail(DecodeError::MalformedHeader);
  }
  if (size - 6 < 7) return fail(DecodeError::UnexpectedEof);
  const uint8_t* lsd = in + 6;
  Screen screen;
  screen.width = le16(lsd);
  screen.height = le16(lsd + 2);
  const uint8_t packed = lsd[4];
  screen.background = lsd[5];
  size_t at = 13;
  if (packed & 0x80) {
    const size_t table = color_table_bytes(packed);
    if (size - at < table) return fail(DecodeError::UnexpectedEof);
    screen.global_palette.emplace(in + at, table);
    at += table;
  }
  pos_ = at;
  screen_width_ = screen.width;
  screen_height_ = screen.height;

  for (;;) {
    if (pos_ >= size) return fail(DecodeError::UnexpectedEof);
    if (in[pos_] != kExtensionIntroducer) break;
    DecodeStatus status = read_extension(&screen.loop_count);
    if (failed(status)) return error_of(status);
  }
  state_ = State::Blocks;
  return screen;
}

DecodeResult<std::optional<ImageStart>> Reader::next_image() noexcept {
  if (fault_) return *fault_;
  if (state_ == State::Ended) return std::optional<ImageStart>{};
  if (state_ == State::ImageData) {
    DecodeStatus status = finish_image_data();
    if (failed(status)) return error_of(status);
  }
  const uint8_t* in = input_.data();
  for (;;) {
    if (pos_ >= input_.size()) return fail(DecodeError::UnexpectedEof);
    DecodeStatus status;
    switch (in[pos_]) {
      case kImageSeparator:
        return read_image_descriptor();
      case kTrailer:
        ++pos_;
        state_ = State::Ended;
        return std::optional<ImageStart>{};
      case kExtensionIntroducer:
        status = read_extension(nullptr);
        break;
      default:
        if (!allow_unknown_blocks_) return fail(DecodeError::UnknownBlock);
        status = skip_unknown_block();
        break;
    }
    if (failed(status)) return error_of(status);
  }
}

// Reads the extension starting at pos_ and moves past it. `loop_count` is
// given while the stream is being opened; a NETSCAPE2.0 extension met later
// has no effect.
DecodeStatus Reader::read_extension(std::optional<uint16_t>* loop_count) noexcept {
  size_t at = pos_ + 1;
  if (at >= input_.size()) return fail(DecodeError::UnexpectedEof);
  const uint8_t label = input_[at++];
  switch (label) {
    case kControlLabel:
      return read_control_extension(at);
    case kPlainTextLabel:
    case kCommentLabel:
    case kApplicationLabel:
      break;
    default:
      return fail(DecodeError::UnknownBlock);
  }
  DecodeResult<Collected> collected = collect_sub_blocks(at);
  if (failed(collected)) return fail(error_of(collected));
  const Collected& data = std::get<Collected>(collected);
  if (label == kApplicationLabel && loop_count && data.size >= 15 &&
      std::memcmp(data.head + 1, "NETSCAPE2.0", 11) == 0 && data.head[12] == 1) {
    *loop_count = le16(data.head + 13);
  }
  pos_ = at;
  return Done{};
}

// `at` is just past the label.
DecodeStatus Reader::read_control_extension(size_t at) noexcept {
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  if (at >= size) return fail(DecodeError::UnexpectedEof);
  if (in[at] != 4) return fail(DecodeError::ControlExtensionLength);
  if (size - at - 1 < 4) return fail(DecodeError::UnexpectedEof);
  const uint8_t* body = in + at + 1;
  at += 5;
  for (;;) {
    if (at >= size) return fail(DecodeError::UnexpectedEof);
    const size_t length = in[at];
    if (length == 0) break;
    if (size - at - 1 < length) return fail(DecodeError::UnexpectedEof);
    at += 1 + length;
  }
  pos_ = at + 1;

  const uint8_t packed = body[0];
  const uint8_t disposal = (packed >> 2) & 0x07;
  pending_.dispose = disposal <= 3 ? disposal : 0;
  pending_.needs_user_input = (packed & 0x02) != 0;
  pending_.delay = le16(body + 1);
  if ((packed & 0x01) || pending_.transparent) pending_.transparent = body[3];
  pending_.stored_dispose = disposal;
  pending_.stored_transparent = (packed & 0x01) ? std::optional<uint8_t>(body[3]) : std::nullopt;
  return Done{};
}

// Reads a sub-block chain whose first length byte is at `at`, keeping its
// first 15 collected bytes, and leaves `at` past the closing sub-block.
DecodeResult<Reader::Collected> Reader::collect_sub_blocks(size_t& at) const noexcept {
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  Collected data;
  if (at >= size) return DecodeError::UnexpectedEof;
  size_t length = in[at++];
  if (memory_limit_ < 1) return DecodeError::MemoryLimit;
  data.head[0] = static_cast<uint8_t>(length);
  data.size = 1;
  while (length != 0) {
    if (memory_limit_ - data.size < length) return DecodeError::MemoryLimit;
    if (size - at < length) return DecodeError::UnexpectedEof;
    if (data.size < sizeof data.head) {
      const size_t keep = std::min<size_t>(length, sizeof data.head - data.size);
      std::memcpy(data.head + data.size, in + at, keep);
    }
    data.size += length;
    at += length;
    if (at >= size) return DecodeError::UnexpectedEof;
    length = in[at++];
  }
  return data;
}

DecodeStatus Reader::skip_unknown_block() noexcept {
  size_t at = pos_ + 1;
  DecodeResult<Collected> collected = collect_sub_blocks(at);
  if (failed(collected)) return fail(error_of(collected));
  pos_ = at;
  return Done{};
}

DecodeResult<std::optional<ImageStart>> Reader::read_image_descriptor() noexcept {
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  size_t at = pos_ + 1;
  if (size - at < 9) return fail(DecodeError::UnexpectedEof);
  const uint8_t* d = in + at;
  at += 9;
  const uint16_t left = le16(d), top = le16(d + 2), width = le16(d + 4), height = le16(d + 6);
  const uint8_t packed = d[8];
  if (check_frame_consistency_ &&
      (width > screen_width_ || left > screen_width_ - width || height > screen_height_ ||
       top > screen_height_ - height)) {
    return fail(DecodeError::FrameOutOfBounds);
  }
  std::optional<std::span<const uint8_t>> palette;
  if (packed & 0x80) {
    const size_t table = color_table_bytes(packed);
    if (size - at < table) return fail(DecodeError::UnexpectedEof);
    palette.emplace(in + at, table);
    at += table;
  }
  if (at >= size) return fail(DecodeError::UnexpectedEof);
  const uint8_t min_code_size = in[at++];
  if (min_code_size == 0 || min_code_size > 11) return fail(DecodeError::InvalidMinCodeSize);

  ImageStart image;
  image.info = std::move(pending_);
  pending_ = FrameInfo{};
  image.info.left = left;
  image.info.top = top;
  image.info.width = width;
  image.info.height = height;
  image.info.interlaced = (packed & 0x40) != 0;
  image.info.palette = palette;
  image.min_code_size = min_code_size;
  pos_ = at;
  state_ = State::ImageData;
  end_code_met_ = false;
  return std::optional<ImageStart>{std::move(image)};
}

DecodeResult<ImageData> Reader::locate_image_data() noexcept {
  if (fault_) return *fault_;
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  ImageData data;
  size_t at = pos_;
  while (at < size && in[at] != 0) {
    const size_t available = std::min<size_t>(in[at], size - at - 1);
    data.data_bytes += available;
    at += 1 + available;
  }
  data.sub_blocks = input_.subspan(pos_, at - pos_);
  data.closed = at < size;
  pos_ = at;
  return data;
}

DecodeStatus Reader::finish_image_data() noexcept {
  if (fault_) return *fault_;
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  for (;;) {
    if (pos_ >= size) return fail(DecodeError::UnexpectedEof);
    const size_t length = in[pos_];
    if (length == 0) break;
    if (size - pos_ - 1 < length) return fail(DecodeError::UnexpectedEof);
    pos_ += 1 + length;
  }
  if (check_end_code_ && !end_code_met_) return fail(DecodeError::NoEndCode);
  ++pos_;
  state_ = State::Blocks;
  return Done{};
}

DecodeResult<std::vector<uint8_t>> Reader::raw_image_data(uint8_t min_code_size) noexcept {
  if (fault_) return *fault_;
  const size_t size = input_.size();
  const uint8_t* in = input_.data();
  if (memory_limit_ < 1) return fail(DecodeError::MemoryLimit);
  uint64_t total = 1;
  size_t at = pos_;
  for (;;) {
    if (at >= size) return fail(DecodeError::UnexpectedEof);
    const size_t length = in[at];
    if (length == 0) break;
    if (memory_limit_ - total < length) return fail(DecodeError::MemoryLimit);
    if (size - at - 1 < length) return fail(DecodeError::UnexpectedEof);
    total += length;
    at += 1 + length;
  }
  std::vector<uint8_t> raw;
  try {
    raw.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return fail(DecodeError::OutOfMemory);
  }
  raw[0] = min_code_size;
  uint8_t* out = raw.data() + 1;
  while (pos_ < at) {
    const size_t length = in[pos_];
    std::memcpy(out, in + pos_ + 1, length);
    out += length;
    pos_ += 1 + length;
  }
  ++pos_;
  state_ = State::Blocks;
  return raw;
}

}  // namespace gifsmith::gif
