// The exported colour functions: hex text to and from colour bytes, and the
// expansion of palette-indexed pixels.
#pragma once

#include <string>
#include <vector>

#include "binding/engine_bytes.hpp"
#include "binding/registry.hpp"

namespace gifsmith {

// Colour text parsed straight into engine memory: four bytes (RGBA) or three
// (RGB) per string, in order; the first bad string decides the error.
Result<binding::EngineBytes> parse_hex_rgba(const std::vector<std::string>& colors);
Result<binding::EngineBytes> parse_hex_rgb(const std::vector<std::string>& colors);

// rgbaToHex, rgbToHex, hexToRgba, hexToRgb, indexedToRgba, indexedToHex.
std::vector<binding::FunctionExport> util_exports();

}  // namespace gifsmith
