// The exported colour functions: hex text to and from colour bytes, and the
// expansion of palette-indexed pixels.
#pragma once

#include <vector>

#include "binding/registry.hpp"

namespace gifsmith {

// rgbaToHex, rgbToHex, hexToRgba, hexToRgb, indexedToRgba, indexedToHex.
std::vector<binding::FunctionExport> util_exports();

}  // namespace gifsmith
