// Small helpers the optimiser and optimize() share: pixels in the compared
// form, the colour set and bounding boxes. Internal to src/gif/.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gif/optimizer.hpp"

namespace gifsmith::gif::detail {

inline constexpr size_t kLookupSlots = 512;  // open addressing, at most half full

// A pixel as the optimiser compares them: 0 when transparent, else its RGB
// with alpha 255 (in memory order R, G, B, A).
inline uint32_t load(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Pixels are read as little-endian words: alpha is the top byte.
inline uint32_t key_of(uint32_t rgba) noexcept { return (rgba >> 24) == 0 ? 0u : rgba | 0xFF000000u; }

// The first and last x in [x0, x1) where `target`'s pixel (RGBA bytes)
// compares unequal to `shown`'s word (in the compared form); false when
// none does. Words equal byte for byte are equal pixels, so runs of them
// are skipped in blocks, long ones first.
inline bool differing_span(const uint32_t* shown, const uint8_t* target, size_t x0, size_t x1, size_t& first,
                           size_t& last) noexcept {
  size_t a = x0;
  while (a + 64 <= x1 && std::memcmp(shown + a, target + 4 * a, 256) == 0) a += 64;
  for (;;) {
    while (a + 4 <= x1 && std::memcmp(shown + a, target + 4 * a, 16) == 0) a += 4;
    while (a < x1 && key_of(load(target + 4 * a)) == shown[a]) {
      ++a;
      if ((a & 3) == 0) break;
    }
    if (a >= x1) return false;
    if (key_of(load(target + 4 * a)) != shown[a]) break;
  }
  size_t b = x1;
  while (b >= a + 64 && std::memcmp(shown + b - 64, target + 4 * (b - 64), 256) == 0) b -= 64;
  for (;;) {
    while (b >= a + 4 && std::memcmp(shown + b - 4, target + 4 * (b - 4), 16) == 0) b -= 4;
    while (b > a && key_of(load(target + 4 * (b - 1))) == shown[b - 1]) {
      --b;
      if ((b & 3) == 0) break;
    }
    if (key_of(load(target + 4 * (b - 1))) != shown[b - 1]) break;
  }
  first = a;
  last = b - 1;
  return true;
}

inline void colour_bytes(uint32_t key, uint8_t* rgb) noexcept {
  uint8_t px[4];
  std::memcpy(px, &key, 4);
  rgb[0] = px[0];
  rgb[1] = px[1];
  rgb[2] = px[2];
}

inline size_t slot_of(uint32_t key) noexcept { return (key * 2654435761u) >> 23 & (kLookupSlots - 1); }

// The value of `key` (never 0) in a lookup of kLookupSlots keys (0 for an
// empty slot) with their values beside them; -1 when it is not there.
inline int find_slot_value(const uint32_t* keys, const uint8_t* values, uint32_t key) noexcept {
  for (size_t s = slot_of(key);; s = (s + 1) & (kLookupSlots - 1)) {
    if (keys[s] == key) return values[s];
    if (keys[s] == 0) return -1;
  }
}

// Up to 256 colours with their indices; keys are never 0.
struct ColourSet {
  std::array<uint32_t, kLookupSlots> keys{};
  std::array<uint8_t, kLookupSlots> values{};
  uint32_t order[256];
  unsigned count = 0;

  int find(uint32_t key) const noexcept { return find_slot_value(keys.data(), values.data(), key); }
  // The colour's index, added when new; -1 once 256 colours are full.
  int add(uint32_t key) noexcept {
    size_t s = slot_of(key);
    for (;; s = (s + 1) & (kLookupSlots - 1)) {
      if (keys[s] == key) return values[s];
      if (keys[s] == 0) break;
    }
    if (count == 256) return -1;
    keys[s] = key;
    values[s] = static_cast<uint8_t>(count);
    order[count] = key;
    return static_cast<int>(count++);
  }
};

// The smallest rectangle holding both (either may be empty).
Rect unite(const Rect& a, const Rect& b) noexcept;

// Grows a bounding box, kept as inclusive edges.
struct Box {
  size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;
  void add(size_t x, size_t y) noexcept {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  void add_row(size_t xa, size_t xb, size_t y) noexcept {
    x0 = std::min(x0, xa);
    x1 = std::max(x1, xb);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  bool empty() const noexcept { return x0 == SIZE_MAX; }
  Rect rect() const noexcept {
    if (empty()) return {};
    return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0 + 1),
                static_cast<uint16_t>(y1 - y0 + 1)};
  }
};

}  // namespace gifsmith::gif::detail
