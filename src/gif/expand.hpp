// Index-to-RGBA expansion through a 256-entry colour table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gifsmith::gif {

// Writes lut[indices[i]] as the 4 bytes at rgba + 4i, for i < count, the
// table's words copied as they lie in memory (R, G, B, A when built from
// those bytes).
//
// The indices may share memory with the pixels in one way only: they start
// at least 3 * count bytes into `rgba` (the in-place case of a row whose
// indices fill the last quarter of its RGBA bytes). Otherwise the two must
// not overlap.
void expand_indices(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut) noexcept;

// The same, except that a pixel whose index is `key` is left as it was.
// The indices and the pixels must not overlap.
void expand_indices_keyed(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut,
                          uint8_t key) noexcept;

// The kernels expand_indices() and expand_indices_keyed() choose from,
// those this machine can run, the portable one first; for testing each of
// them.
struct ExpandKernel {
  const char* name;
  void (*run)(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut) noexcept;
  void (*run_keyed)(uint8_t* rgba, const uint8_t* indices, size_t count, const uint32_t* lut, uint8_t key) noexcept;
};
std::span<const ExpandKernel> expand_kernels() noexcept;

}  // namespace gifsmith::gif
