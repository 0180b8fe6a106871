// Fuzzes the writer and the decoder against each other: a GIF written from
// random screens, palettes, frames and indices must decode to exactly what
// was written.
//
// The input is read as a recipe: screen size, a global palette or none, a
// loop count or none, then frames, each with its placement, timing,
// disposal, transparency, an optional local palette, an index range and
// run-length coded indices. Every frame is checked:
//   - palette indices (one byte per pixel) come back exactly;
//   - RGBA output is those indices looked up in the frame's palette;
//   - placement, delay, disposal, user-input flag and transparency match,
//     and a local palette comes back padded to its table size with black;
//   - the LZW end-code check passes (the writer always ends with one);
//   - a frame of no pixels fails with the empty-frame message and the next
//     frame is read all the same (the end-code check is then left off, as
//     that frame's data is passed over undecoded);
// and the stream ends at its trailer.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "gif/decoder.hpp"
#include "gif/writer.hpp"

namespace {

using namespace gifsmith::gif;
using Bytes = std::vector<uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

struct WrittenFrame {
  OutputImage image;
  std::optional<Bytes> palette;
  Bytes indices;
};

Bytes take_palette(FuzzedDataProvider& in, size_t max_colours) {
  const size_t colours = in.ConsumeIntegralInRange<size_t>(1, max_colours);
  // Sometimes one or two bytes of an incomplete triple, which is ignored.
  const size_t extra = in.ConsumeIntegralInRange<size_t>(0, 2);
  Bytes palette = in.ConsumeBytes<uint8_t>(colours * 3 + extra);
  palette.resize(colours * 3 + extra, 0x5A);
  return palette;
}

// Indices below 2^bits, as runs of a value: short runs give incompressible
// data, long runs fill the code table and force Clear codes.
Bytes take_indices(FuzzedDataProvider& in, size_t count, unsigned bits) {
  Bytes indices;
  indices.reserve(count);
  const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
  uint8_t value = 0;
  while (indices.size() < count) {
    if (in.remaining_bytes() == 0) {  // out of recipe: a cheap pattern
      indices.push_back(static_cast<uint8_t>((value++ * 37) & mask));
      continue;
    }
    value = in.ConsumeIntegral<uint8_t>() & mask;
    size_t run = in.ConsumeIntegralInRange<size_t>(1, 300);
    run = std::min(run, count - indices.size());
    indices.insert(indices.end(), run, value);
  }
  return indices;
}

size_t table_bytes_for(size_t palette_bytes) {
  size_t entries = 2;
  while (entries < palette_bytes / 3) entries *= 2;
  return entries * 3;
}

bool same_placement(const FrameInfo& info, const OutputImage& image) {
  return info.left == image.left && info.top == image.top && info.width == image.width &&
         info.height == image.height && info.delay == image.delay && info.dispose == image.disposal &&
         info.needs_user_input == image.needs_user_input && info.transparent == image.transparent;
}

void check_palette(const FrameInfo& info, const WrittenFrame& frame) {
  check(info.palette.has_value() == frame.palette.has_value());
  if (!frame.palette) return;
  const Bytes& written = *frame.palette;
  const size_t whole = written.size() / 3 * 3;
  check(info.palette->size() == table_bytes_for(written.size()));
  check(std::memcmp(info.palette->data(), written.data(), whole) == 0);
  for (size_t i = whole; i < info.palette->size(); ++i) check((*info.palette)[i] == 0);
}

void check_rgba(const Bytes& rgba, const Bytes& indices, std::span<const uint8_t> palette,
                std::optional<uint8_t> transparent) {
  check(rgba.size() == indices.size() * 4);
  for (size_t i = 0; i < indices.size(); ++i) {
    const size_t index = indices[i];
    const uint8_t* p = &rgba[4 * i];
    if (3 * index + 3 <= palette.size()) {
      check(std::memcmp(p, &palette[3 * index], 3) == 0);
      check(p[3] == (transparent == index ? 0 : 255));
    } else {
      check(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0);
    }
  }
}

std::unique_ptr<Decoder> open(const Bytes& gif, const DecodeSettings& settings) {
  auto opened = Decoder::open(gif, settings);
  check(!failed(opened));
  return std::move(std::get<std::unique_ptr<Decoder>>(opened));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint16_t screen_width = in.ConsumeIntegral<uint16_t>();
  const uint16_t screen_height = in.ConsumeIntegral<uint16_t>();
  Bytes global;
  if (in.ConsumeBool()) global = take_palette(in, 256);
  std::optional<uint16_t> loop_count;
  if (in.ConsumeBool()) loop_count = in.ConsumeIntegral<uint16_t>();

  Writer writer;
  check(writer.start(screen_width, screen_height, global) == WriteError::None);
  if (loop_count) check(writer.write_loop_extension(*loop_count) == WriteError::None);

  std::vector<WrittenFrame> frames;
  const size_t frame_count = in.ConsumeIntegralInRange<size_t>(1, 6);
  for (size_t n = 0; n < frame_count; ++n) {
    WrittenFrame frame;
    OutputImage& image = frame.image;
    image.left = in.ConsumeIntegral<uint16_t>();
    image.top = in.ConsumeIntegral<uint16_t>();
    // At most 16 Ki pixels a frame (enough for long code streams and full
    // code tables), 0 in either direction now and then.
    image.width = in.ConsumeIntegralInRange<uint16_t>(0, 512);
    image.height = in.ConsumeIntegralInRange<uint16_t>(
        0, static_cast<uint16_t>(std::min<unsigned>(512, 16384 / std::max<unsigned>(image.width, 1))));
    image.delay = in.ConsumeIntegral<uint16_t>();
    image.disposal = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    image.needs_user_input = in.ConsumeBool();
    if (in.ConsumeBool()) image.transparent = in.ConsumeIntegral<uint8_t>();
    if (!writer.global_palette_present() || in.ConsumeBool()) frame.palette = take_palette(in, 256);
    const unsigned bits = in.ConsumeIntegralInRange<unsigned>(1, 8);
    frame.indices = take_indices(in, size_t{image.width} * image.height, bits);
    if (frame.palette) image.palette = std::span<const uint8_t>(*frame.palette);
    image.indices = frame.indices;
    check(writer.write_image(image) == WriteError::None);
    frames.push_back(std::move(frame));
  }
  const std::optional<Bytes> gif = writer.snapshot();
  check(gif.has_value());

  // An empty frame's data is passed over undecoded, so its end code is
  // never seen: the end-code check only holds without empty frames.
  bool any_empty = false;
  for (const WrittenFrame& frame : frames) any_empty |= frame.indices.empty();
  DecodeSettings indexed_settings;
  indexed_settings.check_lzw_end_code = !any_empty;
  DecodeSettings rgba_settings = indexed_settings;
  rgba_settings.rgba_output = true;
  auto indexed = open(*gif, indexed_settings);
  auto rgba = open(*gif, rgba_settings);
  check(indexed->width() == screen_width && indexed->height() == screen_height);
  if (global.size() >= 3) {
    check(indexed->global_palette().has_value());
    check(std::memcmp(indexed->global_palette()->data(), global.data(), global.size() / 3 * 3) == 0);
  }
  const int16_t loops = !loop_count ? 0 : *loop_count == 0 ? -1 : static_cast<int16_t>(*loop_count);
  check(indexed->loops() == loops);

  for (const WrittenFrame& frame : frames) {
    auto a = indexed->read_next_frame();
    auto b = rgba->read_next_frame();
    if (frame.indices.empty()) {  // a frame with no pixels cannot be read
      check(failed(a) && error_of(a) == DecodeError::ImageTruncated);
      check(failed(b) && error_of(b) == DecodeError::OddSizedBuffer);
      continue;
    }
    check(!failed(a) && !failed(b));
    const auto& fa = std::get<std::optional<DecodedFrame>>(a);
    const auto& fb = std::get<std::optional<DecodedFrame>>(b);
    check(fa.has_value() && fb.has_value());
    check(same_placement(fa->info, frame.image) && same_placement(fb->info, frame.image));
    check_palette(fa->info, frame);
    check(fa->pixels == frame.indices);
    auto table = rgba->palette();
    check(!failed(table));
    check_rgba(fb->pixels, frame.indices, std::get<std::span<const uint8_t>>(table), frame.image.transparent);
  }
  for (Decoder* d : {indexed.get(), rgba.get()}) {
    auto end = d->read_next_frame();
    check(!failed(end) && !std::get<std::optional<DecodedFrame>>(end).has_value());
  }
  return 0;
}
