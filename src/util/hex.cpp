/*
 * Turns colour channels into hex text and back. Reading takes one path for both sizes: leading
 * number signs are dropped, the body is brought to two characters per channel, and each pair
 * becomes a byte. The list readers run that path string by string, either into a new vector or
 * into memory the caller has sized. No state is kept between calls, and the first failure ends a
 * read.
 */
#include "util/hex.hpp"

#include <cstring>
#include <optional>

namespace gifsmith::hex {

namespace {

constexpr char DIGITS[] = "0123456789ABCDEF";

void append_channel(std::string& out, uint8_t value) {
  out.push_back(DIGITS[value >> 4]);
  out.push_back(DIGITS[value & 0x0F]);
}

std::optional<uint8_t> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// One channel: two hex digits, or '+' and one digit.
std::optional<uint8_t> pair_value(char high, char low) {
  // Both forms need a digit here, so a plus sign is refused in this place: "+F" gives 15, "F+"
  // gives nothing.
  auto l = digit_value(low);
  if (!l) return std::nullopt;
  if (high == '+') return *l;
  auto h = digit_value(high);
  if (!h) return std::nullopt;
  // The high digit counts sixteen times: "2F" is 2 << 4 | 15, which is 47.
  return static_cast<uint8_t>(*h << 4 | *l);
}

std::string_view skip_number_signs(std::string_view text) {
  size_t start = text.find_first_not_of('#');
  // With nothing but number signs, or no text, substr(npos) would throw; the empty body returned
  // instead is refused by expand for its length.
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Builds the full-length digit text: shorthand doubled, alpha FF appended
// when `with_alpha` and the text has none.
std::optional<std::string> expand(std::string_view body, bool with_alpha) {
  std::string out;
  switch (body.size()) {
    case 3:
    case 4:
      // A fourth channel is refused, not dropped, when the caller wants three.
      if (body.size() == 4 && !with_alpha) return std::nullopt;
      for (char c : body) out.append(2, c);
      break;
    case 6:
    case 8:
      if (body.size() == 8 && !with_alpha) return std::nullopt;
      out.assign(body);
      break;
    default:
      return std::nullopt;
  }
  if (with_alpha && out.size() == 6) out += "FF";
  return out;
}

// N is the channel count, and 4 asks for alpha. A bad length and a bad digit fail as different
// errors, and only the first quotes the text.
template <size_t N>
Result<std::array<uint8_t, N>> parse(std::string_view text, const char* failure) {
  std::string_view body = skip_number_signs(text);
  auto digits = expand(body, N == 4);
  if (!digits) return invalid_arg("Invalid hex: " + std::string(body));
  std::array<uint8_t, N> out{};
  // expand has returned exactly 2 * N characters, so both reads stay inside the string.
  for (size_t i = 0; i < N; ++i) {
    auto value = pair_value((*digits)[2 * i], (*digits)[2 * i + 1]);
    if (!value) return generic_failure(std::string(failure) + "invalid digit found in string");
    out[i] = *value;
  }
  return out;
}

// Writes through a bare pointer, so `out` must have room for colors.size() * N bytes. When a
// string fails, the colours before it are already written.
template <size_t N>
Status parse_list_into(std::span<const std::string> colors,
                       Result<std::array<uint8_t, N>> (*one)(std::string_view), uint8_t* out) {
  for (const std::string& color : colors) {
    auto value = one(color);
    if (!value) return std::move(value).error();
    std::memcpy(out, value.value().data(), N);
    out += N;
  }
  return {};
}

template <size_t N>
Result<std::vector<uint8_t>> parse_list(std::span<const std::string> colors,
                                        Result<std::array<uint8_t, N>> (*one)(std::string_view)) {
  std::vector<uint8_t> out(colors.size() * N);
  if (auto parsed = parse_list_into<N>(colors, one, out.data()); !parsed) {
    return std::move(parsed).error();
  }
  return out;
}

}  // namespace

std::string format_rgb(uint8_t r, uint8_t g, uint8_t b) {
  std::string out;
  out.reserve(7);
  out.push_back('#');
  append_channel(out, r);
  append_channel(out, g);
  append_channel(out, b);
  return out;
}

std::string format_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::string out = format_rgb(r, g, b);
  append_channel(out, a);
  return out;
}

void apply_shorthand(std::string& text) {
  if (text.size() != 7 && text.size() != 9) return;
  // Starts past the '#' and compares pairs: "#FFAA00" passes at 1, 3 and 5 and becomes "#FA0",
  // while "#FFAA01" stops at 5 and stays whole.
  for (size_t i = 1; i < text.size(); i += 2) {
    if (text[i] != text[i + 1]) return;
  }
  std::string shorter(1, '#');
  for (size_t i = 1; i < text.size(); i += 2) shorter.push_back(text[i]);
  text = std::move(shorter);
}

Result<std::array<uint8_t, 4>> parse_rgba(std::string_view text) {
  return parse<4>(text, "Failed to parse hex to RGBA: ");
}

Result<std::array<uint8_t, 3>> parse_rgb(std::string_view text) {
  return parse<3>(text, "Failed to convert hex to rgba: ");
}

Result<std::vector<uint8_t>> parse_rgba_list(std::span<const std::string> colors) {
  return parse_list<4>(colors, parse_rgba);
}

Result<std::vector<uint8_t>> parse_rgb_list(std::span<const std::string> colors) {
  return parse_list<3>(colors, parse_rgb);
}

Status parse_rgba_list_into(std::span<const std::string> colors, std::span<uint8_t> out) {
  // Checked before the first write, since parse_list_into has no bounds test of its own.
  if (out.size() != colors.size() * 4) return invalid_arg("RGBA output size does not match");
  return parse_list_into<4>(colors, parse_rgba, out.data());
}

Status parse_rgb_list_into(std::span<const std::string> colors, std::span<uint8_t> out) {
  if (out.size() != colors.size() * 3) return invalid_arg("RGB output size does not match");
  return parse_list_into<3>(colors, parse_rgb, out.data());
}

}  // namespace gifsmith::hex
