#include "encoder/encoder.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "binding/async.hpp"
#include "binding/call.hpp"
#include "core/simd.hpp"
#include "frame/frame.hpp"
#include "gif/compositor.hpp"
#include "gif/decoder.hpp"
#include "quant/conversion.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

constexpr uint8_t DEFAULT_SPEED = 10;

// The bytes of `encoder.stream` in use. Only a failure to tie new memory to
// the JavaScript object (an engine that can no longer run JavaScript) can
// leave less memory than was written; the call that failed reported it.
size_t kept(const Encoder& encoder) {
  return std::min(encoder.written, encoder.stream.size() - std::min(encoder.prefix, encoder.stream.size()));
}

// Those bytes, after the optimiser's memory.
std::span<const uint8_t> kept_bytes(const Encoder& encoder) {
  return {encoder.stream.data() + encoder.prefix, kept(encoder)};
}

// Appends `bytes` to the encoder's engine memory, which grows
// geometrically. False when that memory cannot grow.
bool keep_bytes(Encoder& encoder, std::span<const uint8_t> bytes) {
  const size_t used = kept(encoder);
  const size_t needed = used + bytes.size();
  const size_t prefix = encoder.prefix;
  if (prefix + needed > encoder.stream.size()) {
    auto grown = binding::EngineBytes::allocate(prefix + std::max(needed, 2 * (encoder.stream.size() - prefix)));
    if (!grown) return false;
    if (prefix + used != 0) std::memcpy(grown.value().data(), encoder.stream.data(), prefix + used);
    encoder.stream = std::move(grown).value();
    if (encoder.optimizer) encoder.optimizer->relocate({encoder.stream.data(), gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height)});
  }
  std::memcpy(encoder.stream.data() + prefix + used, bytes.data(), bytes.size());
  encoder.written = needed;
  return true;
}

// Moves what the writer has written into the encoder's engine memory.
void keep_written(Encoder& encoder) {
  const std::span<const uint8_t> fresh = encoder.writer.stream();
  if (fresh.empty()) return;
  if (!keep_bytes(encoder, fresh)) return;  // the bytes stay with the writer
  encoder.writer.take_stream();
}

Result<std::unique_ptr<Encoder>> make_encoder(uint16_t width, uint16_t height,
                                              std::optional<std::span<const uint8_t>> palette) {
  auto encoder = std::make_unique<Encoder>();
  encoder->width = width;
  encoder->height = height;
  std::span<const uint8_t> global;
  if (palette) {
    encoder->palette.emplace(palette->begin(), palette->end());
    global = *encoder->palette;
  }
  if (gif::WriteError error = encoder->writer.start(width, height, global);
      error != gif::WriteError::None) {
    return generic_failure(std::string("Failed to create a GIF Encoder: ") + gif::message(error));
  }
  keep_written(*encoder);
  return encoder;
}

// Negative repeats forever, 0 writes nothing, 1..32767 loop that often.
Status set_repeat(Encoder& encoder, int16_t repeat) {
  if (auto idle = binding::idle(encoder); !idle) return idle;
  if (repeat == 0) return {};
  uint16_t count = repeat < 0 ? 0 : static_cast<uint16_t>(repeat);
  if (encoder.writer.write_loop_extension(count) != gif::WriteError::None) {
    return generic_failure("out of memory");
  }
  keep_written(encoder);
  return {};
}

Status add_frame_optimized(Encoder& encoder, const Frame& frame);

// A frame's dimensions against the encoder's, and its pixels against its
// dimensions.
Status check_frame(const Encoder& encoder, const Frame& frame) {
  if (frame.width != encoder.width || frame.height != encoder.height) {
    return generic_failure("Frame dimensions " + std::to_string(frame.width) + "x" +
                           std::to_string(frame.height) + " do not match encoder dimensions " +
                           std::to_string(encoder.width) + "x" + std::to_string(encoder.height));
  }
  if (!frame.size_matches()) return invalid_arg("Buffer size mismatch");
  return {};
}

// The first frame written, by either path, sets the canvas optimising
// works on.
void note_first_frame(Encoder& encoder, const gif::OutputImage& image) {
  if (encoder.frames != 0) return;
  gif::FrameInfo first;
  first.left = image.left;
  first.top = image.top;
  first.width = image.width;
  first.height = image.height;
  encoder.first_canvas = gif::canvas_size(encoder.width, encoder.height, first);
}

// Everything of a frame the writer needs but its pixels and palette.
gif::OutputImage image_header(const Frame& frame) {
  gif::OutputImage image;
  image.left = frame.left;
  image.top = frame.top;
  image.width = frame.width;
  image.height = frame.height;
  image.delay = frame.delay;
  image.disposal = static_cast<uint8_t>(frame.dispose);
  image.needs_user_input = frame.needs_user_input;
  image.transparent = frame.transparent;
  return image;
}

// Completes `image` with the frame's indices and palette: true-colour frames
// become indices with a palette of their own (kept in `converted`); the
// transparent index is the one found for their fully transparent colour.
Status describe_pixels(gif::OutputImage& image, FrameFormat format, std::span<const uint8_t> pixels,
                       std::optional<std::span<const uint8_t>> palette, uint8_t speed,
                       std::optional<quant::IndexedImage>& converted) {
  if (format == FrameFormat::Indexed) {
    image.indices = pixels;
  } else {
    auto layout = format == FrameFormat::Rgb ? quant::PixelLayout::Rgb : quant::PixelLayout::Rgba;
    auto indexed = quant::to_indexed(pixels, layout, speed);
    if (!indexed) return std::move(indexed).error();
    converted = std::move(indexed).value();
    image.indices = converted->indices;
    image.palette = std::span<const uint8_t>(converted->palette);
    image.transparent = converted->transparent;
  }
  if (palette) image.palette = std::span<const uint8_t>(*palette);
  return {};
}

std::optional<std::span<const uint8_t>> view_of(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const uint8_t>(*bytes);
}

Error frame_failure(const char* why) { return generic_failure(std::string("Failed to write a frame: ") + why); }

Error write_failure(gif::WriteError error) { return frame_failure(gif::message(error)); }

Error optimize_failure(gif::OptimizeError error) {
  if (error == gif::OptimizeError::OutOfMemory) return generic_failure("out of memory");
  return frame_failure(gif::message(error));
}

Status add_frame(Encoder& encoder, Frame* frame_ptr) {
  if (auto idle = binding::idle(encoder); !idle) return idle;
  const Frame& frame = *frame_ptr;
  if (auto checked = check_frame(encoder, frame); !checked) return checked;
  gif::OutputImage image = image_header(frame);
  note_first_frame(encoder, image);
  if (encoder.optimize) return add_frame_optimized(encoder, frame);
  std::optional<quant::IndexedImage> converted;
  if (auto described = describe_pixels(image, frame.format, frame.buffer.bytes(), frame.palette,
                                       frame.speed.value_or(DEFAULT_SPEED), converted);
      !described) {
    return described;
  }
  if (gif::WriteError error = encoder.writer.write_image(image); error != gif::WriteError::None) {
    return write_failure(error);
  }
  keep_written(encoder);
  ++encoder.frames;
  return {};
}

// ---- Optimising -------------------------------------------------------------
// With setOptimize(true) each frame is drawn, as a viewer draws the plain
// encoding, on a canvas of the frames as given (their own colours; the
// previous frame's disposal applied first). Pixels whose colour changed there
// take their colour (exact when the changed pixels have at most 256 colours,
// else from a palette learned from them alone); every other pixel keeps the
// colour shown. The optimiser writes the canvas that results.

