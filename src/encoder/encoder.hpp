// Encoder: accumulates frames into one GIF byte stream in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/async.hpp"
#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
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
