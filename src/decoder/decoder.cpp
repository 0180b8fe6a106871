#include "decoder/decoder.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "binding/async.hpp"
#include "binding/call.hpp"
#include "decoder/decode_options.hpp"
#include "frame/frame.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

constexpr const char* NEXT_FRAME_FAILURE = "Failed to get next frame info: ";

Error decode_failure(const char* prefix, gif::DecodeError error) {
  return generic_failure(std::string(prefix) + gif::message(error));
}

Result<std::unique_ptr<Decoder>> construct_decoder(std::span<const uint8_t> data,
                                                   std::optional<DecodeOptions*> options) {
  return Decoder::open(data, options ? (*options)->settings : gif::DecodeSettings{});
}

// The frame of `info` with `pixels`. A local palette goes into the engine
// run of the pixels, after them: `palette_placed` says the allocator has
// already copied it there; else the pixels move to a new run with it.
Result<std::unique_ptr<Frame>> to_frame(gif::FrameInfo info, binding::EngineBytes pixels,
                                        FrameFormat format, bool palette_placed = false) {
  auto frame = std::make_unique<Frame>();
  frame->delay = info.delay;
  frame->dispose = static_cast<DisposalMethod>(info.dispose);
  frame->transparent = info.transparent;
  frame->needs_user_input = info.needs_user_input;
  frame->top = info.top;
  frame->left = info.left;
  frame->width = info.width;
  frame->height = info.height;
  frame->interlaced = info.interlaced;
  frame->format = format;
  if (palette_placed) {
    frame->palette = std::span<const uint8_t>(pixels.data() + pixels.size(), info.palette->size());
  } else if (info.palette) {
    if (auto placed = place_pixels(*frame, pixels.bytes(), info.palette, true); !placed) {
      return std::move(placed).error();
    }
    return frame;
  }
  frame->buffer = std::move(pixels);
  return frame;
}

// Decoded pixels go straight into the engine memory the frame will own,
// followed by the frame's local palette when it has one.
class EngineAllocator final : public gif::PixelAllocator {
 public:
  explicit EngineAllocator(const gif::Decoder& stream) noexcept : stream_(stream) {}

  // Only the module's own failures can be caught here (the engine's end
  // the process inside the Node-API call): they make the read report
  // OutOfMemory.
  uint8_t* allocate(size_t size) noexcept override {
    try {
      const auto& local = stream_.local_palette();
      const size_t tail = local ? local->size() : 0;
      auto bytes = binding::EngineBytes::allocate_pooled(size + tail);
      if (!bytes) return nullptr;
      pixels = std::move(bytes).value();
      if (tail != 0) std::memcpy(pixels.data() + size, local->data(), tail);
      pixels.narrow(size);
      palette_placed = local.has_value();
      return pixels.data();
    } catch (...) {
      return nullptr;
    }
  }
  binding::EngineBytes pixels;
  bool palette_placed = false;

 private:
  const gif::Decoder& stream_;
};

using FrameResult = Result<std::optional<std::unique_ptr<Frame>>>;

FrameResult next_frame(Decoder& decoder, bool with_pixels) {
  EngineAllocator allocator(*decoder.stream);
  gif::DecodeResult<std::optional<gif::FrameInfo>> read;
  if (with_pixels) {
    read = decoder.stream->read_next_frame(allocator);
  } else {
    auto info = decoder.stream->next_frame_info();
    if (auto* error = std::get_if<gif::DecodeError>(&info)) {
      read = *error;
    } else if (auto& decoded = std::get<std::optional<gif::DecodedFrame>>(info)) {
      read = std::optional<gif::FrameInfo>(std::move(decoded->info));
    } else {
      read = std::optional<gif::FrameInfo>();
    }
  }
  if (auto* error = std::get_if<gif::DecodeError>(&read)) {
    return decode_failure(NEXT_FRAME_FAILURE, *error);
  }
  auto& info = std::get<std::optional<gif::FrameInfo>>(read);
  if (!info) return std::optional<std::unique_ptr<Frame>>();
  FrameFormat format =
      decoder.stream->settings().rgba_output ? FrameFormat::Rgba : FrameFormat::Indexed;
  auto frame = to_frame(std::move(*info), std::move(allocator.pixels), format, allocator.palette_placed);
  if (!frame) return std::move(frame).error();
  return std::optional<std::unique_ptr<Frame>>(std::move(frame).value());
}

FrameResult next_frame_info(Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  return next_frame(decoder, false);
}

FrameResult read_next_frame(Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  return next_frame(decoder, true);
}

