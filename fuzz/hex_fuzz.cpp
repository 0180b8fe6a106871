// Fuzzes the hexadecimal colour text parser and formatter.
//
// The input is split at newlines into colour strings. Each string is parsed
// by the library and by a small reference written here from the text rules
// (leading number signs skipped, lengths 3/4/6/8 for RGBA and 3/6 for RGB,
// shorthand digits doubled, alpha FF when missing, pairs of hex digits or a
// plus sign and one digit); the two must agree on the bytes or on the
// status and message of the failure. The list parsers must give the bytes
// of all strings in order or the failure of the first bad one. The first
// bytes of the input, read as colours, must survive formatting, shorthand
// and parsing unchanged.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.hpp"

namespace {

using namespace gifsmith;

void check(bool condition) {
  if (!condition) std::abort();
}

std::optional<unsigned> digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The reference: bytes, or the status and message expected.
struct Expected {
  std::vector<uint8_t> bytes;
  std::optional<Error> error;
};

Expected reference(std::string_view text, size_t channels) {
  size_t start = 0;
  while (start < text.size() && text[start] == '#') ++start;
  const std::string_view body = text.substr(start);
  std::string digits;
  const size_t n = body.size();
  const bool valid_length = channels == 4 ? (n == 3 || n == 4 || n == 6 || n == 8) : (n == 3 || n == 6);
  if (!valid_length) return {{}, invalid_arg("Invalid hex: " + std::string(body))};
  if (n <= 4) {
    for (char c : body) digits.append(2, c);
  } else {
    digits.assign(body);
  }
  if (channels == 4 && digits.size() == 6) digits += "FF";
  Expected out;
  for (size_t i = 0; i < channels; ++i) {
    const char high = digits[2 * i], low = digits[2 * i + 1];
    const auto l = digit(low);
    const auto h = high == '+' ? std::optional<unsigned>(0) : digit(high);
    if (!h || !l) {
      const char* prefix = channels == 4 ? "Failed to parse hex to RGBA: " : "Failed to convert hex to rgba: ";
      return {{}, generic_failure(std::string(prefix) + "invalid digit found in string")};
    }
    out.bytes.push_back(static_cast<uint8_t>(*h << 4 | *l));
  }
  return out;
}

template <class R>
void check_same(const R& actual, const Expected& expected) {
  if (expected.error) {
    check(!actual.ok());
    check(actual.error().status == expected.error->status);
    check(actual.error().reason == expected.error->reason);
  } else {
    check(actual.ok());
    check(std::vector<uint8_t>(actual.value().begin(), actual.value().end()) == expected.bytes);
  }
}

template <size_t N>
void check_list(const Result<std::vector<uint8_t>>& actual, const std::vector<std::string>& colors) {
  std::vector<uint8_t> bytes;
  for (const std::string& color : colors) {
    Expected one = reference(color, N);
    if (one.error) return check_same(actual, one);
    bytes.insert(bytes.end(), one.bytes.begin(), one.bytes.end());
  }
  check_same(actual, Expected{bytes, std::nullopt});
}

// Formatting, with and without shorthand, parses back to the same colour.
void check_formatting(const uint8_t* c) {
  std::string rgba = hex::format_rgba(c[0], c[1], c[2], c[3]);
  std::string rgb = hex::format_rgb(c[0], c[1], c[2]);
  check(rgba.size() == 9 && rgb.size() == 7 && rgba.compare(0, 7, rgb) == 0);
  for (char ch : rgba.substr(1)) check((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'));
  for (std::string text : {rgba, rgb}) {
    for (bool shorthand : {false, true}) {
      if (shorthand) hex::apply_shorthand(text);
      auto parsed = hex::parse_rgba(text);
      check(parsed.ok());
      const auto& v = parsed.value();
      const uint8_t alpha = text.size() == 9 || text.size() == 5 ? c[3] : 255;
      check(v[0] == c[0] && v[1] == c[1] && v[2] == c[2] && v[3] == alpha);
    }
  }
  std::string shortened = rgba;
  hex::apply_shorthand(shortened);
  bool pairs_equal = true;
  for (size_t i = 1; i < 9; i += 2) pairs_equal &= rgba[i] == rgba[i + 1];
  check(shortened.size() == (pairs_equal ? 5 : 9));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> colors;
  size_t at = 0;
  for (;;) {
    const size_t end = input.find('\n', at);
    colors.emplace_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (const std::string& color : colors) {
    check_same(hex::parse_rgba(color), reference(color, 4));
    check_same(hex::parse_rgb(color), reference(color, 3));
  }
  check_list<4>(hex::parse_rgba_list(colors), colors);
  check_list<3>(hex::parse_rgb_list(colors), colors);
  if (size >= 4) check_formatting(data);
  return 0;
}
