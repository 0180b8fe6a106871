#include "gif/decoder.hpp"
#include "gif/expand.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace gifsmith::gif {

const char* message(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::MalformedHeader: return "malformed GIF header";
    case DecodeError::UnexpectedEof: return "unexpected end of file";
    case DecodeError::UnknownBlock: return "unknown block type encountered";
    case DecodeError::ControlExtensionLength: return "control extension has wrong length";
    case DecodeError::MemoryLimit: return "memory limit reached";
    case DecodeError::FrameOutOfBounds: return "frame descriptor is out-of-bounds";
    case DecodeError::InvalidMinCodeSize: return "invalid minimal code size";
    case DecodeError::NoColorTable: return "no color table available for current frame";
    case DecodeError::InvalidLzwCode: return "invalid code in LZW stream";
    case DecodeError::NoEndCode: return "no end code in lzw stream";
    case DecodeError::ImageTooLarge: return "image is too large";
    case DecodeError::ImageTruncated: return "image truncated";
    case DecodeError::OddSizedBuffer: return "odd-sized buffer";
    case DecodeError::OutOfMemory: return "out of memory";
  }
  return "unknown decoder error";
}

namespace {

// GIF89a interlaced order: every 8th row from row 0, every 8th from row 4,
// every 4th from row 2, every 2nd from row 1.
struct InterlacePass {
  uint8_t first_row;
  uint8_t step;
};
constexpr InterlacePass kInterlacePasses[4] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// Pixels decoded and expanded to RGBA at a time, rounded to whole rows.
constexpr size_t kExpandBlockPixels = 4096;

// Turns one row of indices into RGBA in place. The indices sit in the last
// quarter of the row's RGBA bytes; pixel x is written to bytes 4x..4x+3,
// which never reach an index not yet read (4x + 3 < 3w + x + 1 for x < w).
// expand_indices() keeps to that bound block by block.
void expand_row(uint8_t* row, size_t width, const uint32_t* lut) noexcept {
  expand_indices(row, row + 3 * width, width, lut);
}

// What decoding one frame works on: the LZW code table and the colour
// lookup, some 37 KB. They live only within one read_next_frame() call, so
// they belong to the thread instead of to each decoder (a dropped decoder
// would keep them until its finaliser runs). Each call sets up all it uses,
// so one thread may interleave any number of decoders.
struct FrameScratch {
  LzwDecoder lzw;
  uint32_t color_lut[256];
};

FrameScratch& thread_frame_scratch() noexcept {
  thread_local FrameScratch scratch;
  return scratch;
}

}  // namespace

Decoder::Decoder(std::vector<uint8_t> owned_input, std::span<const uint8_t> input,
                 const DecodeSettings& settings) noexcept
    : owned_input_(std::move(owned_input)),
      input_(owned_input_.empty() ? input : std::span<const uint8_t>(owned_input_)),
      settings_(settings),
      reader_(input_, settings_) {}

