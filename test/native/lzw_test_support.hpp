// Helpers shared by the LZW encoder and GIF writer tests: a deliberately
// simple and strict GIF LZW decoder, and index generators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gifsmith::test {

struct StrictDecode {
  std::vector<uint8_t> indices;
  // Data codes between consecutive Clear codes (the first entry counts the
  // codes after the initial Clear).
  std::vector<size_t> codes_per_table;
  unsigned end_width = 0;  // width at which End-of-Information was read
  std::string fault;       // empty when the code stream is exact
};

// Decodes a GIF code stream the way a strict decoder does: it must start
// with Clear, every code is read at the width the decoder's own table
// implies, End-of-Information must be present at that width, and after it
// only zero bits may complete the last byte, with no further bytes.
inline StrictDecode strict_lzw_decode(std::span<const uint8_t> data, unsigned min_code_size) {
  StrictDecode result;
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  std::vector<std::vector<uint8_t>> table;
  const auto reset = [&] {
    table.assign(end + 1, {});
    for (uint32_t i = 0; i < clear; ++i) table[i] = {static_cast<uint8_t>(i)};
  };
  unsigned width = min_code_size + 1;
  const size_t total_bits = data.size() * 8;
  size_t bit = 0;
  const auto read = [&](uint32_t& code) {
    if (bit + width > total_bits) return false;
    code = 0;
    for (unsigned k = 0; k < width; ++k, ++bit) code |= uint32_t{(data[bit / 8] >> (bit % 8)) & 1u} << k;
    return true;
  };

  uint32_t code = 0;
  if (!read(code) || code != clear) {
    result.fault = "the code stream does not start with Clear";
    return result;
  }
  reset();
  result.codes_per_table.push_back(0);
  bool have_previous = false;
  uint32_t previous = 0;
  for (;;) {
    if (!read(code)) {
      result.fault = "the data ends before End-of-Information";
      return result;
    }
    if (code == clear) {
      reset();
      width = min_code_size + 1;
      have_previous = false;
      result.codes_per_table.push_back(0);
      continue;
    }
    if (code == end) break;
    std::vector<uint8_t> string;
    if (code < table.size()) {
      string = table[code];
    } else if (code == table.size() && have_previous) {
      string = table[previous];
      string.push_back(table[previous][0]);
    } else {
      result.fault = "code " + std::to_string(code) + " is not in the table";
      return result;
    }
    ++result.codes_per_table.back();
    result.indices.insert(result.indices.end(), string.begin(), string.end());
    if (have_previous && table.size() < 4096) {
      std::vector<uint8_t> added = table[previous];
      added.push_back(string[0]);
      table.push_back(std::move(added));
      if (table.size() == (size_t{1} << width) && width < 12) ++width;
    }
    previous = code;
    have_previous = true;
  }
  result.end_width = width;
  if ((bit + 7) / 8 != data.size()) {
    result.fault = "bytes follow End-of-Information";
  } else if (bit % 8 != 0 && (data.back() >> (bit % 8)) != 0) {
    result.fault = "the last byte is not padded with zero bits";
  }
  return result;
}

// A sequence over `symbols` symbols in which every ordered pair of symbols
// occurs exactly once as neighbours (a de Bruijn sequence of order 2, made
// linear). LZW never extends a string on it, so each index is one code.
inline std::vector<uint8_t> all_pairs_sequence(unsigned symbols) {
  std::vector<uint8_t> sequence;
  for (unsigned a = 0; a < symbols; ++a) {
    sequence.push_back(static_cast<uint8_t>(a));
    for (unsigned b = a + 1; b < symbols; ++b) {
      sequence.push_back(static_cast<uint8_t>(a));
      sequence.push_back(static_cast<uint8_t>(b));
    }
  }
  sequence.push_back(0);
  return sequence;
}

// Reproducible noise: indices below `limit` (1..256).
inline std::vector<uint8_t> noise(size_t count, unsigned limit, uint64_t seed) {
  std::vector<uint8_t> out(count);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& value : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    value = static_cast<uint8_t>((state >> 32) % limit);
  }
  return out;
}

}  // namespace gifsmith::test