class StreamOutput final : public gif::OptimizerOutput {
 public:
  explicit StreamOutput(Encoder& encoder) noexcept : encoder_(encoder) {}
  size_t size() const noexcept override { return kept(encoder_); }
  std::span<const uint8_t> bytes() const noexcept override { return kept_bytes(encoder_); }
  bool replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept override {
    const size_t used = kept(encoder_);
    if (offset > used || length > used - offset) return false;
    const size_t after = used - length + bytes.size();
    const size_t prefix = encoder_.prefix;
    if (prefix + after > encoder_.stream.size()) {
      auto grown = binding::EngineBytes::allocate(prefix + std::max(after, 2 * (encoder_.stream.size() - prefix)));
      if (!grown) return false;
      std::memcpy(grown.value().data(), encoder_.stream.data(), prefix + used);
      encoder_.stream = std::move(grown).value();
      if (encoder_.optimizer) encoder_.optimizer->relocate(optimizer_memory(encoder_));
    }
    uint8_t* at = encoder_.stream.data() + prefix + offset;
    std::memmove(at + bytes.size(), at + length, used - offset - length);
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    encoder_.written = after;
    return true;
  }
  static std::span<uint8_t> optimizer_memory(Encoder& encoder) noexcept {
    return {encoder.stream.data(), gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height)};
  }

 private:
  Encoder& encoder_;
};

size_t canvas_pixels(const Encoder& encoder) { return size_t{encoder.canvas_width} * encoder.canvas_height; }

uint8_t* source_canvas(Encoder& encoder) {
  return encoder.stream.data() + gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height);
}
uint8_t* save_area(Encoder& encoder) { return source_canvas(encoder) + 4 * canvas_pixels(encoder); }

// Moves the stream so that `prefix` bytes come before it, keeping the first
// min(old, new) bytes of the old prefix.
Status set_prefix(Encoder& encoder, size_t prefix) {
  keep_written(encoder);
  if (!encoder.writer.stream().empty()) return generic_failure("out of memory");
  const size_t used = kept(encoder);
  // Room for the stream to grow, so that the prefix is not copied again
  // with every few frames.
  const size_t room = prefix == 0 ? used : std::max(2 * used, prefix / 8);
  auto moved = binding::EngineBytes::allocate(prefix + room);
  if (!moved) return std::move(moved).error();
  uint8_t* to = moved.value().data();
  const size_t carried = std::min(prefix, encoder.prefix);
  if (carried != 0) std::memcpy(to, encoder.stream.data(), carried);
  if (used != 0) std::memcpy(to + prefix, encoder.stream.data() + encoder.prefix, used);
  encoder.stream = std::move(moved).value();
  encoder.prefix = prefix;
  if (encoder.optimizer) encoder.optimizer->relocate(StreamOutput::optimizer_memory(encoder));
  return {};
}

// The canvas a viewer shows for the stream written so far, ready for the
// next frame (the last frame's disposal applied).
Status compose_written(Encoder& encoder, std::span<uint8_t> canvas) {
  const std::span<const uint8_t> written = kept_bytes(encoder);
  std::vector<uint8_t> bytes(written.begin(), written.end());
  bytes.push_back(gif::Writer::trailer()[0]);
  auto opened = gif::Decoder::open_in_place(bytes, gif::DecodeSettings{UINT64_MAX});
  if (gif::failed(opened)) return frame_failure(gif::message(gif::error_of(opened)));
  auto& decoder = std::get<0>(opened);
  std::vector<uint8_t> saved(canvas.size());
  gif::Compositor compositor({encoder.canvas_width, encoder.canvas_height}, canvas, saved);
  for (;;) {
    auto next = decoder->read_next_frame();
    if (gif::failed(next)) return frame_failure(gif::message(gif::error_of(next)));
    auto& frame = std::get<0>(next);
    if (!frame) break;
    gif::FrameInfo info = frame->info;
    info.dispose = info.stored_dispose;
    info.transparent = info.stored_transparent;
    std::span<const uint8_t> palette;
    if (info.palette) palette = *info.palette;
    else if (decoder->global_palette()) palette = *decoder->global_palette();
    compositor.draw(info, frame->pixels, palette);
  }
  compositor.dispose();
  return {};
}

// Sets up the optimiser's memory for the first optimised frame.
Status start_optimizing(Encoder& encoder) {
  // The first frame written sets the canvas (this one, when it is first).
  const gif::CanvasSize size = encoder.first_canvas;
  if (size.width > 0xFFFF || size.height > 0xFFFF) return frame_failure("the canvas is too large to optimise");
  encoder.canvas_width = static_cast<uint16_t>(size.width);
  encoder.canvas_height = static_cast<uint16_t>(size.height);
  const size_t memory = gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height);
  if (Status status = set_prefix(encoder, memory + 4 * canvas_pixels(encoder)); !status) return status;
  encoder.saving = false;
  std::span<const uint8_t> global;
  if (encoder.palette) global = *encoder.palette;
  // Without a palette of the caller's, no frame uses the global table yet:
  // the optimiser may fill it.
  const bool grow = !encoder.palette && encoder.frames == 0;
  encoder.optimizer.emplace(encoder.canvas_width, encoder.canvas_height, encoder.width, encoder.height, global,
                            StreamOutput::optimizer_memory(encoder), grow);
  uint8_t* source = source_canvas(encoder);
  std::memset(source, 0, 4 * canvas_pixels(encoder));
  encoder.source_rect = {};
  encoder.source_dispose = 1;
  encoder.source_shown = true;
  if (encoder.frames != 0) {
    std::span<uint8_t> canvas(source, 4 * canvas_pixels(encoder));
    Status composed;
    try {
      composed = compose_written(encoder, canvas);
    } catch (const std::bad_alloc&) {
      composed = generic_failure("out of memory");
    }
    if (!composed) {
      // Without an optimiser the next frame starts again from the stream.
      encoder.optimizer.reset();
      return composed;
    }
    encoder.optimizer->resume(canvas);
    encoder.source_shown = std::memcmp(encoder.optimizer->shown().data(), canvas.data(), canvas.size()) == 0;
  }
  return {};
}

inline uint32_t load_pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The pixels a quantised frame changes: their canvas positions and their
// words before it, taken a row at a time (a row's changes are counted
// first, so that the arrays grow once a row and are written without
// checks), and how many are opaque. The opaque ones' colours (RGBA words,
// for the palette) are gathered afterwards only where the palette is
// learned from them.
struct Changes {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> before;
  std::vector<uint32_t> colours;
  size_t opaque = 0;

  // Columns `first` to `last` of a row whose first column is canvas
  // position `at`: `old` and `now` hold their words before and after.
  void add_row(size_t at, const uint32_t* old, const uint32_t* now, size_t first, size_t last) {
    // (Counted in 32 bits, so that the compiler counts four words at once.)
    uint32_t moved = 0, opaque_here = 0;
    for (size_t x = first; x <= last; ++x) {
      const uint32_t differs = now[x] != old[x];
      moved += differs;
      opaque_here += differs & (now[x] != 0);
    }
    if (moved == 0) return;
    const size_t p = positions.size();
    try {
      positions.resize(p + moved);
      before.resize(p + moved);
    } catch (...) {
      // Both grow or neither: what is recorded can always be undone.
      positions.resize(p), before.resize(p);
      throw;
    }
    opaque += opaque_here;
    uint32_t* const to_position = positions.data() + p;
    uint32_t* const to_before = before.data() + p;
    const size_t n = last - first + 1;
    if (moved == n) {
      // Every pixel changed (a row of noise): the records are the row.
      const uint32_t from = static_cast<uint32_t>(at + first);
      for (size_t i = 0; i < n; ++i) to_position[i] = from + static_cast<uint32_t>(i);
      std::memcpy(to_before, old + first, 4 * n);
      return;
    }
    size_t k = 0;
    for (size_t x = first; x <= last; ++x) {
      if (now[x] == old[x]) continue;
      to_position[k] = static_cast<uint32_t>(at + x);
      to_before[k++] = old[x];
    }
  }

  // The opaque changed pixels' colours, in order, off `canvas` drawn.
  void gather_colours(const uint8_t* canvas) {
    colours.resize(opaque);
    uint32_t* to = colours.data();
    size_t k = 0;
    for (const uint32_t p : positions) {
      const uint32_t v = load_pixel(canvas + 4 * size_t{p});
      if (v != 0) to[k++] = v;
    }
  }
};

// The memory an optimised frame works in: the changes, the target and the
// optimiser's per-pixel memory. Kept on its thread from frame to frame (a
// canvas of noise takes megabytes, which fresh pages cost as much to map as
// to fill), unless together they have grown past kKept.
struct Working {
  static constexpr size_t kKept = size_t{16} << 20;
  Changes changes;
  std::unique_ptr<uint8_t[]> target;
  size_t target_size = 0;
  gif::OptimizerScratch scratch;

