// Synthetic images and measures shared by the quantiser and conversion tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gifsmith::quant::test {

// Deterministic pseudo-random numbers (a 32-bit linear congruential
// generator), so every run sees the same images.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
  // Uniform in lo..hi inclusive.
  int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }

 private:
  uint32_t state_;
};

// Something like a photograph: smooth gradients in every channel, two shapes
// with hard edges and per-pixel noise of up to +-8. Opaque RGBA.
inline std::vector<uint8_t> photo_like(int width, int height, uint32_t seed = 1) {
  Random random(seed);
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  auto channel = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      double r = 128 + 100 * std::sin(fx * 6.1 + fy * 2.3);
      double g = 120 + 90 * std::cos(fy * 5.2 - fx * 1.7);
      double b = 110 + 80 * std::sin((fx + fy) * 4.4);
      const double cx = fx - 0.6;
      const double cy = fy - 0.4;
      if (cx * cx + cy * cy < 0.04) {
        r = 230 - r * 0.3;
        g = 60 + g * 0.2;
        b = 40;
      }
      if (fx > 0.1 && fx < 0.3 && fy > 0.55 && fy < 0.9) {
        r = 20 + 40 * fy;
        g = 160;
        b = 200 - 80 * fx;
      }
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = channel(r + random.between(-8, 8));
      p[1] = channel(g + random.between(-8, 8));
      p[2] = channel(b + random.between(-8, 8));
      p[3] = 255;
    }
  }
  return px;
}

// Peak signal-to-noise ratio over red, green and blue of RGBA pixels against
// their palette colours.
inline double psnr(std::span<const uint8_t> rgba, std::span<const uint8_t> indices,
                   std::span<const uint8_t> palette) {
  double squared = 0;
  for (size_t i = 0; i < indices.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const double d = static_cast<double>(palette[3 * indices[i] + c]) - rgba[4 * i + c];
      squared += d * d;
    }
  }
  const double mse = squared / (3.0 * static_cast<double>(indices.size()));
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace gifsmith::quant::test
