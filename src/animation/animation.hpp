// Animation: reads a GIF as a viewer shows it, one full-canvas RGBA frame
// per image, each image drawn over what the earlier ones and their
// disposals left.
#pragma once

#include <memory>
#include <span>

#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
#include "core/error.hpp"
#include "gif/compositor.hpp"
#include "gif/decoder.hpp"

namespace gifsmith {

struct Animation {
  // One run of engine memory (freed with the JavaScript object, see
  // binding/engine_bytes.hpp): the private copy of the GIF, which `stream`
  // reads in place, then the canvas, then the area disposal 3 saves the
  // canvas under an image in.
  binding::EngineBytes memory;
  std::unique_ptr<gif::Decoder> stream;
  gif::Compositor compositor{{}, {}, {}};

  // Copies `data` and reads it up to the first image, as Decoder does; the
  // memory limit also covers the canvas and the save area.
  static Result<std::unique_ptr<Animation>> open(std::span<const uint8_t> data,
                                                 const gif::DecodeSettings& settings);
};

// Reads the next image onto the canvas and copies the canvas into memory
// from `out`, asked once for exactly the canvas bytes when a frame is read
// (never for none: a 0 x 0 canvas asks nothing). Plain C++ over the
// animation's native state: it may run on any thread that has the
// animation to itself, with `out` native memory.
gif::DecodeResult<std::optional<gif::FrameInfo>> read_composited(Animation& animation,
                                                                 gif::PixelAllocator& out) noexcept;

// Native bytes held by an animation: the object and its decoder's tables.
size_t external_size(const Animation& animation) noexcept;

inline binding::EngineBytes& engine_bytes(Animation& animation) noexcept { return animation.memory; }

binding::ClassDefinition animation_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Animation> {
  static constexpr ClassId id = ClassId::Animation;
  static constexpr const char* name = "Animation";
};