// readNextFrameAsync: frames are read one after the other, each once every
// earlier call on the decoder has settled.
struct ReadFrameWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Serial;

  gif::Decoder* stream = nullptr;  // the decoder's; alive while the call is pending
  // The frame is expected to have the size of the one before it, or of the
  // screen for the first: most animations keep one size.
  binding::PooledPixels allocator;
  gif::DecodeResult<std::optional<gif::FrameInfo>> read;

  bool has_work() const noexcept { return true; }

  Status begin(Decoder& decoder) {
    const gif::DecodeSettings& settings = decoder.stream->settings();
    if (settings.skip_frame_decoding) return {};  // raw data has no size to expect
    uint64_t expected = decoder.stream->buffer_size();
    if (expected == 0) {
      expected = uint64_t{decoder.stream->width()} * decoder.stream->height() * (settings.rgba_output ? 4 : 1);
    }
    if (expected > settings.memory_limit) return {};
    // Room for a local palette after the pixels, when the frame before had
    // one: most animations that use local tables use them throughout.
    const size_t room = decoder.stream->local_palette() ? 768 : 0;
    allocator.begin(binding::CallEnvironment::current(), static_cast<size_t>(expected), room);
    return {};
  }

  void run() noexcept { read = stream->read_next_frame(allocator); }

  FrameResult finish(Decoder& decoder) {
    if (auto* error = std::get_if<gif::DecodeError>(&read)) {
      return decode_failure(NEXT_FRAME_FAILURE, *error);
    }
    auto& info = std::get<std::optional<gif::FrameInfo>>(read);
    if (!info) return std::optional<std::unique_ptr<Frame>>();
    auto pixels = allocator.take(binding::CallEnvironment::current(),
                                 info->palette.value_or(std::span<const uint8_t>()));
    if (!pixels) return decode_failure(NEXT_FRAME_FAILURE, gif::DecodeError::OutOfMemory);
    FrameFormat format =
        decoder.stream->settings().rgba_output ? FrameFormat::Rgba : FrameFormat::Indexed;
    const bool placed = info->palette.has_value();
    auto frame = to_frame(std::move(*info), std::move(pixels).value(), format, placed);
    if (!frame) return std::move(frame).error();
    return std::optional<std::unique_ptr<Frame>>(std::move(frame).value());
  }
};

Result<ReadFrameWork> prepare_read_frame(Decoder& decoder) {
  ReadFrameWork work;
  work.stream = decoder.stream.get();
  return work;
}

// Members that read the current frame's state, which pending reads change.
Result<uint32_t> get_buffer_size(const Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  return decoder.stream->buffer_size();
}
Result<uint32_t> get_line_length(const Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  return decoder.stream->line_length();
}
Result<int16_t> get_loops(const Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  return decoder.stream->loops();
}

std::optional<uint8_t> get_bg_color(const Decoder& decoder) { return decoder.stream->bg_color(); }
uint16_t get_height(const Decoder& decoder) { return decoder.stream->height(); }
uint16_t get_width(const Decoder& decoder) { return decoder.stream->width(); }

std::optional<ByteBuffer> get_global_palette(const Decoder& decoder) {
  const auto& palette = decoder.stream->global_palette();
  if (!palette) return std::nullopt;
  return ByteBuffer{*palette, {}};
}

Result<ByteBuffer> get_palette(const Decoder& decoder) {
  if (auto idle = binding::idle(decoder); !idle) return std::move(idle).error();
  auto palette = decoder.stream->palette();
  if (auto* error = std::get_if<gif::DecodeError>(&palette)) {
    return decode_failure("Failed to get the palette: ", *error);
  }
  // The table belongs to the decoder, which outlives the call: one copy.
  return ByteBuffer{std::get<std::span<const uint8_t>>(palette), {}};
}

}  // namespace

Result<std::unique_ptr<Decoder>> Decoder::open(std::span<const uint8_t> data,
                                               const gif::DecodeSettings& settings) {
  auto copy = binding::EngineBytes::copy(data);
  if (!copy) return decode_failure("Failed to create a GIF decoder: ", gif::DecodeError::OutOfMemory);
  auto decoder = std::make_unique<Decoder>();
  decoder->input = std::move(copy).value();
  auto opened = gif::Decoder::open_in_place(decoder->input.bytes(), settings);
  if (auto* error = std::get_if<gif::DecodeError>(&opened)) {
    return decode_failure("Failed to create a GIF decoder: ", *error);
  }
  decoder->stream = std::move(std::get<std::unique_ptr<gif::Decoder>>(opened));
  return decoder;
}

size_t external_size(const Decoder& decoder) noexcept {
  return decoder.stream->footprint();
}

binding::ClassDefinition decoder_class() {
  using namespace binding;
  return ClassDefinition{
      "Decoder",
      "Decoder",
      ClassId::Decoder,
      {
          getter_entry("bgColor", getter<Decoder, get_bg_color>),
          getter_entry("bufferSize", getter<Decoder, get_buffer_size>),
          constructor_entry(constructor<Decoder, construct_decoder, kind::Bytes,
                                        kind::Optional<kind::Instance<DecodeOptions>>>),
          getter_entry("globalPalette", getter<Decoder, get_global_palette>),
          getter_entry("height", getter<Decoder, get_height>),
          getter_entry("lineLength", getter<Decoder, get_line_length>),
          getter_entry("loops", getter<Decoder, get_loops>),
          method_entry("nextFrameInfo", method<Decoder, next_frame_info>),
          getter_entry("palette", getter<Decoder, get_palette>),
          method_entry("readNextFrame", method<Decoder, read_next_frame>),
          getter_entry("width", getter<Decoder, get_width>),
          method_entry("readNextFrameAsync", async_method<Decoder, prepare_read_frame>),
      }};
}

}  // namespace gifsmith