DecodeResult<std::unique_ptr<Decoder>> Decoder::open(std::span<const uint8_t> bytes,
                                                     const DecodeSettings& settings) noexcept {
  try {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    return start(std::unique_ptr<Decoder>(new Decoder(std::move(copy), {}, settings)));
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

DecodeResult<std::unique_ptr<Decoder>> Decoder::open_in_place(
    std::span<const uint8_t> bytes, const DecodeSettings& settings) noexcept {
  try {
    return start(std::unique_ptr<Decoder>(new Decoder({}, bytes, settings)));
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

DecodeResult<std::unique_ptr<Decoder>> Decoder::start(std::unique_ptr<Decoder> decoder) noexcept {
  try {
    DecodeResult<Screen> screen = decoder->reader_.read_screen();
    if (failed(screen)) return error_of(screen);
    decoder->screen_ = std::move(std::get<Screen>(screen));
    const Screen& s = decoder->screen_;
    if (!s.global_palette || s.background < s.global_palette->size() / 3) {
      decoder->bg_color_ = s.background;
    }
    return decoder;
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

int16_t Decoder::loops() const noexcept {
  if (!screen_.loop_count) return 0;
  if (*screen_.loop_count == 0) return -1;
  return static_cast<int16_t>(*screen_.loop_count);
}

uint32_t Decoder::buffer_size() const noexcept {
  return static_cast<uint32_t>(uint64_t{current_.width} * current_.height * bytes_per_pixel());
}

uint32_t Decoder::line_length() const noexcept {
  return static_cast<uint32_t>(current_.width) * bytes_per_pixel();
}

DecodeResult<std::span<const uint8_t>> Decoder::palette() const noexcept {
  if (current_.palette) return *current_.palette;
  if (screen_.global_palette) return *screen_.global_palette;
  return DecodeError::NoColorTable;
}

// Moves to the next image and makes it the current frame; false at the
// trailer.
DecodeResult<bool> Decoder::advance() noexcept {
  DecodeResult<std::optional<ImageStart>> next = reader_.next_image();
  if (failed(next)) return error_of(next);
  std::optional<ImageStart>& image = std::get<std::optional<ImageStart>>(next);
  if (!image) return false;
  current_ = std::move(image->info);
  min_code_size_ = image->min_code_size;
  if (!current_.palette && !screen_.global_palette) return DecodeError::NoColorTable;
  return true;
}

DecodeResult<std::optional<DecodedFrame>> Decoder::next_frame_info() noexcept {
  try {
    DecodeResult<bool> advanced = advance();
    if (failed(advanced)) return error_of(advanced);
    if (!std::get<bool>(advanced)) return std::optional<DecodedFrame>{};
    return std::optional<DecodedFrame>{DecodedFrame{current_, {}}};
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

void Decoder::build_color_lut(std::span<const uint8_t> palette, uint32_t* color_lut) const noexcept {
  // Entries past the palette's last whole colour are transparent black;
  // the transparent index, when it has a colour, keeps it with alpha 0.
  const size_t colours = std::min<size_t>(256, palette.size() / 3);
  auto* out = reinterpret_cast<uint8_t*>(color_lut);
  const uint8_t* in = palette.data();
  size_t i = 0;
  // Four bytes read per colour, the fourth overwritten by the alpha, while
  // a fourth byte lies inside the palette.
  for (; i + 1 < colours; ++i) {
    std::memcpy(out + 4 * i, in + 3 * i, 4);
    out[4 * i + 3] = 255;
  }
  for (; i < colours; ++i) {
    const uint8_t rgba[4] = {in[3 * i], in[3 * i + 1], in[3 * i + 2], 255};
    std::memcpy(out + 4 * i, rgba, 4);
  }
  if (colours < 256) std::memset(out + 4 * colours, 0, 4 * (256 - colours));
  if (current_.transparent && *current_.transparent < colours) out[4 * *current_.transparent + 3] = 0;
}

// Fills `pixels` (width * height * bytes per pixel, already sized) from the
// started LZW decoder: rows in stream order, each written at its display
// row. The frame has a local or a global palette (advance() saw to that).
LzwDecoder::Status Decoder::decode_pixels(LzwDecoder& lzw, uint32_t* color_lut,
                                          uint8_t* pixels) noexcept {
  const size_t width = current_.width;
  const size_t height = current_.height;
  const bool rgba = settings_.rgba_output;
  if (!rgba && !current_.interlaced) return lzw.decode(pixels, width * height);

  if (rgba) build_color_lut(current_.palette ? *current_.palette : *screen_.global_palette, color_lut);
  auto decode_row = [&](size_t y) noexcept {
    if (!rgba) return lzw.decode(pixels + y * width, width);
    uint8_t* row = pixels + y * width * 4;
    LzwDecoder::Status status = lzw.decode(row + 3 * width, width);
    if (status == LzwDecoder::Status::Full) expand_row(row, width, color_lut);
    return status;
  };
  if (current_.interlaced) {
    for (const InterlacePass& pass : kInterlacePasses) {
      for (size_t y = pass.first_row; y < height; y += pass.step) {
        LzwDecoder::Status status = decode_row(y);
        if (status != LzwDecoder::Status::Full) return status;
      }
    }
    return LzwDecoder::Status::Full;
  }
  // Rows in display order lie back to back, so a block of them is expanded
  // in place like one long row: its indices go to the last quarter of its
  // RGBA bytes. Blocks of some thousand pixels stay in the first-level
  // cache and spare small frames one LZW call and one expansion per row.
  const size_t rows_per_block = std::max<size_t>(1, kExpandBlockPixels / width);
  for (size_t y = 0; y < height; y += rows_per_block) {
    const size_t count = std::min(rows_per_block, height - y) * width;
    uint8_t* block = pixels + y * width * 4;
    LzwDecoder::Status status = lzw.decode(block + 3 * count, count);
    if (status != LzwDecoder::Status::Full) return status;
    expand_indices(block, block + 3 * count, count, color_lut);
  }
  return LzwDecoder::Status::Full;
}

namespace {

// Pixels in a vector of the decoded frame, for native callers.
class VectorAllocator final : public PixelAllocator {
 public:
  explicit VectorAllocator(std::vector<uint8_t>& out) noexcept : out_(out) {}
  uint8_t* allocate(size_t size) noexcept override {
    try {
      out_.resize(size);
      return out_.data();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

DecodeResult<std::optional<DecodedFrame>> Decoder::read_next_frame() noexcept {
  std::vector<uint8_t> pixels;
  VectorAllocator allocator(pixels);
  DecodeResult<std::optional<FrameInfo>> read = read_next_frame(allocator);
  if (failed(read)) return error_of(read);
  auto& info = std::get<std::optional<FrameInfo>>(read);
  if (!info) return std::optional<DecodedFrame>{};
  try {
    return std::optional<DecodedFrame>{DecodedFrame{std::move(*info), std::move(pixels)}};
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

DecodeResult<std::optional<FrameInfo>> Decoder::read_next_frame(PixelAllocator& allocator) noexcept {
  try {
    DecodeResult<bool> advanced = advance();
    if (failed(advanced)) return error_of(advanced);
    if (!std::get<bool>(advanced)) return std::optional<FrameInfo>{};

    if (settings_.skip_frame_decoding) {
      DecodeResult<std::vector<uint8_t>> raw = reader_.raw_image_data(min_code_size_);
      if (failed(raw)) return error_of(raw);
      const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(raw);
      if (!bytes.empty()) {
        uint8_t* out = allocator.allocate(bytes.size());
        if (out == nullptr) return DecodeError::OutOfMemory;
        std::memcpy(out, bytes.data(), bytes.size());
      }
      return std::optional<FrameInfo>{current_};
    }

    // w * h * 4 < 2^34: no overflow in 64 bits.
    const uint64_t pixel_count = uint64_t{current_.width} * current_.height;
    const uint64_t size = pixel_count * bytes_per_pixel();
    const bool rgba_checks = settings_.rgba_output || settings_.rgba_checks;
    if (pixel_count * (rgba_checks ? 4 : 1) > settings_.memory_limit) return DecodeError::ImageTooLarge;
    if (size > SIZE_MAX) return DecodeError::OutOfMemory;
    if (current_.width == 0 || (!current_.interlaced && current_.height == 0)) {
      return rgba_checks ? DecodeError::OddSizedBuffer : DecodeError::ImageTruncated;
    }
    if (pixel_count == 0) {  // interlaced with height 0: no row to read
      current_.interlaced = false;
      return std::optional<FrameInfo>{current_};
    }

    DecodeResult<ImageData> located = reader_.locate_image_data();
    if (failed(located)) return error_of(located);
    const ImageData data = std::get<ImageData>(located);
    // The data cannot fill the frame: learn how it ends without allocating.
    const bool cannot_fill = LzwDecoder::max_output(data.data_bytes, min_code_size_) < pixel_count;
    // The pixels are had before the thread's tables are touched, so nothing
    // the allocator does can come between their set-up and their use.
    uint8_t* pixels = nullptr;
    if (!cannot_fill) {
      pixels = allocator.allocate(static_cast<size_t>(size));
      if (pixels == nullptr) return DecodeError::OutOfMemory;
    }
    FrameScratch& scratch = thread_frame_scratch();
    LzwDecoder& lzw = scratch.lzw;
    lzw.start(data.sub_blocks, min_code_size_);
    const LzwDecoder::Status status =
        cannot_fill ? lzw.discard(pixel_count) : decode_pixels(lzw, scratch.color_lut, pixels);
    switch (status) {
      case LzwDecoder::Status::Full:
        lzw.look_for_end_code();
        reader_.set_end_code_met(lzw.end_code_met());
        current_.interlaced = false;
        return std::optional<FrameInfo>{current_};
      case LzwDecoder::Status::InvalidCode:
        return DecodeError::InvalidLzwCode;
      case LzwDecoder::Status::EndOfData:
        break;
    }
    reader_.set_end_code_met(lzw.end_code_met());
    DecodeStatus closed = reader_.finish_image_data();
    if (failed(closed)) return error_of(closed);
    return DecodeError::ImageTruncated;
  } catch (const std::bad_alloc&) {
    return DecodeError::OutOfMemory;
  }
}

}  // namespace gifsmith::gif