  static Working& of_thread() {
    thread_local Working working;
    return working;
  }
  // Ready for a frame: the changes empty (their memory kept).
  void begin() noexcept {
    changes.positions.clear();
    changes.before.clear();
    changes.colours.clear();
    changes.opaque = 0;
  }
  // A target of `size` bytes, unset.
  uint8_t* target_of(size_t size) {
    if (target_size < size) {
      target.reset();
      target_size = 0;
      target.reset(new uint8_t[size]);
      target_size = size;
    }
    return target.get();
  }
  // After a frame: what has grown large is let go.
  void end() noexcept {
    const size_t held = 4 * (changes.positions.capacity() + changes.before.capacity() + changes.colours.capacity()) +
                        target_size + 12 * scratch.pixels;
    if (held <= kKept) return;
    std::vector<uint32_t>().swap(changes.positions);
    std::vector<uint32_t>().swap(changes.before);
    std::vector<uint32_t>().swap(changes.colours);
    target.reset(), target_size = 0;
    scratch.block.reset(), scratch.pixels = 0;
  }
};

// The part of optimising a frame that needs the JavaScript thread: the
// checks that read the writer, and the engine memory the step works in (the
// optimiser's, the canvases).
Status begin_optimized(Encoder& encoder, const Frame& frame) {
  // The plain path's own refusal of a frame without colours.
  if (frame.format == FrameFormat::Indexed && !frame.palette && !encoder.writer.global_palette_present()) {
    return write_failure(gif::WriteError::MissingPalette);
  }
  if (!encoder.optimizer) {
    if (Status status = start_optimizing(encoder); !status) return status;
  }
  if (frame.dispose == DisposalMethod::Previous && !encoder.saving) {
    const size_t base = gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height);
    if (Status status = set_prefix(encoder, base + 8 * canvas_pixels(encoder)); !status) return status;
    encoder.saving = true;
  }
  return {};
}

// The distinct colours painted, while they may be 256 or fewer (then the
// palette learned from them is exactly them): a 512-slot set, and the four
// colours noted last, which need no probe.
struct SeenColours {
  uint32_t slots[512] = {};
  size_t count = 0;
  uint32_t recent[4] = {0, 0, 0, 0};  // 0, transparent, is never noted

  void note(uint32_t c) noexcept {
    if (c == recent[0] || c == recent[1] || c == recent[2] || c == recent[3] || count > 256) return;
    recent[3] = recent[2], recent[2] = recent[1], recent[1] = recent[0], recent[0] = c;
    for (size_t s = (c * 2654435761u) >> 23;; s = (s + 1) & 511) {
      if (slots[s] == c) return;
      if (slots[s] == 0) {
        slots[s] = c;
        ++count;
        return;
      }
    }
  }
#ifdef GIFSMITH_X86_SIMD
  // All ones in the lanes of `words` that are among the colours noted last.
  __m128i known(__m128i words) const noexcept {
    const __m128i a = _mm_or_si128(_mm_cmpeq_epi32(words, _mm_set1_epi32(static_cast<int>(recent[0]))),
                                   _mm_cmpeq_epi32(words, _mm_set1_epi32(static_cast<int>(recent[1]))));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi32(words, _mm_set1_epi32(static_cast<int>(recent[2]))),
                                   _mm_cmpeq_epi32(words, _mm_set1_epi32(static_cast<int>(recent[3]))));
    return _mm_or_si128(a, b);
  }
#endif
};

// What changed between `n` words of a row before and after drawing: how
// many, and whether one turned transparent; the opaque ones' colours are
// noted in `seen` while they may be few. Eight words at a time while none
// needs noting.
struct RowChanges {
  size_t changed = 0;
  bool cleared = false;
};
RowChanges row_changes(const uint32_t* __restrict old_row, const uint32_t* __restrict new_row, size_t n,
                       SeenColours& seen) noexcept {
  RowChanges out;
  const bool noting = seen.count <= 256;
  size_t x = 0, equal = 0;
  unsigned cleared = 0;
#ifdef GIFSMITH_X86_SIMD
  const __m128i zero = _mm_setzero_si128();
  __m128i same = zero, turned = zero;
  for (; x + 8 <= n; x += 8) {
    const __m128i n0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(new_row + x));
    const __m128i n1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(new_row + x + 4));
    const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_row + x));
    const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_row + x + 4));
    const __m128i e0 = _mm_cmpeq_epi32(n0, o0), e1 = _mm_cmpeq_epi32(n1, o1);
    const __m128i z0 = _mm_cmpeq_epi32(n0, zero), z1 = _mm_cmpeq_epi32(n1, zero);
    same = _mm_sub_epi32(_mm_sub_epi32(same, e0), e1);
    turned = _mm_or_si128(turned, _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi32(o0, zero), z0),
                                               _mm_andnot_si128(_mm_cmpeq_epi32(o1, zero), z1)));
    if (!noting) continue;
    const __m128i skip0 = _mm_or_si128(_mm_or_si128(e0, z0), seen.known(n0));
    const __m128i skip1 = _mm_or_si128(_mm_or_si128(e1, z1), seen.known(n1));
    if (_mm_movemask_epi8(_mm_packs_epi32(skip0, skip1)) == 0xFFFF) continue;
    for (size_t k = x; k < x + 8; ++k) {
      if (new_row[k] != 0 && new_row[k] != old_row[k]) seen.note(new_row[k]);
    }
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), same);
  equal = size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  cleared = static_cast<unsigned>(_mm_movemask_epi8(turned));
#endif
  for (size_t k = x; k < n; ++k) {
    const uint32_t now = new_row[k], was = old_row[k];
    equal += now == was;
    cleared |= static_cast<unsigned>(now == 0) & (was != 0);
    if (noting && now != 0 && now != was) seen.note(now);
  }
  out.changed = n - equal;
  out.cleared = cleared != 0;
  return out;
}

// `n` RGBA pixels drawn over canvas words in place (an opaque pixel's
// colour replaces the word, a transparent one leaves it), while the canvas
// shown is the one drawn on: how many words changed, the first and last
// that did (first > last when none), their colours noted in `seen` while
// they may be few. (No word turns transparent this way.) Eight pixels at a
// time.
struct DrawnSpan {
  size_t changed = 0, first = 1, last = 0;
};
DrawnSpan draw_rgba_span(const uint8_t* __restrict in, uint8_t* __restrict canvas, size_t n,
                         SeenColours& seen) noexcept {
  DrawnSpan out;
  const bool noting = seen.count <= 256;
  size_t x = 0, first = SIZE_MAX, last = 0;
  auto one = [&](size_t k) {
    const uint32_t v = load_pixel(in + 4 * k), was = load_pixel(canvas + 4 * k);
    const uint32_t now = (v >> 24) != 0 ? v | 0xFF000000u : was;
    if (now == was) return;
    std::memcpy(canvas + 4 * k, &now, 4);
    ++out.changed;
    first = std::min(first, k);
    last = k;
    if (noting) seen.note(now);
  };
#ifdef GIFSMITH_X86_SIMD
  const __m128i zero = _mm_setzero_si128(), alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  __m128i same = zero;
  for (; x + 8 <= n; x += 8) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x + 16));
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(canvas + 4 * x));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(canvas + 4 * x + 16));
    const __m128i clear0 = _mm_cmpeq_epi32(_mm_srli_epi32(v0, 24), zero);
    const __m128i clear1 = _mm_cmpeq_epi32(_mm_srli_epi32(v1, 24), zero);
    const __m128i now0 = _mm_or_si128(_mm_and_si128(clear0, c0), _mm_andnot_si128(clear0, _mm_or_si128(v0, alpha)));
    const __m128i now1 = _mm_or_si128(_mm_and_si128(clear1, c1), _mm_andnot_si128(clear1, _mm_or_si128(v1, alpha)));
    const __m128i e0 = _mm_cmpeq_epi32(now0, c0), e1 = _mm_cmpeq_epi32(now1, c1);
    const unsigned kept = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi32(e0, e1)));
    if (kept == 0xFFFF) continue;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(canvas + 4 * x), now0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(canvas + 4 * x + 16), now1);
    same = _mm_sub_epi32(_mm_sub_epi32(same, e0), e1);
    // (Bits in pairs, one pair a pixel.)
    const unsigned moved = ~kept & 0xFFFF;
    first = std::min<size_t>(first, x + std::countr_zero(moved) / 2);
    last = x + (31 - std::countl_zero(moved)) / 2;
    out.changed += 8;
    if (!noting) continue;
    const __m128i skip0 = _mm_or_si128(e0, seen.known(now0));
    const __m128i skip1 = _mm_or_si128(e1, seen.known(now1));
    if (_mm_movemask_epi8(_mm_packs_epi32(skip0, skip1)) == 0xFFFF) continue;
    alignas(16) uint32_t words[8], before[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), now0);
    _mm_store_si128(reinterpret_cast<__m128i*>(words + 4), now1);
    _mm_store_si128(reinterpret_cast<__m128i*>(before), c0);
    _mm_store_si128(reinterpret_cast<__m128i*>(before + 4), c1);
    for (size_t k = 0; k < 8; ++k) {
      if (words[k] != before[k]) seen.note(words[k]);
    }
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), same);
  out.changed -= size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; x < n; ++x) one(x);
  if (first != SIZE_MAX) out.first = first, out.last = last;
  return out;
}

