/*
 * Opens a GIF as an Animation that hands out whole-canvas RGBA frames, and defines its JavaScript
 * class. Animation::open checks the size and limits first, then puts the file's bytes, the canvas
 * and a second canvas-sized area in one engine allocation used by the decoder and the compositor.
 * Both reads go through read_composited, which draws the next image and copies the canvas out, and
 * then composited_frame, which makes the Frame. They share the decoder and canvas, so asynchronous
 * reads run serially, and the synchronous read and the loop count first require that none is
 * pending.
 */
#include "animation/animation.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "binding/async.hpp"
#include "binding/call.hpp"
#include "decoder/decode_options.hpp"
#include "frame/frame.hpp"

namespace gifsmith {

namespace {

namespace kind = binding::kind;

Error decode_failure(const char* prefix, gif::DecodeError error) {
  return generic_failure(std::string(prefix) + gif::message(error));
}

// Failures while opening carry this prefix and failures while reading carry the next one, so the
// message tells which stage failed.
constexpr const char* OPEN_FAILURE = "Failed to create a GIF decoder: ";
constexpr const char* NEXT_FRAME_FAILURE = "Failed to get next frame info: ";

// The canvas starts on a cache line of its own.
constexpr size_t kCanvasAlignment = 64;

Result<std::unique_ptr<Animation>> construct_animation(std::span<const uint8_t> data,
                                                       std::optional<DecodeOptions*> options) {
  return Animation::open(data, options ? (*options)->settings : gif::DecodeSettings{});
}

// The frame's copy of the canvas goes straight into engine memory.
class EngineAllocator final : public gif::PixelAllocator {
 public:
  // Only the module's own failures can be caught here (the engine's end
  // the process inside the Node-API call): they make the read report
  // OutOfMemory.
  uint8_t* allocate(size_t size) noexcept override {
    // The method is noexcept, so an exception leaving it would end the process.
    try {
      auto bytes = binding::EngineBytes::allocate(size);
      if (!bytes) return nullptr;
      pixels = std::move(bytes).value();
      return pixels.data();
    } catch (...) {
      return nullptr;
    }
  }
  // Stays empty when the read fails, reaches the end or has an empty canvas, since allocate is not
  // called then.
  binding::EngineBytes pixels;
};

using FrameResult = Result<std::optional<std::unique_ptr<Frame>>>;

// The frame of one read: the canvas copy in `pixels`, with the image's
// timing and disposal.
FrameResult composited_frame(const Animation& animation,
                             gif::DecodeResult<std::optional<gif::FrameInfo>>& read,
                             binding::EngineBytes pixels) {
  if (auto* error = std::get_if<gif::DecodeError>(&read)) {
    return decode_failure(NEXT_FRAME_FAILURE, *error);
  }
  auto& info = std::get<std::optional<gif::FrameInfo>>(read);
  // The end of the animation is a successful result holding no frame, not an error.
  if (!info) return std::optional<std::unique_ptr<Frame>>();
  // The pixels cover the whole canvas, so the frame takes the canvas size and not the placement or
  // size of the image just drawn.
  const gif::CanvasSize size = animation.compositor.size();
  auto frame = std::make_unique<Frame>();
  frame->delay = info->delay;
  frame->dispose = static_cast<DisposalMethod>(info->dispose);
  frame->needs_user_input = info->needs_user_input;
  frame->width = static_cast<uint16_t>(size.width);
  frame->height = static_cast<uint16_t>(size.height);
  frame->buffer = std::move(pixels);
  frame->format = FrameFormat::Rgba;
  return std::optional<std::unique_ptr<Frame>>(std::move(frame));
}

FrameResult read_next_frame(Animation& animation) {
  // A pending asynchronous read advances the same decoder and canvas, so reading now would
  // interfere with it.
  if (auto idle = binding::idle(animation); !idle) return std::move(idle).error();
  EngineAllocator allocator;
  auto read = read_composited(animation, allocator);
  return composited_frame(animation, read, std::move(allocator.pixels));
}

// readNextFrameAsync: images are drawn one after the other, each once every
// earlier call on the animation has settled. The canvas copy always has
// the canvas size, so it goes straight into a Buffer allocated on the
// JavaScript thread.
struct ReadCompositedWork {
  // Each image is drawn over the canvas the previous one left, so two runs must neither overlap
  // nor change places.
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Serial;

  Animation* animation = nullptr;  // alive while the call is pending
  binding::PooledPixels allocator;
  gif::DecodeResult<std::optional<gif::FrameInfo>> read;

  // Even the end of the stream is found only by running the read.
  bool has_work() const noexcept { return true; }

  Status begin(Animation& self) {
    allocator.begin(binding::CallEnvironment::current(), self.compositor.canvas().size());
    return {};
  }

  // Keeps failures in read too; finish turns them into errors.
  void run() noexcept { read = read_composited(*animation, allocator); }

