// DecodeOptions: the six decode settings a decoder is opened with.
#pragma once

#include <memory>

#include "binding/classes.hpp"
#include "binding/registry.hpp"
#include "core/error.hpp"
#include "gif/decoder.hpp"

namespace gifsmith {

struct DecodeOptions {
  gif::DecodeSettings settings;
};

inline size_t external_size(const DecodeOptions&) noexcept { return 0; }

binding::ClassDefinition decode_options_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::DecodeOptions> {
  static constexpr ClassId id = ClassId::DecodeOptions;
  static constexpr const char* name = "DecodeOptions";
};