// A palette's colours as opaque canvas words (0 past its end), so that
// each pixel drawn from it is one word stored.
void palette_words(const quant::IndexedImage& image, uint32_t (&words)[256]) noexcept {
  const size_t colours = std::min<size_t>(image.palette.size() / 3, 256);
  std::fill(std::begin(words), std::end(words), 0u);
  for (size_t i = 0; i < colours; ++i) {
    const uint8_t px[4] = {image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2], 0xFF};
    words[i] = load_pixel(px);
  }
}

// A walk over a rectangle's canvas positions in scan order: the next one,
// and the end of its row.
struct BoundsWalk {
  size_t at, row_end;
};
// Notes in `kept` the positions from walk.at up to `p`, past which it
// returns the walk (rows end `skip` positions before the next one starts
// on a canvas `cw` wide). Out of line: the walk meets them seldom.
[[gnu::noinline]] BoundsWalk keep_between(std::vector<uint32_t>& kept, BoundsWalk walk, size_t p, size_t skip,
                                          size_t cw) {
  for (;;) {
    if (walk.at == walk.row_end) walk.at += skip, walk.row_end += cw;
    if (walk.at >= p) return walk;
    kept.push_back(static_cast<uint32_t>(walk.at++));
  }
}

// The rest, after begin_optimized: draws `bytes` (the frame's pixels) and
// hands the result to the optimiser, which writes to `output`. Allocates
// no engine memory itself and touches no JavaScript value, so it may run on
// a pool thread when `output` does neither. The pixels it changes while the
// canvas shown is not the one drawn on are in `working.changes` before they
// change.
Status draw_frame(Encoder& encoder, const Frame& frame, std::span<const uint8_t> bytes,
                  gif::OptimizerOutput& output, Working& working) {
  const size_t cw = encoder.canvas_width, ch = encoder.canvas_height;

  // The frame's pixels as canvas words: 0 where transparent.
  uint32_t lut[256];
  if (frame.format == FrameFormat::Indexed) {
    std::span<const uint8_t> palette;
    if (frame.palette) palette = *frame.palette;
    else if (encoder.palette) palette = *encoder.palette;
    const size_t colours = std::min<size_t>(palette.size() / 3, 256);
    for (size_t i = 0; i < 256; ++i) {
      uint8_t px[4] = {0, 0, 0, 0xFF};
      if (i < colours) std::memcpy(px, palette.data() + 3 * i, 3);
      lut[i] = load_pixel(px);
    }
    if (frame.transparent) lut[*frame.transparent] = 0;
  }

  // Draw on the canvas of frames as given, a row at a time, noting what
  // changed. While the canvas shown equals it, the words before are the
  // shown ones and are not kept.
  uint8_t* source = source_canvas(encoder);
  uint8_t* saved = encoder.saving ? save_area(encoder) : nullptr;
  const gif::Rect previous = encoder.source_rect;
  const uint8_t dispose_previous = encoder.source_dispose;
  gif::Rect rect;
  if (frame.left < cw && frame.top < ch) {
    rect = {frame.left, frame.top, static_cast<uint16_t>(std::min<size_t>(frame.width, cw - frame.left)),
            static_cast<uint16_t>(std::min<size_t>(frame.height, ch - frame.top))};
  }
  const bool same = encoder.source_shown;
  Changes& changes = working.changes;  // the pixels changed, while the canvas shown is not the one drawn
  std::vector<uint32_t>& changed = changes.positions;
  std::vector<uint32_t>& before = changes.before;
  struct {
    size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;
    void add(size_t x, size_t y) {
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  } within;                            // the changed pixels' bounds
  size_t changed_count = 0;
  SeenColours seen;

  const bool disposing = dispose_previous == 2 || dispose_previous == 3;
  const bool save = frame.dispose == DisposalMethod::Previous;
  // Two rows, then each row's first and last changed columns (first > last
  // where none changed), for the optimiser while the canvas shown is the
  // one drawn on; and whether any pixel turned transparent.
  std::unique_ptr<uint32_t[]> rows(new uint32_t[2 * cw + 2 * ch]);
  uint32_t* const old_row = rows.get();
  uint32_t* const new_row = rows.get() + cw;
  uint32_t* const spans = rows.get() + 2 * cw;
  for (size_t y = 0; y < ch; ++y) spans[2 * y] = 1, spans[2 * y + 1] = 0;
  bool clears = false;
  for (size_t y = 0; y < ch; ++y) {
    const bool row_disposed = disposing && y >= previous.top && y < size_t{previous.top} + previous.height;
    const bool row_drawn = y >= rect.top && y < size_t{rect.top} + rect.height;
    if (!row_disposed && !row_drawn) continue;
    // The columns the disposal or the frame reach in this row.
    size_t x0 = SIZE_MAX, x1 = 0;
    if (row_disposed && previous.width != 0) x0 = previous.left, x1 = size_t{previous.left} + previous.width;
    if (row_drawn && rect.width != 0) x0 = std::min<size_t>(x0, rect.left), x1 = std::max<size_t>(x1, size_t{rect.left} + rect.width);
    if (x0 >= x1) continue;
    size_t in_at = (y - frame.top) * size_t{frame.width};  // the frame's row (its column 0 is rect.left)
    size_t drawn_at = rect.left, drawn = rect.width;         // the columns the frame draws
    if (!row_disposed && !save && frame.format == FrameFormat::Rgba) {
      // RGBA pixels equal byte for byte to the canvas change nothing: the
      // row, or blocks of 64 and then of four at its ends, are passed over.
      const uint8_t* in_row = bytes.data() + 4 * in_at;
      const uint8_t* canvas_at = source + 4 * (y * cw + x0);
      size_t from = 0, to = x1 - x0;
      if (std::memcmp(in_row, canvas_at, 4 * to) == 0) continue;
      while (from + 64 <= to && std::memcmp(in_row + 4 * from, canvas_at + 4 * from, 256) == 0) from += 64;
      while (to >= from + 64 && std::memcmp(in_row + 4 * (to - 64), canvas_at + 4 * (to - 64), 256) == 0) to -= 64;
      while (from + 4 <= to && std::memcmp(in_row + 4 * from, canvas_at + 4 * from, 16) == 0) from += 4;
      while (to >= from + 4 && std::memcmp(in_row + 4 * (to - 4), canvas_at + 4 * (to - 4), 16) == 0) to -= 4;
      in_at += from;
      x1 = x0 + to;
      x0 += from;
      drawn_at = x0;
      drawn = x1 - x0;
      if (same) {
        // Drawn in place: the canvas before is the one shown.
        const DrawnSpan span = draw_rgba_span(in_row + 4 * from, source + 4 * (y * cw + x0), drawn, seen);
        if (span.changed == 0) continue;
        within.add(x0 + span.first, y);
        within.add(x0 + span.last, y);
        spans[2 * y] = static_cast<uint32_t>(x0 + span.first);
        spans[2 * y + 1] = static_cast<uint32_t>(x0 + span.last);
        changed_count += span.changed;
        continue;
      }
    }
    const size_t count = x1 - x0;
    uint8_t* const canvas_row = source + 4 * (y * cw + x0);
    std::memcpy(old_row, canvas_row, 4 * count);
    std::memcpy(new_row, old_row, 4 * count);
    if (row_disposed && previous.width != 0) {
      uint32_t* to = new_row + (previous.left - x0);
      if (dispose_previous == 2) std::memset(to, 0, 4 * size_t{previous.width});
      else std::memcpy(to, saved + 4 * (y * cw + previous.left), 4 * size_t{previous.width});
    }
    if (row_drawn && drawn != 0) {
      uint32_t* to = new_row + (drawn_at - x0);
      const size_t n = drawn;
      // (A frame that fails leaves what it saved: the area is read only
      // where the frame before disposes to previous, which here gave `to`
      // the area's own words, and elsewhere only after a later frame saved
      // there again.)
      if (save) std::memcpy(saved + 4 * (y * cw + drawn_at), to, 4 * n);
      switch (frame.format) {
        case FrameFormat::Indexed: {
          const uint8_t* in = bytes.data() + in_at;
          for (size_t k = 0; k < n; ++k) {
            const uint32_t v = lut[in[k]], was = to[k];
            to[k] = v != 0 ? v : was;
          }
          break;
        }
        case FrameFormat::Rgb: {
          const uint8_t* in = bytes.data() + 3 * in_at;
          for (size_t k = 0; k < n; ++k) {
            uint8_t px[4] = {in[3 * k], in[3 * k + 1], in[3 * k + 2], 0xFF};
            to[k] = load_pixel(px);
          }
          break;
        }
        default: {
          const uint8_t* in = bytes.data() + 4 * in_at;
          // Without branches, so that the compiler vectorises it.
          for (size_t k = 0; k < n; ++k) {
            const uint32_t v = load_pixel(in + 4 * k), was = to[k];
            to[k] = (v >> 24) != 0 ? v | 0xFF000000u : was;
          }
        }
      }
    }
    if (std::memcmp(old_row, new_row, 4 * count) == 0) continue;
    size_t first = 0, last = count - 1;
    while (old_row[first] == new_row[first]) ++first;
    while (old_row[last] == new_row[last]) --last;
    if (!same) {
      // Recorded before the canvas changes, so that a failure to record
      // leaves nothing to undo.
      const size_t had = changed.size();
      changes.add_row(y * cw + x0, old_row, new_row, first, last);
      changed_count += changed.size() - had;
    }
    std::memcpy(canvas_row + 4 * first, new_row + first, 4 * (last - first + 1));
    within.add(x0 + first, y);
    within.add(x0 + last, y);
    if (same) {
      spans[2 * y] = static_cast<uint32_t>(x0 + first);
      spans[2 * y + 1] = static_cast<uint32_t>(x0 + last);
      const RowChanges row = row_changes(old_row + first, new_row + first, last - first + 1, seen);
      changed_count += row.changed;
      clears = clears || row.cleared;
      continue;
    }
    if (seen.count <= 256) {
      for (size_t x = first; x <= last; ++x) {
        const uint32_t now = new_row[x];
        if (now != 0 && now != old_row[x]) seen.note(now);
      }
    }
  }
  gif::Rect bounds;
  if (changed_count != 0) {
    bounds = {static_cast<uint16_t>(within.x0), static_cast<uint16_t>(within.y0),
              static_cast<uint16_t>(within.x1 - within.x0 + 1), static_cast<uint16_t>(within.y1 - within.y0 + 1)};
  }
  // The palette learned from 256 colours or fewer is those colours, except
  // that a full one gives up its least used colour while pixels stay or
  // turn transparent (either needs the transparent index).
  const bool cleared = same ? clears : changes.opaque < changed.size();
  const bool exact =
      seen.count < 256 || (seen.count == 256 && changed_count == canvas_pixels(encoder) && !cleared);
  // A change of 256 colours where pixels stay needs no entry for them when
  // the table has their colours: it is tried as it is first.
  const bool full_exact = seen.count == 256 && !exact;
  bool exact_refused = false;  // tried as it is, and no one image can draw it so
  // The frame is in the stream: what the next one draws on.
  auto written = [&](bool shown_is_source) -> Status {
    encoder.source_shown = shown_is_source;
    encoder.source_rect = rect;
    encoder.source_dispose = static_cast<uint8_t>(frame.dispose);
    ++encoder.frames;
    return {};
  };
  // A change no one table can write (pixels that stay inside a rectangle
  // that must be cleared are painted again, in colours the change may lack)
  // is written as a plain frame of the canvas drawn would be: all of it
  // quantised (at the speed for as many changed pixels), so that pixels
  // that stay may move to a near colour.
  auto add_drawn_canvas = [&]() noexcept -> gif::OptimizeError {
    const size_t pixels = canvas_pixels(encoder);
    const uint8_t speed =
        static_cast<uint8_t>(std::clamp<size_t>(pixels / 16384, 1, frame.speed.value_or(DEFAULT_SPEED)));
    auto indexed = quant::to_indexed({source_canvas(encoder), 4 * pixels}, quant::PixelLayout::Rgba, speed);
    if (!indexed) return gif::OptimizeError::OutOfMemory;
    const quant::IndexedImage& image = indexed.value();
    uint32_t words[256];
    palette_words(image, words);
    if (image.transparent) words[*image.transparent] = 0;
    uint8_t* target_pixels = nullptr;
    try {
      target_pixels = working.target_of(4 * pixels);
    } catch (const std::bad_alloc&) {
      return gif::OptimizeError::OutOfMemory;
    }
    for (size_t p = 0; p < pixels; ++p) std::memcpy(target_pixels + 4 * p, &words[image.indices[p]], 4);
    encoder.optimizer->use_scratch(&working.scratch);
    const gif::OptimizeError error =
        encoder.optimizer->add({target_pixels, 4 * pixels}, frame.delay, frame.needs_user_input, output);
    encoder.optimizer->use_scratch(nullptr);
    return error;
  };
  if (same && (exact || full_exact)) {
    // The target is the canvas drawn: the changed pixels' own colours over
    // the canvas shown, which it equals elsewhere.
    encoder.optimizer->use_scratch(&working.scratch);
    const gif::OptimizeError error = encoder.optimizer->add_at(
        gif::Optimizer::memory_bytes(encoder.canvas_width, encoder.canvas_height), frame.delay,
        frame.needs_user_input, output, &bounds, {spans, 2 * ch}, clears);
    encoder.optimizer->use_scratch(nullptr);
    if (error == gif::OptimizeError::TooManyColors && full_exact) {
      exact_refused = true;  // folded below
    } else if (error == gif::OptimizeError::TooManyColors && add_drawn_canvas() == gif::OptimizeError::None) {
      return written(false);
    } else if (error != gif::OptimizeError::None) {
      // The canvas before is the one shown, unchanged by a failed frame.
      uint8_t* moved = source_canvas(encoder);
      const uint8_t* shown = encoder.optimizer->shown().data();
      for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
        const size_t at = 4 * (y * cw + bounds.left);
        std::memcpy(moved + at, shown + at, 4 * size_t{bounds.width});
      }
      return optimize_failure(error);
    }
    if (!exact_refused) return written(true);
  }
  if (same) {
    // The changes, read off against the canvas shown (the canvas before).
    const uint8_t* shown = encoder.optimizer->shown().data();
    for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
      const size_t at = 4 * (y * cw + bounds.left);
      std::memcpy(old_row, shown + at, 4 * size_t{bounds.width});
      std::memcpy(new_row, source + at, 4 * size_t{bounds.width});
      changes.add_row(y * cw + bounds.left, old_row, new_row, 0, size_t{bounds.width} - 1);
    }
  }
  // (The optimiser's writing may move the memory: the canvas is found again.)
  auto undo = [&] {
    uint8_t* moved = source_canvas(encoder);
    for (size_t i = 0; i < changed.size(); ++i) std::memcpy(moved + 4 * changed[i], &before[i], 4);
  };

  // A frame that changes nearly all of itself, every changed pixel drawn
  // from it, learns its palette as the plain encoding does: from the whole
  // frame at the frame's speed, so that it shows the plain encoding's
  // colours but where pixels stay.
  const size_t frame_pixels = size_t{frame.width} * frame.height;
  const bool whole = frame.format != FrameFormat::Indexed && !disposing && changes.opaque != 0 &&
                     16 * changed.size() >= 15 * frame_pixels;

  // Their displayed colours: the canvas shown, where it changes. Once the
  // optimiser has started it reads only the changed pixels' bounds (which
  // a whole frame writes all of).
  const std::span<const uint8_t> shown = encoder.optimizer->shown();
  // (Memory that runs out from here on leaves the canvas as it was.)
  uint8_t* const target_pixels = [&]() noexcept -> uint8_t* {
    try {
      return working.target_of(shown.size());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }();
  if (target_pixels == nullptr) {
    undo();
    return optimize_failure(gif::OptimizeError::OutOfMemory);
  }
  const std::span<const uint8_t> target(target_pixels, shown.size());
  if (!encoder.optimizer->started()) {
    std::memcpy(target_pixels, shown.data(), shown.size());
  } else if (!whole) {
    for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
      const size_t at = 4 * (y * cw + bounds.left);
      std::memcpy(target_pixels + at, shown.data() + at, 4 * size_t{bounds.width});
    }
  }
  bool shown_is_source = same;  // after this frame
  bool told = false;            // `spans` hold where the target differs from the canvas shown
  std::vector<uint8_t> indices; // a whole frame's palette indices, for the optimiser
  gif::IndexHint hint;
  auto add_target = [&]() noexcept {
    encoder.optimizer->use_scratch(&working.scratch);
    encoder.optimizer->use_hint(&hint);
    const gif::OptimizeError error =
        told ? encoder.optimizer->add(target, frame.delay, frame.needs_user_input, output, &bounds, {spans, 2 * ch}, false)
             : encoder.optimizer->add(target, frame.delay, frame.needs_user_input, output, &bounds);
    encoder.optimizer->use_hint(nullptr);
    encoder.optimizer->use_scratch(nullptr);
    return error;
  };
  if (changes.opaque != 0) {
    if (!whole) changes.gather_colours(source);
    const std::span<const uint8_t> colours(reinterpret_cast<const uint8_t*>(changes.colours.data()),
                                           4 * changes.colours.size());
    // Few changed pixels learn from all of them: the frame's speed is a
    // sample factor meant for whole frames.
    const size_t count = changes.colours.size();
    const uint8_t speed = whole ? frame.speed.value_or(DEFAULT_SPEED)
                                : static_cast<uint8_t>(std::clamp<size_t>(
                                      count / 16384, 1, frame.speed.value_or(DEFAULT_SPEED)));
    auto indexed = whole ? quant::to_indexed(bytes.first(frame_pixels * (frame.format == FrameFormat::Rgb ? 3 : 4)),
                                             frame.format == FrameFormat::Rgb ? quant::PixelLayout::Rgb
                                                                              : quant::PixelLayout::Rgba,
                                             speed)
                         : quant::to_indexed(colours, quant::PixelLayout::Rgba, speed);
    if (!indexed) {
      undo();
      return std::move(indexed).error();
    }
    quant::IndexedImage& image = indexed.value();
    const uint32_t* const at = changed.data();
    const size_t moved = changed.size();
    const size_t bounds_pixels = size_t{bounds.width} * bounds.height;
    // A whole frame's indices are the frame's: the pixels within the
    // changed pixels' bounds that did not change (in no particular place:
    // found between the changed ones, which come in canvas order) are kept.
    std::vector<uint32_t> kept;
    if (whole) {
      try {
        kept.reserve(bounds_pixels - moved);
      } catch (const std::bad_alloc&) {
        undo();
        return optimize_failure(gif::OptimizeError::OutOfMemory);
      }
      const size_t skip = cw - bounds.width;
      const size_t start = size_t{bounds.top} * cw + bounds.left;
      BoundsWalk walk{start, start + bounds.width};
      for (size_t i = 0; i < moved;) {
        if (walk.at == walk.row_end) walk.at += skip, walk.row_end += cw;
        // A row whose first and last pixels are the next changed one and
        // the one a row's width after it changed all through (the changed
        // positions are distinct and in order).
        const size_t width = walk.row_end - walk.at;
        if (at[i] == walk.at && i + width <= moved && at[i + width - 1] == walk.row_end - 1) {
          i += width;
          walk.at = walk.row_end;
          continue;
        }
        const size_t p = at[i++];
        if (p != walk.at) walk = keep_between(kept, walk, p, skip, cw);
        walk.at = p + 1;
      }
      keep_between(kept, walk, (size_t{bounds.top} + bounds.height - 1) * cw + bounds.left + bounds.width, skip, cw);
    }
    // A frame's index of a canvas position within it.
    const size_t fw = frame.width;
    auto frame_index = [&](size_t p) { return (p / cw - frame.top) * fw + (p % cw - frame.left); };
    uint32_t words[256];
    palette_words(image, words);
    // A full table leaves no entry for the pixels that stay or turn
    // transparent, unless they keep colours the table has: a change of 256
    // colours (the palette those colours) is written as it is where it can
    // be, and else the least used colour goes to its nearest neighbour.
    // (Counted four ways at once, so that a run of one index does not wait
    // on its own count.)
    const bool may_fold =
        image.palette.size() == 3 * 256 && (moved < canvas_pixels(encoder) || changes.opaque < moved);
    auto fold = [&] {
      uint32_t counts[4][256] = {};
      auto count_run = [&](const uint8_t* used, size_t n) {
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          ++counts[0][used[i]], ++counts[1][used[i + 1]], ++counts[2][used[i + 2]], ++counts[3][used[i + 3]];
        }
        for (; i < n; ++i) ++counts[0][used[i]];
      };
      if (whole) {
        for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
          count_run(image.indices.data() + frame_index(y * cw + bounds.left), bounds.width);
        }
        for (uint32_t p : kept) --counts[0][image.indices[frame_index(p)]];
      } else {
        count_run(image.indices.data(), image.indices.size());
      }
      size_t uses[256];
      for (size_t c = 0; c < 256; ++c) uses[c] = size_t{counts[0][c]} + counts[1][c] + counts[2][c] + counts[3][c];
      const size_t gone = static_cast<size_t>(std::min_element(uses, uses + 256) - uses);
      const uint8_t* g = image.palette.data() + 3 * gone;
      size_t nearest = gone == 0 ? 1 : 0;
      int best = INT32_MAX;
      for (size_t c = 0; c < 256; ++c) {
        if (c == gone) continue;
        const uint8_t* e = image.palette.data() + 3 * c;
        const int d = (e[0] - g[0]) * (e[0] - g[0]) + (e[1] - g[1]) * (e[1] - g[1]) + (e[2] - g[2]) * (e[2] - g[2]);
        if (d < best) best = d, nearest = c;
      }
      words[gone] = words[nearest];
    };
    const bool fold_later = may_fold && seen.count <= 256 && !exact_refused;
    if (may_fold && !fold_later) fold();
    bool all_same = true;
    const uint8_t* const index = image.indices.data();
    auto draw_target = [&] {
      all_same = true;
      if (whole) {
        // Every pixel within the bounds takes its colour, then the kept ones
        // take back the colour shown. The canvas shown stays the canvas drawn
        // only when every changed pixel kept its own colour.
        const uint8_t* const shown_bytes = shown.data();
        for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
          const uint8_t* from = index + frame_index(y * cw + bounds.left);
          uint8_t* to = target_pixels + 4 * (y * cw + bounds.left);
          for (size_t x = 0; x < bounds.width; ++x) std::memcpy(to + 4 * x, &words[from[x]], 4);
        }
        for (uint32_t p : kept) std::memcpy(target_pixels + 4 * size_t{p}, shown_bytes + 4 * size_t{p}, 4);
        for (size_t i = 0; i < moved && all_same; ++i) {
          all_same = std::memcmp(target_pixels + 4 * size_t{at[i]}, source + 4 * size_t{at[i]}, 4) == 0;
        }
        // Each row's first and last pixel that differs from the canvas shown,
        // for add(), which then compares nothing (nearly every pixel differs:
        // the ends are found at once). No pixel turns transparent.
        auto differs = [&](size_t p) { return std::memcmp(target_pixels + 4 * p, shown_bytes + 4 * p, 4) != 0; };
        for (size_t y = bounds.top; y < size_t{bounds.top} + bounds.height; ++y) {
          size_t first = y * cw + bounds.left, last = first + bounds.width;
          while (first < last && !differs(first)) ++first;
          if (first == last) {
            spans[2 * y] = 1, spans[2 * y + 1] = 0;
            continue;
          }
          while (!differs(last - 1)) --last;
          spans[2 * y] = static_cast<uint32_t>(first - y * cw);
          spans[2 * y + 1] = static_cast<uint32_t>(last - 1 - y * cw);
        }
        told = true;
      } else {
        size_t k = 0;
        for (size_t i = 0; i < moved; ++i) {
          const uint32_t drawn = load_pixel(source + 4 * size_t{at[i]});
          const uint32_t word = drawn == 0 ? 0 : words[index[k]];
          k += drawn != 0;
          std::memcpy(target_pixels + 4 * size_t{at[i]}, &word, 4);
          all_same &= word == drawn;
        }
      }
    };
    draw_target();
    if (fold_later) {
      // As it is first; a change it cannot draw so is drawn folded.
      const gif::OptimizeError error = add_target();
      if (error == gif::OptimizeError::None) return written(all_same && shown_is_source);
      if (error != gif::OptimizeError::TooManyColors) {
        undo();
        return optimize_failure(error);
      }
      fold();
      draw_target();
    }
    if (whole) {
      // The pixels it paints are of the frame's palette (its colours the
      // words of their indices).
      indices = std::move(image.indices);
      hint = {indices.data(), gif::Rect{frame.left, frame.top, frame.width, frame.height}};
    }
    if (!all_same) shown_is_source = false;
  } else {
    for (uint32_t p : changed) std::memset(target_pixels + 4 * size_t{p}, 0, 4);
  }

  const gif::OptimizeError error = add_target();
  if (error == gif::OptimizeError::TooManyColors && add_drawn_canvas() == gif::OptimizeError::None) {
    return written(false);
  }
  if (error != gif::OptimizeError::None) {
    undo();
    return optimize_failure(error);
  }
  return written(shown_is_source);
}

