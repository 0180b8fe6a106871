// Encoder: accumulates frames into one GIF byte stream in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/classes.hpp"
#include "binding/registry.hpp"
#include "gif/writer.hpp"

namespace gifsmith {

struct Encoder {
  gif::Writer writer;
  std::optional<std::vector<uint8_t>> palette;  // exactly as given to the constructor
  uint16_t width = 0;
  uint16_t height = 0;
};

// Native bytes held by an encoder: its stream and compression scratch.
size_t external_size(const Encoder& encoder) noexcept;

binding::ClassDefinition encoder_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::Encoder> {
  static constexpr ClassId id = ClassId::Encoder;
  static constexpr const char* name = "Encoder";
};
