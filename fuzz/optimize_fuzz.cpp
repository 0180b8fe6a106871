// Fuzzes the optimiser two ways, composing what it wrote back with the
// compositor and comparing stretch by stretch (consecutive equal canvases,
// their stored time and the time browsers play, a frame waiting for user
// input on its own):
//   - the input as a recipe of small canvases (size, a global palette, or
//     none and the optimiser filling one itself, then frames of run-length coded pixels over a few colours and
//     transparency, with delays and user-input flags) written through the
//     Optimizer: the output must show exactly those canvases, or the
//     optimiser must refuse a canvas as needing too many colours;
//   - the input as a GIF through optimize() under a small memory limit: it
//     must fail where the decoder does, else show what the input shows in
//     no more bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "gif/compositor.hpp"
#include "gif/decoder.hpp"
#include "gif/optimizer.hpp"
#include "gif/writer.hpp"
#include "decode_faults.hpp"
#include "../test/native/moving_output.hpp"

namespace {

using namespace gifsmith::gif;
using fuzzing::check;
using Bytes = std::vector<uint8_t>;

struct Stretch {
  Bytes canvas;
  uint32_t stored = 0, played = 0;
  bool user_input = false;
};

void add_moment(std::vector<Stretch>& out, std::span<const uint8_t> canvas, uint16_t delay, bool user_input) {
  Bytes c(canvas.begin(), canvas.end());
  for (size_t i = 0; i + 3 < c.size(); i += 4) {
    if (c[i + 3] == 0) std::memset(&c[i], 0, 4);
    else c[i + 3] = 255;
  }
  if (out.empty() || user_input || out.back().canvas != c) out.push_back(Stretch{std::move(c), 0, 0, user_input});
  out.back().stored += delay;
  out.back().played += delay <= 1 ? 10 : delay;
}

bool same(const std::vector<Stretch>& a, const std::vector<Stretch>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].canvas != b[i].canvas || a[i].stored != b[i].stored || a[i].played != b[i].played ||
        a[i].user_input != b[i].user_input) {
      return false;
    }
  }
  return true;
}

// The stretches a GIF shows, composed as Animation reads it, or nullopt
// where reading fails.
std::optional<std::vector<Stretch>> compose(std::span<const uint8_t> gif, const DecodeSettings& settings) {
  auto size = animation_canvas(gif, settings);
  if (failed(size) || canvas_bytes(std::get<CanvasSize>(size)) > (uint64_t{1} << 22)) return std::nullopt;
  auto opened = Decoder::open(gif, animation_settings(settings));
  if (failed(opened)) return std::nullopt;
  Bytes canvas(canvas_bytes(std::get<CanvasSize>(size))), saved(canvas.size());
  Compositor compositor(std::get<CanvasSize>(size), canvas, saved);
  std::vector<Stretch> out;
  for (;;) {
    auto next = composite_next(*std::get<0>(opened), compositor);
    if (failed(next)) return std::nullopt;
    const auto& info = std::get<std::optional<FrameInfo>>(next);
    if (!info) return out;
    add_moment(out, compositor.canvas(), info->delay, info->needs_user_input);
  }
}

void fuzz_sequence(FuzzedDataProvider& in) {
  const uint16_t w = in.ConsumeIntegralInRange<uint16_t>(1, 12);
  const uint16_t h = in.ConsumeIntegralInRange<uint16_t>(1, 12);
  const unsigned colours = in.ConsumeIntegralInRange<unsigned>(1, 8);
  Bytes palette;
  for (unsigned i = 0; i < colours; ++i) {
    palette.push_back(in.ConsumeIntegral<uint8_t>());
    palette.push_back(in.ConsumeIntegral<uint8_t>());
    palette.push_back(in.ConsumeIntegral<uint8_t>());
  }
  Bytes global;
  if (in.ConsumeBool()) global = Bytes(palette.begin(), palette.begin() + 3 * in.ConsumeIntegralInRange<unsigned>(0, colours));

  Writer writer;
  check(writer.start(w, h, global) == WriteError::None);
  Bytes out(writer.stream().begin(), writer.stream().end());
  VectorOutput vector_output(out);
  Bytes memory(Optimizer::memory_bytes(w, h));
  // Without a global table the optimiser may fill one itself.
  const bool grow = global.empty() && in.ConsumeBool();
  Optimizer optimizer(w, h, w, h, global, memory, grow);
  // Writes that move the optimiser's memory, as a growing engine stream does.
  MovingOutput moving_output(out, memory);
  moving_output.attach(optimizer);
  OptimizerOutput& output = in.ConsumeBool() ? static_cast<OptimizerOutput&>(moving_output) : vector_output;

  std::vector<Stretch> expected;
  Bytes canvas(size_t{w} * h * 4, 0);
  const unsigned frames = in.ConsumeIntegralInRange<unsigned>(1, 10);
  for (unsigned f = 0; f < frames && in.remaining_bytes() > 0; ++f) {
    // Runs of colours (or transparency) painted over the canvas; the rest stays.
    size_t p = in.ConsumeIntegralInRange<size_t>(0, canvas.size() / 4 - 1);
    const unsigned runs = in.ConsumeIntegralInRange<unsigned>(0, 6);
    for (unsigned r = 0; r < runs && p < canvas.size() / 4; ++r) {
      const size_t length = in.ConsumeIntegralInRange<size_t>(1, 2 * w);
      const unsigned c = in.ConsumeIntegralInRange<unsigned>(0, colours);  // colours = transparent
      for (size_t k = 0; k < length && p < canvas.size() / 4; ++k, ++p) {
        uint8_t* px = &canvas[4 * p];
        if (c == colours) std::memset(px, 0, 4);
        else {
          std::memcpy(px, &palette[3 * c], 3);
          px[3] = 255;
        }
      }
      p += in.ConsumeIntegralInRange<size_t>(0, w);
    }
    static constexpr uint16_t kDelays[] = {0, 1, 2, 5, 10, 65535, 65534, 3};
    const uint16_t delay = kDelays[in.ConsumeIntegralInRange<unsigned>(0, 7)];
    const bool user_input = in.ConsumeIntegralInRange<unsigned>(0, 7) == 0;
    const OptimizeError error = optimizer.add(canvas, delay, user_input, output);
    check(error != OptimizeError::OutOfMemory);
    if (error != OptimizeError::None) return;  // at most 9 colours: cannot happen, but allowed
    add_moment(expected, canvas, delay, user_input);

    // After every frame the stream with a trailer shows what was added.
    Bytes whole = out;
    whole.push_back(0x3B);
    auto shown = compose(whole, DecodeSettings{});
    check(shown.has_value());
    check(same(*shown, expected));
  }
}

void fuzz_file(std::span<const uint8_t> gif) {
  DecodeSettings settings;
  settings.memory_limit = 1 << 20;
  auto original = compose(gif, settings);
  auto result = optimize(gif, settings);
  if (failed(result)) {
    // Only the limit counted on the optimiser's canvases may refuse more.
    check(!original.has_value() || error_of(result) == DecodeError::MemoryLimit);
    return;
  }
  check(original.has_value());
  const Bytes& out = std::get<0>(result);
  check(out.size() <= gif.size());
  if (out.size() == gif.size()) {
    check(std::memcmp(out.data(), gif.data(), gif.size()) == 0);
    return;
  }
  auto optimised = compose(out, DecodeSettings{});
  check(optimised.has_value());
  check(same(*optimised, *original));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    fuzz_sequence(in);
  } else {
    fuzz_file({data + 1, size - 1});
  }
  return 0;
}
