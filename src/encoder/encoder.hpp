// Encoder: accumulates frames into one GIF byte stream in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/async.hpp"
#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
#include "gif/compositor.hpp"
#include "gif/optimizer.hpp"
#include "gif/writer.hpp"

namespace gifsmith {

struct Encoder {
  gif::Writer writer;
  // The stream written so far. After every call the writer's new bytes move
  // into engine memory tied to the JavaScript object (freed with it, see
  // binding/engine_bytes.hpp), so a dropped encoder's stream does not wait
  // for its finaliser; `written` bytes of it are used, and whatever could not
  // be moved stays with the writer until the next call.
  binding::EngineBytes stream;
  size_t written = 0;
  std::optional<std::vector<uint8_t>> palette;  // exactly as given to the constructor
  uint16_t width = 0;
  uint16_t height = 0;

  // Optimising (setOptimize). Its memory (the optimiser's, then the canvas
  // of the frames as given, then the disposal-3 save area when a frame asks
  // for one) is the first `prefix` bytes of `stream`, before the GIF bytes,
  // so it too is engine memory freed with the object.
  bool optimize = false;
  size_t frames = 0;  // frames written, by either path
  gif::CanvasSize first_canvas;  // the canvas the first frame gave
  size_t prefix = 0;
  std::optional<gif::Optimizer> optimizer;
  uint16_t canvas_width = 0, canvas_height = 0;
  bool saving = false;                // the prefix holds the save area
  gif::Rect source_rect;              // the last frame given, clipped to the canvas
  uint8_t source_dispose = 1;         // and its disposal, applied before the next
  bool source_shown = true;           // the optimiser's canvas shown equals the canvas of frames as given

  binding::AsyncQueue async;  // pending asynchronous calls
};

// Native bytes held by an encoder: what its writer holds, and its palette.
size_t external_size(const Encoder& encoder) noexcept;

inline binding::EngineBytes& engine_bytes(Encoder& encoder) noexcept { return encoder.stream; }
inline binding::AsyncQueue& async_queue(Encoder& encoder) noexcept { return encoder.async; }

binding::ClassDefinition encoder_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Encoder> {
  static constexpr ClassId id = ClassId::Encoder;
  static constexpr const char* name = "Encoder";
};
