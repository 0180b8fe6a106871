// Decoder: reads a GIF held in memory frame by frame.
#pragma once

#include <memory>
#include <span>

#include "binding/async.hpp"
#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
#include "core/error.hpp"
#include "gif/decoder.hpp"

namespace gifsmith {

struct Decoder {
  // The decoder's private copy of the GIF, in engine memory (freed with the
  // JavaScript object, see binding/engine_bytes.hpp); `stream` reads it in
  // place.
  binding::EngineBytes input;
  std::unique_ptr<gif::Decoder> stream;
  binding::AsyncQueue async;  // pending asynchronous calls

  // Copies `data` and reads it up to the first image.
  static Result<std::unique_ptr<Decoder>> open(std::span<const uint8_t> data,
                                               const gif::DecodeSettings& settings);
};

// Native bytes held by a decoder: its tables and the current colour tables.
size_t external_size(const Decoder& decoder) noexcept;

inline binding::EngineBytes& engine_bytes(Decoder& decoder) noexcept { return decoder.input; }
inline binding::AsyncQueue& async_queue(Decoder& decoder) noexcept { return decoder.async; }

binding::ClassDefinition decoder_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Decoder> {
  static constexpr ClassId id = ClassId::Decoder;
  static constexpr const char* name = "Decoder";
};
