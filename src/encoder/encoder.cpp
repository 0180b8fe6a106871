#include "encoder/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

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

// Moves what the writer has written into the encoder's engine memory,
// which grows geometrically.
void keep_written(Encoder& encoder) {
  const std::span<const uint8_t> fresh = encoder.writer.stream();
  if (fresh.empty()) return;
  const size_t used = kept(encoder);
  const size_t needed = used + fresh.size();
  if (needed > encoder.stream.size()) {
    auto grown = binding::EngineBytes::allocate(std::max(needed, 2 * encoder.stream.size()));
    if (!grown) return;  // the bytes stay with the writer
    if (used != 0) std::memcpy(grown.value().data(), encoder.stream.data(), used);
    encoder.stream = std::move(grown).value();
  }
  std::memcpy(encoder.stream.data() + used, fresh.data(), fresh.size());
  encoder.written = needed;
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
  if (repeat == 0) return {};
  uint16_t count = repeat < 0 ? 0 : static_cast<uint16_t>(repeat);
  if (encoder.writer.write_loop_extension(count) != gif::WriteError::None) {
    return generic_failure("out of memory");
  }
  keep_written(encoder);
  return {};
}

Status add_frame(Encoder& encoder, Frame* frame_ptr) {
  const Frame& frame = *frame_ptr;
  if (frame.width != encoder.width || frame.height != encoder.height) {
    return generic_failure("Frame dimensions " + std::to_string(frame.width) + "x" +
                           std::to_string(frame.height) + " do not match encoder dimensions " +
                           std::to_string(encoder.width) + "x" + std::to_string(encoder.height));
  }
  if (!frame.size_matches()) return invalid_arg("Buffer size mismatch");

  gif::OutputImage image;
  image.left = frame.left;
  image.top = frame.top;
  image.width = frame.width;
  image.height = frame.height;
  image.delay = frame.delay;
  image.disposal = static_cast<uint8_t>(frame.dispose);
  image.needs_user_input = frame.needs_user_input;

  // True-colour frames become indices with a palette of their own; the
  // transparent index is the one found for their fully transparent colour.
  std::optional<quant::IndexedImage> converted;
  if (frame.format == FrameFormat::Indexed) {
    image.indices = frame.buffer.bytes();
    image.transparent = frame.transparent;
  } else {
    auto layout = frame.format == FrameFormat::Rgb ? quant::PixelLayout::Rgb : quant::PixelLayout::Rgba;
    auto indexed = quant::to_indexed(frame.buffer.bytes(), layout, frame.speed.value_or(DEFAULT_SPEED));
    if (!indexed) return std::move(indexed).error();
    converted = std::move(indexed).value();
    image.indices = converted->indices;
    image.palette = std::span<const uint8_t>(converted->palette);
    image.transparent = converted->transparent;
  }
  if (frame.palette) image.palette = std::span<const uint8_t>(*frame.palette);

  if (gif::WriteError error = encoder.writer.write_image(image); error != gif::WriteError::None) {
    return generic_failure(std::string("Failed to write a frame: ") + gif::message(error));
  }
  keep_written(encoder);
  return {};
}

// The stream and the trailer, copied once, straight into the Buffer.
Result<ByteBuffer> get_buffer(Encoder& encoder) {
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
      }};
}

}  // namespace gifsmith