  FrameResult finish(Animation& self) {
    // With no image there are no pixels to take; composited_frame returns before it uses the empty
    // bytes.
    if (gif::failed(read) || !std::get<std::optional<gif::FrameInfo>>(read)) {
      return composited_frame(self, read, binding::EngineBytes());
    }
    auto pixels = allocator.take(binding::CallEnvironment::current());
    if (!pixels) return decode_failure(NEXT_FRAME_FAILURE, gif::DecodeError::OutOfMemory);
    return composited_frame(self, read, std::move(pixels).value());
  }
};

Result<ReadCompositedWork> prepare_read_composited(Animation& animation) {
  ReadCompositedWork work;
  work.animation = &animation;
  return work;
}

uint32_t get_width(const Animation& animation) { return animation.compositor.size().width; }
uint32_t get_height(const Animation& animation) { return animation.compositor.size().height; }
// The loop count can still be found by reads that are pending.
Result<int16_t> get_loops(const Animation& animation) {
  // Returns an error while reads are pending, where the width and height getters need no such
  // check.
  if (auto idle = binding::idle(animation); !idle) return std::move(idle).error();
  return animation.stream->loops();
}

}  // namespace

Result<std::unique_ptr<Animation>> Animation::open(std::span<const uint8_t> data,
                                                   const gif::DecodeSettings& options) {
  const gif::DecodeSettings settings = gif::animation_settings(options);
  // The screen and the first image, read where the caller's bytes are:
  // nothing is allocated for a GIF refused here.
  auto canvas = gif::animation_canvas(data, settings);
  if (auto* error = std::get_if<gif::DecodeError>(&canvas)) return decode_failure(OPEN_FAILURE, *error);
  const gif::CanvasSize size = std::get<gif::CanvasSize>(canvas);
  const uint64_t canvas_bytes = gif::canvas_bytes(size);
  // Tested before allocating, so a canvas over the limit costs no memory.
  if (gif::compositor_bytes(size) > settings.memory_limit) {
    return decode_failure(OPEN_FAILURE, gif::DecodeError::MemoryLimit);
  }

  // Rounds the file size up to a multiple of 64: 100 bytes put the canvas at offset 128, while 128
  // bytes leave it at 128. With a canvas of 400 bytes the second area then starts at 528 and the
  // total is 928.
  const size_t canvas_at = (data.size() + kCanvasAlignment - 1) / kCanvasAlignment * kCanvasAlignment;
  // The sum is made in 64 bits, so where size_t is narrower the next test sees the true total
  // before the cast.
  const uint64_t total = canvas_at + 2 * canvas_bytes;
  if (total > SIZE_MAX) return decode_failure(OPEN_FAILURE, gif::DecodeError::OutOfMemory);
  auto memory = binding::EngineBytes::allocate(static_cast<size_t>(total));
  if (!memory) return decode_failure(OPEN_FAILURE, gif::DecodeError::OutOfMemory);
  auto animation = std::make_unique<Animation>();
  // The animation owns the block before any pointer into it is handed out; the block must stay in
  // place while the stream and compositor use it.
  animation->memory = std::move(memory).value();
  uint8_t* base = animation->memory.data();
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!data.empty()) std::memcpy(base, data.data(), data.size());

  // Decodes from the copy, so the caller's bytes need not outlive this call.
  auto opened = gif::Decoder::open_in_place({base, data.size()}, settings);
  if (auto* error = std::get_if<gif::DecodeError>(&opened)) return decode_failure(OPEN_FAILURE, *error);
  animation->stream = std::move(std::get<std::unique_ptr<gif::Decoder>>(opened));
  const size_t bytes = static_cast<size_t>(canvas_bytes);
  animation->compositor = gif::Compositor(size, {base + canvas_at, bytes}, {base + canvas_at + bytes, bytes});
  return animation;
}

// Shared by both kinds of read, which differ only in the allocator. The copy is needed because the
// next image is drawn on the same canvas.
gif::DecodeResult<std::optional<gif::FrameInfo>> read_composited(Animation& animation,
                                                                 gif::PixelAllocator& out) noexcept {
  auto read = gif::composite_next(*animation.stream, animation.compositor);
  if (gif::failed(read) || !std::get<std::optional<gif::FrameInfo>>(read)) return read;
  const std::span<const uint8_t> canvas = animation.compositor.canvas();
  // An empty canvas skips the allocation and still returns the image's information.
  if (!canvas.empty()) {
    uint8_t* pixels = out.allocate(canvas.size());
    // The image is already drawn by now, and this failure does not undo that.
    if (pixels == nullptr) return gif::DecodeError::OutOfMemory;
    std::memcpy(pixels, canvas.data(), canvas.size());
  }
  return read;
}

size_t external_size(const Animation& animation) noexcept {
  // The stream is null until open has set it.
  return sizeof(Animation) + (animation.stream ? animation.stream->footprint() : 0);
}

binding::ClassDefinition animation_class() {
  using namespace binding;
  // The kinds after construct_animation match its parameters in order: the bytes, then the
  // optional DecodeOptions.
  return ClassDefinition{
      "Animation",
      "Animation",
      ClassId::Animation,
      {
          constructor_entry(constructor<Animation, construct_animation, kind::Bytes,
                                        kind::Optional<kind::Instance<DecodeOptions>>>),
          getter_entry("height", getter<Animation, get_height>),
          getter_entry("loops", getter<Animation, get_loops>),
          method_entry("readNextFrame", method<Animation, read_next_frame>),
          getter_entry("width", getter<Animation, get_width>),
          method_entry("readNextFrameAsync", async_method<Animation, prepare_read_composited>),
      }};
}

}  // namespace gifsmith