// draw_frame, and on a failure for want of memory (an allocation of the
// drawing, the quantiser's or the target's) the canvas of frames as given
// back as it was: while the canvas shown equals it, that is the canvas
// shown, else the changes recorded undone. The optimiser's own failures
// leave it and the stream as they were, and nothing after its success
// allocates: the encoder is then as if the call had not been made.
Status draw_optimized(Encoder& encoder, const Frame& frame, std::span<const uint8_t> bytes,
                      gif::OptimizerOutput& output) {
  const bool same = encoder.source_shown;
  Working& working = Working::of_thread();
  working.begin();
  struct Ended {
    Working& working;
    ~Ended() { working.end(); }
  } ended{working};
  const Changes& changes = working.changes;
  try {
    return draw_frame(encoder, frame, bytes, output, working);
  } catch (const std::bad_alloc&) {
    uint8_t* source = source_canvas(encoder);
    if (same) {
      const std::span<const uint8_t> shown = encoder.optimizer->shown();
      std::memcpy(source, shown.data(), shown.size());
    } else {
      for (size_t i = 0; i < changes.positions.size(); ++i) {
        std::memcpy(source + 4 * changes.positions[i], &changes.before[i], 4);
      }
    }
    return generic_failure("out of memory");
  }
}

Status add_frame_optimized(Encoder& encoder, const Frame& frame) {
  if (Status status = begin_optimized(encoder, frame); !status) return status;
  StreamOutput output(encoder);
  return draw_optimized(encoder, frame, frame.buffer.bytes(), output);
}

