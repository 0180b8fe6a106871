// Decoder: reads a GIF held in memory frame by frame.
#pragma once

#include <memory>
#include <span>

#include "binding/classes.hpp"
#include "binding/registry.hpp"
#include "core/error.hpp"
#include "gif/decoder.hpp"

namespace gifsmith {

struct Decoder {
  std::unique_ptr<gif::Decoder> stream;

  // Copies `data` and reads it up to the first image.
  static Result<std::unique_ptr<Decoder>> open(std::span<const uint8_t> data,
                                               const gif::DecodeSettings& settings);
};

// Native bytes held by a decoder: mostly its copy of the input.
size_t external_size(const Decoder& decoder) noexcept;

binding::ClassDefinition decoder_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Decoder> {
  static constexpr ClassId id = ClassId::Decoder;
  static constexpr const char* name = "Decoder";
};
