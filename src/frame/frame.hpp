// Frame: one image of an animation with its placement, timing, disposal,
// transparency, palette and pixel bytes in one of four pixel formats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
#include "core/error.hpp"

namespace gifsmith {

// How a frame's pixel bytes are laid out. Hex frames hold RGBA bytes parsed
// from colour text and are treated as Rgba everywhere.
enum class FrameFormat : uint8_t { Rgba = 0, Rgb = 1, Indexed = 2, Hex = 3 };

constexpr size_t bytes_per_pixel(FrameFormat format) {
  constexpr size_t TABLE[] = {4, 3, 1, 4};
  return TABLE[static_cast<size_t>(format)];
}

// GIF89a disposal methods, as written into the Graphic Control Extension.
enum class DisposalMethod : uint8_t { Any = 0, Keep = 1, Background = 2, Previous = 3 };

struct Frame {
  uint16_t delay = 1;
  DisposalMethod dispose = DisposalMethod::Keep;
  std::optional<uint8_t> transparent;
  bool needs_user_input = false;
  uint16_t top = 0;
  uint16_t left = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool interlaced = false;
  // The palette, when the frame has one: bytes in the engine run of the
  // pixels, right after them, so that they are freed with them. Whatever
  // replaces `buffer` places the palette again (see place_pixels).
  std::optional<std::span<const uint8_t>> palette;
  // Pixels in engine memory, freed with the JavaScript object (see
  // binding/engine_bytes.hpp). They are never changed in place (setBuffer
  // replaces them), so asynchronous calls read them where they are.
  binding::EngineBytes buffer;
  std::optional<uint8_t> speed;  // quantisation speed 1..30; absent means 10
  FrameFormat format = FrameFormat::Rgba;

  // A frame as the factories make it: the pixel byte count must be
  // width x height x bytes per pixel of `format`.
  static Result<std::unique_ptr<Frame>> build(uint16_t width, uint16_t height,
                                              std::span<const uint8_t> pixels, FrameFormat format,
                                              std::optional<uint8_t> speed);
  static Result<std::unique_ptr<Frame>> build(uint16_t width, uint16_t height,
                                              binding::EngineBytes pixels, FrameFormat format,
                                              std::optional<uint8_t> speed);

  // Whether the pixel bytes still match width x height in this format.
  bool size_matches() const noexcept;
};

// Gives `frame` a new engine run holding copies of `pixels` and, after them,
// of `palette` (none when absent), as its buffer and palette. `pooled` cuts
// a small run from a shared slab (EngineBytes::allocate_pooled), as for
// decoded frames.
Status place_pixels(Frame& frame, std::span<const uint8_t> pixels,
                    std::optional<std::span<const uint8_t>> palette, bool pooled = false);

// Native bytes held by a frame: none beyond the object (the engine counts
// the pixels and the palette).
size_t external_size(const Frame& frame) noexcept;

inline binding::EngineBytes& engine_bytes(Frame& frame) noexcept { return frame.buffer; }

binding::ClassDefinition frame_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Frame> {
  static constexpr ClassId id = ClassId::Frame;
  static constexpr const char* name = "Frame";
  // Every decoded frame is an instance: its block lives in engine memory.
  static constexpr bool engine_resident = true;
};
