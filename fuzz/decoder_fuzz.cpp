// Fuzzes the GIF decoder. The first input byte picks the settings; the rest
// is the GIF. Every frame is read with both output forms side by side, and
// the invariants of the results are checked:
//   - a decoded frame holds width * height * bytes-per-pixel bytes (raw data
//     in skip mode stays within the memory limit and starts with the LZW
//     minimum code size), nextFrameInfo frames hold none;
//   - the RGBA frame is exactly the indexed frame looked up in its palette;
//   - both decoders fail alike, and a fault that must repeat does repeat;
//   - after the end of the stream every call returns the end again.
//
// Build with the whole core instrumented:
//   CXX=clang++ cmake -S . -B build-fuzz -DGIFSMITH_FUZZ=ON \
//     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gif/decoder.hpp"
#include "decode_faults.hpp"

namespace {

using namespace gifsmith::gif;
using fuzzing::check;
using fuzzing::repeats;

using FrameResult = DecodeResult<std::optional<DecodedFrame>>;

bool opening_error(DecodeError error) {
  switch (error) {
    case DecodeError::MalformedHeader:
    case DecodeError::UnexpectedEof:
    case DecodeError::UnknownBlock:
    case DecodeError::ControlExtensionLength:
    case DecodeError::MemoryLimit:
    case DecodeError::OutOfMemory:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Decoder> open(std::span<const uint8_t> gif, const DecodeSettings& settings,
                              std::optional<DecodeError>& error) {
  auto opened = Decoder::open(gif, settings);
  if (failed(opened)) {
    error = error_of(opened);
    check(opening_error(*error));
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Decoder>>(opened));
}

void check_screen(const Decoder& d) {
  check(d.buffer_size() == 0 && d.line_length() == 0);
  if (const auto& global = d.global_palette()) {
    check(global->size() >= 6 && global->size() <= 768 && global->size() % 3 == 0);
    if (d.bg_color()) check(*d.bg_color() < global->size() / 3);
  }
}

void check_frame(const Decoder& d, const DecodedFrame& f, bool decoded) {
  const DecodeSettings& s = d.settings();
  const uint64_t bpp = s.rgba_output ? 4 : 1;
  const uint64_t size = uint64_t{f.info.width} * f.info.height * bpp;
  check(d.buffer_size() == static_cast<uint32_t>(size));
  check(d.line_length() == f.info.width * bpp);
  check(f.info.dispose <= 3);
  if (f.info.palette) check(f.info.palette->size() >= 6 && f.info.palette->size() <= 768);
  check(!failed(d.palette()));
  if (!decoded) {
    check(f.pixels.empty());
  } else if (s.skip_frame_decoding) {
    check(!f.pixels.empty() && f.pixels.size() <= s.memory_limit);
    check(f.pixels[0] >= 1 && f.pixels[0] <= 11);
  } else {
    check(f.pixels.size() == size && size <= s.memory_limit);
    check(!f.info.interlaced);
  }
}

// The RGBA frame must be the indexed frame expanded through its palette.
void check_expansion(const Decoder& rgba, const DecodedFrame& indexed, const DecodedFrame& expanded) {
  check(expanded.pixels.size() == indexed.pixels.size() * 4);
  auto table = rgba.palette();
  check(!failed(table));
  const auto palette = std::get<std::span<const uint8_t>>(table);
  for (size_t i = 0; i < indexed.pixels.size(); ++i) {
    const uint8_t index = indexed.pixels[i];
    const uint8_t* p = &expanded.pixels[4 * i];
    if (3 * size_t{index} + 3 <= palette.size()) {
      check(std::memcmp(p, &palette[3 * index], 3) == 0);
      check(p[3] == (indexed.info.transparent == index ? 0 : 255));
    } else {
      check(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0);
    }
  }
}

// Tables are views into each decoder's own input: compared by content.
bool same_table(const std::optional<std::span<const uint8_t>>& a, const std::optional<std::span<const uint8_t>>& b) {
  if (!a || !b) return !a && !b;
  return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin());
}

bool same_info(const FrameInfo& a, const FrameInfo& b) {
  return a.delay == b.delay && a.dispose == b.dispose && a.transparent == b.transparent &&
         a.needs_user_input == b.needs_user_input && a.top == b.top && a.left == b.left &&
         a.width == b.width && a.height == b.height && a.interlaced == b.interlaced &&
         same_table(a.palette, b.palette);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> gif(data + 1, size - 1);
  static constexpr uint64_t kLimits[4] = {uint64_t{1} << 20, uint64_t{1} << 16, 300, 1};

  DecodeSettings settings;
  settings.memory_limit = kLimits[flags >> 6];
  settings.check_frame_consistency = (flags & 0x02) != 0;
  settings.skip_frame_decoding = (flags & 0x04) != 0;
  settings.check_lzw_end_code = (flags & 0x08) != 0;
  settings.allow_unknown_blocks = (flags & 0x10) != 0;
  const bool mix_methods = (flags & 0x20) != 0;  // alternate nextFrameInfo and readNextFrame
  const bool rgba_first = (flags & 0x01) != 0;

  DecodeSettings rgba_settings = settings;
  rgba_settings.rgba_output = true;
  std::optional<DecodeError> indexed_error, rgba_error;
  auto indexed = open(gif, settings, indexed_error);
  auto rgba = open(gif, rgba_settings, rgba_error);
  check(indexed_error == rgba_error);
  if (!indexed) return 0;
  check_screen(*indexed);
  check(indexed->width() == rgba->width() && indexed->loops() == rgba->loops());

  // Every successful call moves past at least one image descriptor, so the
  // input size bounds the number of calls.
  for (size_t call = 0; call <= size; ++call) {
    const bool info_only = mix_methods && call % 2 == (rgba_first ? 1 : 0);
    using Read = FrameResult (Decoder::*)() noexcept;
    const Read read = info_only ? Read{&Decoder::next_frame_info} : Read{&Decoder::read_next_frame};
    FrameResult a = ((*indexed).*read)();
    FrameResult b = ((*rgba).*read)();
    if (failed(a) || failed(b)) {
      if (failed(a) && failed(b) && error_of(a) == error_of(b)) {
        const DecodeError error = error_of(a);
        if (!repeats(error)) continue;
        check(failed(indexed->read_next_frame()) && error_of(indexed->read_next_frame()) == error);
        check(failed(rgba->next_frame_info()) && error_of(rgba->next_frame_info()) == error);
        return 0;
      }
      // Only the pixel stage may tell the two outputs apart: the RGBA buffer
      // is four times larger, and an empty frame is an odd-sized buffer.
      check(!settings.skip_frame_decoding && !info_only);
      const bool too_large = failed(b) && error_of(b) == DecodeError::ImageTooLarge;
      const bool odd_sized = failed(a) && failed(b) && error_of(a) == DecodeError::ImageTruncated &&
                             error_of(b) == DecodeError::OddSizedBuffer;
      const bool out_of_memory = (failed(a) && error_of(a) == DecodeError::OutOfMemory) ||
                                 (failed(b) && error_of(b) == DecodeError::OutOfMemory);
      check(too_large || odd_sized || out_of_memory);
      if (odd_sized) continue;  // neither read the image data
      return 0;                 // the two decoders may stand apart from here on
    }
    const auto& fa = std::get<std::optional<DecodedFrame>>(a);
    const auto& fb = std::get<std::optional<DecodedFrame>>(b);
    check(fa.has_value() == fb.has_value());
    if (!fa) {
      auto again = indexed->read_next_frame();
      check(!failed(again) && !std::get<std::optional<DecodedFrame>>(again));
      again = rgba->next_frame_info();
      check(!failed(again) && !std::get<std::optional<DecodedFrame>>(again));
      return 0;
    }
    check(same_info(fa->info, fb->info));
    check_frame(*indexed, *fa, !info_only);
    check_frame(*rgba, *fb, !info_only);
    if (!info_only && !settings.skip_frame_decoding) check_expansion(*rgba, *fa, *fb);
    if (settings.skip_frame_decoding && !info_only) check(fa->pixels == fb->pixels);
  }
  std::abort();  // more frames than the input can hold
}
