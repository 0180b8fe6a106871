// Fuzzes the path of Animation: random files are opened under small memory
// limits and read image by image through composite_next(), while a decoder
// with RGBA output and a pixel-by-pixel compositor read the same file
// alongside. Checked:
//   - the canvas is refused exactly when canvas and save area pass the
//     limit, and opening fails as the decoder's opening does;
//   - every read fails where the RGBA decoder fails, with its error, and a
//     failed read leaves the canvas untouched;
//   - after each image the canvas equals the plain compositor's, which
//     keeps a whole copy of the canvas for "restore previous";
//   - every canvas pixel is either (0, 0, 0, 0) or opaque.
//
// The first input byte picks the settings; the rest is the GIF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "gif/compositor.hpp"
#include "gif/decoder.hpp"
#include "decode_faults.hpp"

namespace {

using namespace gifsmith::gif;
using fuzzing::check;
using fuzzing::repeats;

// The canvas drawn the plain way.
struct Plain {
  CanvasSize size;
  std::vector<uint8_t> canvas, before_previous;
  std::optional<FrameInfo> previous;

  void draw(const FrameInfo& info, const std::vector<uint8_t>& indices, std::span<const uint8_t> palette) {
    auto each = [&](const FrameInfo& at, auto&& pixel) {
      for (uint32_t y = 0; y < at.height; ++y) {
        for (uint32_t x = 0; x < at.width; ++x) {
          const uint32_t cx = uint32_t{at.left} + x, cy = uint32_t{at.top} + y;
          if (cx < size.width && cy < size.height) pixel(x, y, &canvas[(size_t{cy} * size.width + cx) * 4]);
        }
      }
    };
    if (previous) {
      const uint8_t code = previous->stored_dispose;
      if (code == 2) each(*previous, [](uint32_t, uint32_t, uint8_t* p) { std::memset(p, 0, 4); });
      if (code == 3 || code == 4) {
        each(*previous, [&](uint32_t, uint32_t, uint8_t* p) {
          std::memcpy(p, &before_previous[static_cast<size_t>(p - canvas.data())], 4);
        });
      }
    }
    before_previous = canvas;
    each(info, [&](uint32_t x, uint32_t y, uint8_t* p) {
      const uint8_t index = indices[size_t{y} * info.width + x];
      if (info.stored_transparent == index) return;
      const bool known = 3 * size_t{index} + 3 <= palette.size();
      p[0] = known ? palette[3 * index] : 0;
      p[1] = known ? palette[3 * index + 1] : 0;
      p[2] = known ? palette[3 * index + 2] : 0;
      p[3] = 255;
    });
    previous = info;
    previous->palette.reset();
  }
};

bool same(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

std::unique_ptr<Decoder> open(std::span<const uint8_t> gif, const DecodeSettings& settings,
                              std::optional<DecodeError>& error) {
  auto opened = Decoder::open_in_place(gif, settings);
  if (failed(opened)) {
    error = error_of(opened);
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Decoder>>(opened));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> gif(data + 1, size - 1);
  static constexpr uint64_t kLimits[4] = {uint64_t{1} << 20, uint64_t{1} << 16, 300, 1};

  DecodeSettings options;
  options.memory_limit = kLimits[flags >> 6];
  options.check_frame_consistency = (flags & 0x02) != 0;
  options.skip_frame_decoding = (flags & 0x04) != 0;  // must make no difference
  options.check_lzw_end_code = (flags & 0x08) != 0;
  options.allow_unknown_blocks = (flags & 0x10) != 0;
  options.rgba_output = (flags & 0x20) != 0;  // nor this
  const DecodeSettings settings = animation_settings(options);
  check(!settings.rgba_output && !settings.skip_frame_decoding && settings.rgba_checks);

  DecodeSettings rgba_settings = settings;
  rgba_settings.rgba_checks = false;
  rgba_settings.rgba_output = true;
  std::optional<DecodeError> rgba_error, error, plain_error;
  auto rgba = open(gif, rgba_settings, rgba_error);

  auto canvas_or = animation_canvas(gif, settings);
  if (failed(canvas_or)) {
    check(rgba_error == error_of(canvas_or));
    return 0;
  }
  const CanvasSize canvas_size = std::get<CanvasSize>(canvas_or);
  check(canvas_size.width <= kMaxCanvasSide && canvas_size.height <= kMaxCanvasSide);
  if (compositor_bytes(canvas_size) > settings.memory_limit) return 0;  // refused before anything is made
  auto decoder = open(gif, settings, error);
  auto plain_decoder = open(gif, settings, plain_error);
  check(error == rgba_error && error == plain_error);
  if (!decoder) return 0;

  const size_t bytes = static_cast<size_t>(canvas_bytes(canvas_size));
  std::vector<uint8_t> canvas(bytes, 0x5A), saved(bytes, 0xA5);
  Compositor compositor(canvas_size, canvas, saved);
  Plain plain{canvas_size, std::vector<uint8_t>(bytes, 0), {}, std::nullopt};

  // Every successful read moves past at least one image descriptor, so the
  // input size bounds the number of reads; the plain compositor is slow, so
  // it stops after a bounded amount of work.
  uint64_t work = 0;
  for (size_t call = 0; call <= size; ++call) {
    const std::vector<uint8_t> before(compositor.canvas().begin(), compositor.canvas().end());
    auto read = composite_next(*decoder, compositor);
    auto expected = rgba->read_next_frame();
    auto reference = plain_decoder->read_next_frame();
    check(failed(read) == failed(expected) && failed(read) == failed(reference));
    if (failed(read)) {
      check(error_of(read) == error_of(expected) || error_of(read) == DecodeError::OutOfMemory ||
            error_of(expected) == DecodeError::OutOfMemory);
      check(same(before.data(), compositor.canvas().data(), before.size()));
      if (error_of(read) != error_of(expected)) return 0;
      if (repeats(error_of(read))) {
        auto again = composite_next(*decoder, compositor);
        check(failed(again) && error_of(again) == error_of(read));
        check(same(before.data(), compositor.canvas().data(), before.size()));
        return 0;
      }
      continue;
    }
    const auto& info = std::get<std::optional<FrameInfo>>(read);
    const auto& frame = std::get<std::optional<DecodedFrame>>(reference);
    check(info.has_value() == frame.has_value());
    check(info.has_value() == std::get<std::optional<DecodedFrame>>(expected).has_value());
    if (!info) {
      check(!failed(composite_next(*decoder, compositor)));
      return 0;
    }
    check(info->delay == frame->info.delay && info->dispose == frame->info.dispose);
    work += bytes + uint64_t{frame->info.width} * frame->info.height;
    if (work > (uint64_t{1} << 24)) return 0;
    auto palette = plain_decoder->palette();
    check(!failed(palette));
    plain.draw(frame->info, frame->pixels, std::get<std::span<const uint8_t>>(palette));
    check(same(plain.canvas.data(), compositor.canvas().data(), bytes));
    for (size_t i = 0; i < bytes; i += 4) {
      const uint8_t* p = compositor.canvas().data() + i;
      check(p[3] == 255 || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0));
    }
  }
  std::abort();  // more frames than the input can hold
}