Status set_optimize(Encoder& encoder, bool enabled) {
  if (auto idle = binding::idle(encoder); !idle) return idle;
  if (enabled == encoder.optimize) return {};
  encoder.optimize = enabled;
  if (!enabled && encoder.optimizer) {
    encoder.optimizer.reset();
    return set_prefix(encoder, 0);
  }
  return {};
}

// Where a frame optimised on a pool thread writes: the encoder's engine
// stream in place, while the bytes fit the memory it has (the JavaScript
// thread reserved room before the step), else a native copy of the stream
// that finish() moves into engine memory back on the JavaScript thread. The
// optimiser's memory, before the stream, never moves meanwhile.
class PoolOutput final : public gif::OptimizerOutput {
 public:
  explicit PoolOutput(Encoder& encoder) noexcept : encoder_(encoder) {}
  size_t size() const noexcept override { return spilled_ ? spill_.size() : kept(encoder_); }
  std::span<const uint8_t> bytes() const noexcept override {
    if (spilled_) return spill_;
    return kept_bytes(encoder_);
  }
  bool replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept override {
    const size_t used = size();
    if (offset > used || length > used - offset) return false;
    const size_t after = used - length + bytes.size();
    if (!spilled_ && encoder_.prefix + after <= encoder_.stream.size()) {
      uint8_t* at = encoder_.stream.data() + encoder_.prefix + offset;
      std::memmove(at + bytes.size(), at + length, used - offset - length);
      if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
      encoder_.written = after;
      return true;
    }
    try {
      if (!spilled_) {
        const uint8_t* from = encoder_.stream.data() + encoder_.prefix;
        spill_.reserve(std::max(after, 2 * used));
        spill_.assign(from, from + used);
        spilled_ = true;
      }
      return gif::VectorOutput(spill_).replace(offset, length, bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // On the JavaScript thread: the native copy, if any, becomes the stream.
  Status commit() {
    if (!spilled_) return {};
    const size_t prefix = encoder_.prefix;
    auto grown = binding::EngineBytes::allocate(prefix + 2 * spill_.size());
    if (!grown) return std::move(grown).error();
    std::memcpy(grown.value().data(), encoder_.stream.data(), prefix);
    if (!spill_.empty()) std::memcpy(grown.value().data() + prefix, spill_.data(), spill_.size());
    encoder_.stream = std::move(grown).value();
    encoder_.written = spill_.size();
    if (encoder_.optimizer) encoder_.optimizer->relocate(StreamOutput::optimizer_memory(encoder_));
    spilled_ = false;
    std::vector<uint8_t>().swap(spill_);
    return {};
  }

 private:
  Encoder& encoder_;
  bool spilled_ = false;
  std::vector<uint8_t> spill_;
};

// Makes room in the encoder's engine memory for `more` bytes after the
// stream, on the JavaScript thread.
Status reserve_stream(Encoder& encoder, size_t more) {
  keep_written(encoder);
  const size_t used = kept(encoder);
  const size_t prefix = encoder.prefix;
  if (prefix + used + more <= encoder.stream.size()) return {};
  auto grown = binding::EngineBytes::allocate(prefix + std::max(used + more, 2 * (encoder.stream.size() - prefix)));
  if (!grown) return std::move(grown).error();
  if (prefix + used != 0) std::memcpy(grown.value().data(), encoder.stream.data(), prefix + used);
  encoder.stream = std::move(grown).value();
  if (encoder.optimizer) encoder.optimizer->relocate(StreamOutput::optimizer_memory(encoder));
  return {};
}

// What one optimised frame may add to the stream, most of the time: a new
// image of the whole canvas and the open one widened to it, each at the
// longest LZW codes, with their tables. More goes to PoolOutput's copy.
size_t optimized_room(const Encoder& encoder) {
  return 2 * (2 * canvas_pixels(encoder) + 4096);
}

// addFrameAsync: the frame is taken at the call; its conversion and
// compression run in parallel with those of other frames, and its blocks
// join the stream in call order. With optimising on, a frame depends on
// the canvas the frames before it left, so each frame's optimising runs
// serially, once the calls before it have finished: begin() sets up, on
// the JavaScript thread, the engine memory the step works in, run() draws
// the frame and writes it on a pool thread, and finish() moves whatever
// outgrew that memory into engine memory.
struct AddFrameWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Parallel;

  std::optional<Error> failure;  // known at the call: nothing to run
  std::optional<Frame> optimized;  // the frame's properties, when optimising
  gif::OutputImage image;
  FrameFormat format = FrameFormat::Rgba;
  binding::SharedBytes pixels;  // the frame's own, never changed in place
  std::optional<std::vector<uint8_t>> palette;
  uint8_t speed = DEFAULT_SPEED;
  bool global_palette_present = false;
  std::vector<uint8_t> blocks;  // the result
  // Optimising: the encoder (alive: the call holds it), and the step's
  // output and outcome.
  Encoder* encoder = nullptr;
  std::unique_ptr<PoolOutput> output;
  Status drawn;

  bool has_work() const noexcept { return !failure; }
  binding::AsyncOrder call_order() const noexcept {
    return optimized ? binding::AsyncOrder::Serial : binding::AsyncOrder::Parallel;
  }

  Status begin(Encoder& target) {
    if (!optimized) return {};
    note_first_frame(target, image);
    if (Status status = begin_optimized(target, *optimized); !status) return status;
    if (Status status = reserve_stream(target, optimized_room(target)); !status) return status;
    encoder = &target;
    output = std::make_unique<PoolOutput>(target);
    return {};
  }

  void run() noexcept {
    try {
      if (optimized) {
        drawn = draw_optimized(*encoder, *optimized, pixels.bytes(), *output);
        return;
      }
      std::optional<quant::IndexedImage> converted;
      if (auto described = describe_pixels(image, format, pixels.bytes(), view_of(palette), speed, converted);
          !described) {
        failure = std::move(described).error();
        return;
      }
      if (gif::WriteError error = gif::Writer::encode_image(image, global_palette_present, blocks);
          error != gif::WriteError::None) {
        failure = write_failure(error);
      }
    } catch (const std::bad_alloc&) {
      failure = generic_failure("out of memory");
    }
  }

  Status finish(Encoder& target) {
    if (optimized && output) {
      // The stream as the optimiser left it, even when the frame failed. Only
      // an engine that can no longer give memory fails here, as a failed
      // tie of the stream fails the synchronous call.
      if (Status moved = output->commit(); !moved) return moved;
    }
    if (failure) return std::move(*failure);
    if (optimized) return std::move(drawn);
    note_first_frame(target, image);
    // Straight into engine memory, unless the writer still holds bytes that
    // must come first (or that memory cannot grow).
    keep_written(target);
    if (!target.writer.stream().empty() || !keep_bytes(target, blocks)) {
      if (gif::WriteError error = target.writer.append(blocks); error != gif::WriteError::None) {
        return write_failure(error);
      }
      keep_written(target);
    }
    ++target.frames;
    return {};
  }
};

Result<AddFrameWork> prepare_add_frame(Encoder& encoder,
                                       binding::kind::HeldInstance<Frame>::type held) {
  const Frame& frame = *held.native;
  // A frame that does not fit the encoder is an error of the call's own
  // argument: thrown at once, nothing queued.
  if (auto checked = check_frame(encoder, frame); !checked) return std::move(checked).error();
  AddFrameWork work;
  work.image = image_header(frame);
  work.format = frame.format;
  auto pixels =
      binding::SharedBytes::share(binding::CallEnvironment::current(), held.value, frame.buffer);
  if (!pixels) {
    work.failure = std::move(pixels).error();
    return work;
  }
  work.pixels = std::move(pixels).value();
  if (frame.palette) work.palette.emplace(frame.palette->begin(), frame.palette->end());
  work.speed = frame.speed.value_or(DEFAULT_SPEED);
  work.global_palette_present = encoder.writer.global_palette_present();
  // setOptimize cannot change while calls are pending, so the call decides.
  if (encoder.optimize) {
    Frame& copy = work.optimized.emplace();
    copy.delay = frame.delay;
    copy.dispose = frame.dispose;
    copy.transparent = frame.transparent;
    copy.needs_user_input = frame.needs_user_input;
    copy.top = frame.top;
    copy.left = frame.left;
    copy.width = frame.width;
    copy.height = frame.height;
    copy.interlaced = frame.interlaced;
    copy.palette = view_of(work.palette);  // alive with the call, as the pixels
    copy.speed = frame.speed;
    copy.format = frame.format;
  }
  return work;
}

// getBufferAsync: what getBuffer gives once every earlier call is in. The
// Buffer is allocated on the JavaScript thread and filled on a pool thread;
// meanwhile nothing changes the stream (later calls finish after this one,
// and synchronous members wait for all of them).
struct GetBufferWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Serial;

  std::span<const uint8_t> moved, pending;  // the stream, in two pieces
  binding::PendingBuffer whole;

  bool has_work() const noexcept { return true; }

  // The stream is read where it lies (its engine memory, tied to the
  // encoder, and the writer's bytes not yet moved there): growing the engine
  // memory here would make a Buffer that nothing ties to the encoder until
  // the call settles, while the pool thread reads it.
  Status begin(Encoder& encoder) {
    moved = kept_bytes(encoder);
    pending = encoder.writer.stream();
    auto allocated = binding::PendingBuffer::allocate(binding::CallEnvironment::current(),
                                                      moved.size() + pending.size() + 1);
    if (!allocated) return std::move(allocated).error();
    whole = std::move(allocated).value();
    return {};
  }

  void run() noexcept {
    uint8_t* p = whole.data();
    if (!moved.empty()) std::memcpy(p, moved.data(), moved.size());
    if (!pending.empty()) std::memcpy(p + moved.size(), pending.data(), pending.size());
    p[moved.size() + pending.size()] = gif::Writer::trailer()[0];
  }

  binding::PendingBuffer finish(Encoder&) { return std::move(whole); }
};

Result<GetBufferWork> prepare_get_buffer(Encoder&) { return GetBufferWork{}; }

// The stream and the trailer, copied once, straight into the Buffer.
Result<ByteBuffer> stream_with_trailer(Encoder& encoder) {
  keep_written(encoder);
  const std::span<const uint8_t> moved(encoder.stream.data() + encoder.prefix, kept(encoder));
  const std::span<const uint8_t> pending = encoder.writer.stream();
  if (pending.empty()) return ByteBuffer{moved, gif::Writer::trailer()};
  auto whole = binding::EngineBytes::allocate(moved.size() + pending.size() + 1);
  if (!whole) return std::move(whole).error();
  uint8_t* p = whole.value().data();
  if (!moved.empty()) std::memcpy(p, moved.data(), moved.size());
  std::memcpy(p + moved.size(), pending.data(), pending.size());
  p[moved.size() + pending.size()] = gif::Writer::trailer()[0];
  return ByteBuffer{std::move(whole).value()};
}

Result<ByteBuffer> get_buffer(Encoder& encoder) {
  if (auto idle = binding::idle(encoder); !idle) return std::move(idle).error();
  return stream_with_trailer(encoder);
}

std::optional<ByteBuffer> get_palette(const Encoder& encoder) {
  if (!encoder.palette) return std::nullopt;
  return ByteBuffer{*encoder.palette};
}

uint16_t get_width(const Encoder& encoder) { return encoder.width; }
uint16_t get_height(const Encoder& encoder) { return encoder.height; }

}  // namespace

size_t external_size(const Encoder& encoder) noexcept {
  return encoder.writer.footprint() + (encoder.palette ? encoder.palette->capacity() : 0);
}

binding::ClassDefinition encoder_class() {
  using namespace binding;
  return ClassDefinition{
      "Encoder",
      "Encoder",
      ClassId::Encoder,
      {
          method_entry("addFrame", method<Encoder, add_frame, kind::Instance<Frame>>),
          constructor_entry(constructor<Encoder, make_encoder, kind::U16, kind::U16,
                                        kind::Optional<kind::Bytes>>),
          method_entry("getBuffer", method<Encoder, get_buffer>),
          getter_entry("palette", getter<Encoder, get_palette>),
          method_entry("setRepeat", method<Encoder, set_repeat, kind::I16>),
          getter_entry("width", getter<Encoder, get_width>),
          getter_entry("height", getter<Encoder, get_height>),
          method_entry("setOptimize", method<Encoder, set_optimize, kind::Bool>),
          method_entry("addFrameAsync",
                       async_method<Encoder, prepare_add_frame, kind::HeldInstance<Frame>>),
          method_entry("getBufferAsync", async_method<Encoder, prepare_get_buffer>),
      }};
}

}  // namespace gifsmith
