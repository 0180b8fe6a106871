// NeuQuant: a palette learnt from RGBA pixels, and the mapping of colours
// to its entries.
#pragma once

#include "binding/classes.hpp"
#include "binding/registry.hpp"
#include "quant/neuquant.hpp"

namespace gifsmith {

struct NeuQuant {
  quant::NeuQuant quantiser;
};

// Native bytes held by a quantiser: its network and colour map.
size_t external_size(const NeuQuant& nq) noexcept;

binding::ClassDefinition neuquant_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::NeuQuant> {
  static constexpr ClassId id = ClassId::NeuQuant;
  static constexpr const char* name = "NeuQuant";
};
