// Hexadecimal colour text.
//
// Written form: '#' and two upper-case digits per channel, red, green, blue
// and optionally alpha (#0A0B0C, #FF000080). The shorthand form keeps one
// digit per channel and is used only when every channel's two digits are
// equal (#FFAA00 -> #FA0).
//
// Read form: any number of leading '#', then 3 (RGB shorthand), 4 (RGBA
// shorthand), 6 (RGB) or 8 (RGBA) bytes of text; shorthand digits are
// doubled and a missing alpha is FF. Each channel is an unsigned base-16
// pair, where "+F" (a plus sign and one digit) is also accepted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace gifsmith::hex {

std::string format_rgb(uint8_t r, uint8_t g, uint8_t b);
std::string format_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// Replaces "#RRGGBB[AA]" by its shorthand when every pair repeats a digit.
void apply_shorthand(std::string& text);

Result<std::array<uint8_t, 4>> parse_rgba(std::string_view text);
Result<std::array<uint8_t, 3>> parse_rgb(std::string_view text);

// Four (or three) bytes per string, in order; the first bad string decides.
Result<std::vector<uint8_t>> parse_rgba_list(std::span<const std::string> colors);
Result<std::vector<uint8_t>> parse_rgb_list(std::span<const std::string> colors);
// The same into `out`, which holds exactly four (or three) bytes per string.
Status parse_rgba_list_into(std::span<const std::string> colors, std::span<uint8_t> out);
Status parse_rgb_list_into(std::span<const std::string> colors, std::span<uint8_t> out);

}  // namespace gifsmith::hex
