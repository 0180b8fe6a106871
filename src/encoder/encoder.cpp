#include "encoder/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "binding/async.hpp"
#include "binding/call.hpp"
#include "frame/frame.hpp"
#include "quant/conversion.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

constexpr uint8_t DEFAULT_SPEED = 10;

// The bytes of `encoder.stream` in use. Only a failure to tie new memory to
// the JavaScript object (an engine that can no longer run JavaScript) can
// leave less memory than was written; the call that failed reported it.
size_t kept(const Encoder& encoder) { return std::min(encoder.written, encoder.stream.size()); }

// Appends `bytes` to the encoder's engine memory, which grows
// geometrically. False when that memory cannot grow.
bool keep_bytes(Encoder& encoder, std::span<const uint8_t> bytes) {
  const size_t used = kept(encoder);
  const size_t needed = used + bytes.size();
  if (needed > encoder.stream.size()) {
    auto grown = binding::EngineBytes::allocate(std::max(needed, 2 * encoder.stream.size()));
    if (!grown) return false;
    if (used != 0) std::memcpy(grown.value().data(), encoder.stream.data(), used);
    encoder.stream = std::move(grown).value();
  }
  std::memcpy(encoder.stream.data() + used, bytes.data(), bytes.size());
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
                       const std::optional<std::vector<uint8_t>>& palette, uint8_t speed,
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

Error write_failure(gif::WriteError error) {
  return generic_failure(std::string("Failed to write a frame: ") + gif::message(error));
}

Status add_frame(Encoder& encoder, Frame* frame_ptr) {
  if (auto idle = binding::idle(encoder); !idle) return idle;
  const Frame& frame = *frame_ptr;
  if (auto checked = check_frame(encoder, frame); !checked) return checked;
  gif::OutputImage image = image_header(frame);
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
  return {};
}

// addFrameAsync: the frame is copied at the call; its conversion and
// compression run in parallel with those of other frames, and its blocks
// join the stream in call order.
struct AddFrameWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Parallel;

  std::optional<Error> failure;  // known at the call: nothing to run
  gif::OutputImage image;
  FrameFormat format = FrameFormat::Rgba;
  binding::SharedBytes pixels;  // the frame's own, never changed in place
  std::optional<std::vector<uint8_t>> palette;
  uint8_t speed = DEFAULT_SPEED;
  bool global_palette_present = false;
  std::vector<uint8_t> blocks;  // the result

  bool has_work() const noexcept { return !failure; }

  void run() noexcept {
    try {
      std::optional<quant::IndexedImage> converted;
      if (auto described = describe_pixels(image, format, pixels.bytes(), palette, speed, converted);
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

  Status finish(Encoder& encoder) {
    if (failure) return std::move(*failure);
    // Straight into engine memory, unless the writer still holds bytes that
    // must come first (or that memory cannot grow).
    keep_written(encoder);
    if (encoder.writer.stream().empty() && keep_bytes(encoder, blocks)) return {};
    if (gif::WriteError error = encoder.writer.append(blocks); error != gif::WriteError::None) {
      return write_failure(error);
    }
    keep_written(encoder);
    return {};
  }
};

Result<AddFrameWork> prepare_add_frame(Encoder& encoder,
                                       binding::kind::HeldInstance<Frame>::type held) {
  const Frame& frame = *held.native;
  AddFrameWork work;
  if (auto checked = check_frame(encoder, frame); !checked) {
    work.failure = std::move(checked).error();
    return work;
  }
  work.image = image_header(frame);
  work.format = frame.format;
  auto pixels =
      binding::SharedBytes::share(binding::CallEnvironment::current(), held.value, frame.buffer);
  if (!pixels) {
    work.failure = std::move(pixels).error();
    return work;
  }
  work.pixels = std::move(pixels).value();
  work.palette = frame.palette;
  work.speed = frame.speed.value_or(DEFAULT_SPEED);
  work.global_palette_present = encoder.writer.global_palette_present();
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

  Status begin(Encoder& encoder) {
    keep_written(encoder);
    moved = std::span<const uint8_t>(encoder.stream.data(), kept(encoder));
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
  const std::span<const uint8_t> moved(encoder.stream.data(), kept(encoder));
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
          method_entry("addFrameAsync",
                       async_method<Encoder, prepare_add_frame, kind::HeldInstance<Frame>>),
          method_entry("getBufferAsync", async_method<Encoder, prepare_get_buffer>),
      }};
}

}  // namespace gifsmith
