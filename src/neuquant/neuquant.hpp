// NeuQuant: a palette learnt from RGBA pixels, and the mapping of colours
// to its entries.
#pragma once

#include <cstdint>

#include "binding/classes.hpp"
#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"
#include "quant/neuquant.hpp"

namespace gifsmith {

struct NeuQuant {
  // The learnt colour map, 4 bytes (red, green, blue, alpha) per entry in
  // ascending green, in engine memory (freed with the JavaScript object, see
  // binding/engine_bytes.hpp). The search table built from it for colour
  // lookups belongs to the thread that looks up (neuquant.cpp), so a dropped
  // quantiser holds no table of its own until its finaliser runs.
  binding::EngineBytes colour_map;
  // Unique for the life of the process: tells the thread's search table
  // which quantiser it was built for.
  uint64_t serial = 0;

  NeuQuant() noexcept;
  ~NeuQuant();
  NeuQuant(const NeuQuant&) = delete;
  NeuQuant& operator=(const NeuQuant&) = delete;

  // The colour map of `learnt` in engine memory.
  static Result<std::unique_ptr<NeuQuant>> keep(const quant::NeuQuant& learnt);
};

// Native bytes held by a quantiser beyond its engine memory: none worth
// reporting.
size_t external_size(const NeuQuant& nq) noexcept;

inline binding::EngineBytes& engine_bytes(NeuQuant& nq) noexcept { return nq.colour_map; }

binding::ClassDefinition neuquant_class();

}  // namespace gifsmith

template <>
struct gifsmith::binding::ClassTraits<gifsmith::NeuQuant> {
  static constexpr ClassId id = ClassId::NeuQuant;
  static constexpr const char* name = "NeuQuant";
};
