#include "quant/conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quant/neuquant.hpp"
#include "quant_test_images.hpp"

namespace gifsmith::quant {
namespace {

using Bytes = std::vector<uint8_t>;

IndexedImage converted(const Bytes& pixels, PixelLayout layout = PixelLayout::Rgba, uint8_t speed = 10) {
  Result<IndexedImage> result = to_indexed(pixels, layout, speed);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().reason);
  return std::move(result).value();
}

TEST(Conversion, ExactPaletteExamples) {
  struct Case {
    const char* name;
    PixelLayout layout;
    Bytes pixels;
    Bytes palette;
    Bytes indices;
    std::optional<uint8_t> transparent;
  };
  const Case cases[] = {
      {"no pixels", PixelLayout::Rgba, {}, {}, {}, std::nullopt},
      {"no RGB pixels", PixelLayout::Rgb, {}, {}, {}, std::nullopt},
      {"transparent value sorts first",
       PixelLayout::Rgba,
       {10, 20, 30, 255, 10, 20, 30, 0},
       {10, 20, 30, 10, 20, 30},
       {1, 0},
       0},
      {"partial alpha is opaque", PixelLayout::Rgba, {200, 100, 50, 128}, {200, 100, 50}, {0}, std::nullopt},
      {"sorted by red, green, blue",
       PixelLayout::Rgba,
       {9, 0, 0, 255, 1, 9, 0, 1, 1, 2, 9, 255, 1, 2, 3, 255, 9, 0, 0, 77},
       {1, 2, 3, 1, 2, 9, 1, 9, 0, 9, 0, 0},
       {3, 2, 1, 0, 3},
       std::nullopt},
      {"RGB is widened to opaque",
       PixelLayout::Rgb,
       {5, 5, 5, 0, 0, 0, 5, 5, 5},
       {0, 0, 0, 5, 5, 5},
       {1, 0, 1},
       std::nullopt},
      // Every alpha-0 pixel takes the last one's colour, (4, 5, 6).
      {"transparent pixels share the last one's colour",
       PixelLayout::Rgba,
       {1, 2, 3, 0, 9, 9, 9, 255, 4, 5, 6, 0, 1, 2, 3, 255},
       {1, 2, 3, 4, 5, 6, 9, 9, 9},
       {1, 2, 1, 0},
       1},
  };
  // Long enough for the eight-pixel scan: opaque black, opaque (1, 0, 0),
  // the colour black's slot holds until black arrives, and transparent
  // black.
  Case near_black{"black, nearly black and transparent black", PixelLayout::Rgba, {}, {0, 0, 0, 0, 0, 0, 1, 0, 0},
                  {}, 0};
  for (int i = 0; i < 16; ++i) {
    const uint8_t kind = "BRTBRBBR"[i % 8];
    const Bytes pixel = kind == 'B' ? Bytes{0, 0, 0, 255} : kind == 'R' ? Bytes{1, 0, 0, 255} : Bytes{0, 0, 0, 0};
    near_black.pixels.insert(near_black.pixels.end(), pixel.begin(), pixel.end());
    near_black.indices.push_back(kind == 'B' ? 1 : kind == 'R' ? 2 : 0);
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(near_black);
  for (const Case& c : all) {
    const IndexedImage image = converted(c.pixels, c.layout);
    EXPECT_EQ(image.palette, c.palette) << c.name;
    EXPECT_EQ(image.indices, c.indices) << c.name;
    EXPECT_EQ(image.transparent, c.transparent) << c.name;
  }
}

TEST(Conversion, ConvertsAPrivateCopy) {
  const Bytes pixels{10, 20, 30, 0, 40, 50, 60, 9};
  const Bytes before = pixels;
  const IndexedImage image = converted(pixels);
  EXPECT_EQ(pixels, before);
  EXPECT_EQ(image.palette, (Bytes{10, 20, 30, 40, 50, 60}));
}

// n distinct opaque colours, each appearing once, then the first of them
// repeated.
Bytes distinct_colours(size_t n, size_t repeats) {
  Bytes pixels;
  for (size_t i = 0; i < n + repeats; ++i) {
    const size_t k = i < n ? i : 0;
    pixels.insert(pixels.end(), {static_cast<uint8_t>(k * 37), static_cast<uint8_t>(k >> 8), 3, 255});
  }
  return pixels;
}

TEST(Conversion, TwoHundredFiftySixColoursStayExact) {
  const Bytes pixels = distinct_colours(256, 100);
  const IndexedImage image = converted(pixels);
  ASSERT_EQ(image.palette.size(), 768u);
  ASSERT_EQ(image.indices.size(), 356u);
  for (size_t i = 0; i < image.indices.size(); ++i) {
    EXPECT_TRUE(std::equal(&pixels[4 * i], &pixels[4 * i + 3], &image.palette[3 * image.indices[i]])) << i;
  }
  // The reds are all different, so sorting puts them in order.
  for (size_t k = 0; k < 256; ++k) EXPECT_EQ(image.palette[3 * k], k);
}

TEST(Conversion, TheTwoHundredFiftySeventhColourSwitchesToTheQuantiser) {
  // The first 257 pixels all differ; the thousands of repeats after them
  // would make any count of the whole image's colours irrelevant.
  const Bytes pixels = distinct_colours(257, 5000);
  const IndexedImage image = converted(pixels, PixelLayout::Rgba, 1);
  EXPECT_EQ(image.palette.size(), 768u);
  EXPECT_EQ(image.indices.size(), 5257u);
  EXPECT_EQ(image.palette, NeuQuant::learn(1, 256, pixels).value().colour_map_rgb());
}

// On the quantised path the indices are the quantiser's, learnt from the
// normalised pixels with the speed as sample factor, and every transparent
// pixel maps to the transparent index.
TEST(Conversion, QuantisedPathUsesTheQuantiserOnNormalisedPixels) {
  Bytes pixels = test::photo_like(90, 70, 5);
  test::Random random(2);
  for (size_t i = 0; i < pixels.size() / 4; ++i) {
    if (i % 7 == 0) pixels[4 * i + 3] = 0;
    if (i % 11 == 0) pixels[4 * i + 3] = static_cast<uint8_t>(random.between(1, 254));
  }
  Bytes normalised = pixels;
  size_t last_transparent = 0;
  for (size_t i = 0; i < pixels.size() / 4; ++i) {
    if (pixels[4 * i + 3] == 0) last_transparent = i;
  }
  for (size_t i = 0; i < pixels.size() / 4; ++i) {
    if (pixels[4 * i + 3] == 0) {
      std::copy_n(&pixels[4 * last_transparent], 3, &normalised[4 * i]);
    } else {
      normalised[4 * i + 3] = 255;
    }
  }

  for (uint8_t speed : {1, 10, 30}) {
    const IndexedImage image = converted(pixels, PixelLayout::Rgba, speed);
    const NeuQuant quantiser = NeuQuant::learn(speed, 256, normalised).value();
    ASSERT_EQ(image.palette, quantiser.colour_map_rgb()) << int{speed};
    ASSERT_EQ(image.indices.size(), pixels.size() / 4);
    const Rgba transparent{pixels[4 * last_transparent], pixels[4 * last_transparent + 1],
                           pixels[4 * last_transparent + 2], 0};
    ASSERT_EQ(image.transparent, quantiser.index_of(transparent)) << int{speed};
    for (size_t i = 0; i < image.indices.size(); ++i) {
      const uint8_t* p = &normalised[4 * i];
      ASSERT_EQ(image.indices[i], quantiser.index_of({p[0], p[1], p[2], p[3]})) << "pixel " << i;
      if (pixels[4 * i + 3] == 0) {
        ASSERT_EQ(image.indices[i], image.transparent) << "pixel " << i;
      }
    }
  }
}

// The conversion as plainly as it can be written: normalise a copy, count
// the colours of the whole image, then either sort them into the palette and
// look every pixel up, or learn a quantiser and ask index_of for every pixel.
IndexedImage reference_conversion(const Bytes& pixels, PixelLayout layout, uint8_t speed) {
  const size_t bytes = layout == PixelLayout::Rgba ? 4 : 3;
  const size_t count = pixels.size() / bytes;
  std::optional<Rgba> transparent;
  for (size_t i = 0; layout == PixelLayout::Rgba && i < count; ++i) {
    if (pixels[4 * i + 3] == 0) transparent = Rgba{pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], 0};
  }
  Bytes rgba(4 * count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = &pixels[bytes * i];
    const bool clear = layout == PixelLayout::Rgba && p[3] == 0;
    const Rgba colour = clear ? *transparent : Rgba{p[0], p[1], p[2], 255};
    std::copy(colour.begin(), colour.end(), &rgba[4 * i]);
  }
  std::map<Rgba, uint8_t> colours;
  for (size_t i = 0; i < count; ++i) colours.emplace(Rgba{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]}, 0);

  IndexedImage image;
  image.indices.resize(count);
  if (colours.size() <= 256) {
    uint8_t position = 0;
    for (auto& [colour, index] : colours) {
      index = position++;
      image.palette.insert(image.palette.end(), colour.begin(), colour.begin() + 3);
    }
    for (size_t i = 0; i < count; ++i) {
      image.indices[i] = colours.at(Rgba{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]});
    }
    if (transparent) image.transparent = colours.at(*transparent);
    return image;
  }
  const NeuQuant quantiser = NeuQuant::learn(speed, 256, rgba).value();
  image.palette = quantiser.colour_map_rgb();
  for (size_t i = 0; i < count; ++i) {
    image.indices[i] =
        static_cast<uint8_t>(quantiser.index_of({rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]}));
  }
  if (transparent) image.transparent = static_cast<uint8_t>(quantiser.index_of(*transparent));
  return image;
}

void expect_as_reference(const Bytes& pixels, PixelLayout layout, uint8_t speed, const std::string& name) {
  const IndexedImage expected = reference_conversion(pixels, layout, speed);
  const IndexedImage image = converted(pixels, layout, speed);
  EXPECT_EQ(image.palette, expected.palette) << name;
  EXPECT_EQ(image.transparent, expected.transparent) << name;
  ASSERT_EQ(image.indices.size(), expected.indices.size()) << name;
  const auto differ = std::mismatch(image.indices.begin(), image.indices.end(), expected.indices.begin());
  EXPECT_TRUE(differ.first == image.indices.end())
      << name << ": first difference at pixel " << (differ.first - image.indices.begin());
}

// Pixels drawn from `colours` random colours, in runs of random length, as
// RGBA (alpha random: 0 for about one pixel in `clear_one_in`, 0 never when
// that is 0, otherwise anything from 1 to 255) or RGB.
Bytes few_colour_image(test::Random& random, size_t count, size_t colours, PixelLayout layout,
                       uint32_t clear_one_in) {
  std::vector<Rgba> drawn(colours);
  for (Rgba& c : drawn) c = {random.byte(), random.byte(), random.byte(), 0};
  Bytes pixels;
  while (pixels.size() < (layout == PixelLayout::Rgba ? 4 : 3) * count) {
    const Rgba& c = drawn[random.next() % colours];
    for (int run = random.between(1, 6); run > 0; --run) {
      pixels.insert(pixels.end(), c.begin(), c.begin() + 3);
      if (layout == PixelLayout::Rgb) continue;
      const bool clear = clear_one_in != 0 && random.next() % clear_one_in == 0;
      pixels.push_back(clear ? 0 : static_cast<uint8_t>(random.between(1, 255)));
    }
  }
  pixels.resize((layout == PixelLayout::Rgba ? 4 : 3) * count);
  return pixels;
}

TEST(Conversion, MatchesThePlainConversionOnRandomImages) {
  test::Random random(31);
  for (PixelLayout layout : {PixelLayout::Rgba, PixelLayout::Rgb}) {
    for (size_t colours : {1u, 2u, 17u, 255u, 256u, 300u}) {
      for (uint32_t clear_one_in : {0u, 2u, 50u}) {
        for (size_t count : {1u, 7u, 5000u, 40000u}) {
          const Bytes pixels = few_colour_image(random, count, colours, layout, clear_one_in);
          expect_as_reference(pixels, layout, 10,
                              std::to_string(colours) + " colours, " + std::to_string(count) + " pixels, clear 1 in " +
                                  std::to_string(clear_one_in) + (layout == PixelLayout::Rgb ? ", RGB" : ""));
        }
      }
    }
  }
}

// 256 colours all through the image and one more only near its end: every
// pixel before it has been numbered on the exact path when the conversion
// has to switch to the quantiser.
TEST(Conversion, MatchesThePlainConversionWhenTheLastColourComesLate) {
  test::Random random(32);
  for (uint32_t clear_one_in : {0u, 9u}) {
    for (size_t from_end : {1u, 2u, 300u}) {
      Bytes pixels = few_colour_image(random, 30000, 255, PixelLayout::Rgba, clear_one_in);
      const size_t last = pixels.size() / 4 - from_end;
      // The 256th colour, then with the 257th (or the transparent colour as
      // 256th) only at `last`.
      std::copy_n(Bytes{1, 2, 3, 200}.begin(), 4, &pixels[4 * (last - 1)]);
      std::copy_n(Bytes{250, 251, 252, 255}.begin(), 4, &pixels[4 * last]);
      expect_as_reference(pixels, PixelLayout::Rgba, 10,
                          "257th colour " + std::to_string(from_end) + " from the end, clear 1 in " +
                              std::to_string(clear_one_in));
    }
  }
}

// Many colours, so the cache in front of the quantiser's lookups sees
// collisions and evictions: opaque, nearly opaque, and with transparency.
TEST(Conversion, CachedQuantisedMappingMatchesIndexOf) {
  test::Random random(33);
  for (int variant = 0; variant < 3; ++variant) {
    Bytes pixels = test::photo_like(300, 220, 40 + variant);
    for (size_t i = 0; i < pixels.size() / 4; ++i) {
      if (variant == 1 && i % 5 == 0) pixels[4 * i + 3] = 254;
      if (variant == 2 && random.next() % 13 == 0) pixels[4 * i + 3] = 0;
      if (i % 3 == 0) pixels[4 * i + random.next() % 3] = random.byte();
    }
    for (uint8_t speed : {1, 10}) {
      expect_as_reference(pixels, PixelLayout::Rgba, speed,
                          "variant " + std::to_string(variant) + ", speed " + std::to_string(speed));
    }
  }

  // Groups of 256 colours that differ in blue alone, twice over in random
  // order: many of them meet in one cache slot, and only the whole colour
  // tells them apart.
  std::vector<Rgba> grid;
  for (int rg = 0; rg < 256; ++rg) {
    for (int b = 0; b < 256; ++b) {
      grid.push_back({static_cast<uint8_t>(rg % 16 * 17), static_cast<uint8_t>(rg / 16 * 17), static_cast<uint8_t>(b), 255});
    }
  }
  Bytes pixels;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = grid.size(); i > 1; --i) std::swap(grid[i - 1], grid[random.next() % i]);
    for (const Rgba& c : grid) pixels.insert(pixels.end(), c.begin(), c.end());
  }
  expect_as_reference(pixels, PixelLayout::Rgba, 10, "colours differing in blue");
}

TEST(Conversion, RgbFramesQuantiseAsOpaqueRgba) {
  const Bytes rgba = test::photo_like(64, 64, 3);
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  const IndexedImage from_rgb = converted(rgb, PixelLayout::Rgb);
  const IndexedImage from_rgba = converted(rgba);
  EXPECT_EQ(from_rgb.palette, from_rgba.palette);
  EXPECT_EQ(from_rgb.indices, from_rgba.indices);
  EXPECT_FALSE(from_rgb.transparent.has_value());
}


// Fixed inputs and a hash of every output byte (palette, indices,
// transparent index), so that work on the speed of the conversion shows at
// once if it changed a single result. The values are those of x86-64 builds
// with the vector kernels, which flush subnormal numbers while learning.
uint64_t output_hash(const IndexedImage& image) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  };
  add(image.palette.data(), image.palette.size());
  add(image.indices.data(), image.indices.size());
  const uint8_t transparent[2] = {static_cast<uint8_t>(image.transparent.has_value()), image.transparent.value_or(0)};
  add(transparent, 2);
  return h;
}

TEST(Conversion, OutputsOfFixedInputsStayTheSame) {
#if !(defined(__x86_64__) || defined(_M_X64)) || defined(GIFSMITH_NO_SIMD)
  GTEST_SKIP() << "the expected outputs are those of x86-64 vector builds";
#endif
  enum Kind { Opaque, Clear, Few, Rgb };
  struct Case {
    Kind kind;
    int width;
    int height;
    uint32_t seed;
    uint8_t speed;
    uint64_t hash;
  };
  const Case cases[] = {
      {Opaque, 320, 240, 1, 1, 0x4a2c4e5ace6eb46eull},  {Opaque, 320, 240, 1, 10, 0x3ab0f5cfeb668218ull},
      {Opaque, 320, 240, 1, 30, 0xb1b6adb589411c68ull}, {Opaque, 333, 77, 2, 1, 0xe78ce0db2b3731b7ull},
      {Opaque, 333, 77, 2, 10, 0x7227c723bd69ed9aull},  {Opaque, 333, 77, 2, 30, 0x40bb4b6488765a0full},
      {Clear, 256, 200, 3, 1, 0x0669dcd43d419f38ull},   {Clear, 256, 200, 3, 10, 0xd6685df95a8687f0ull},
      {Clear, 256, 200, 3, 30, 0xec3d6341f932260cull},  {Few, 300, 200, 4, 10, 0xc2d3c5c7f1bec7cdull},
      {Rgb, 160, 120, 5, 1, 0x6995d5d39e597d37ull},     {Rgb, 160, 120, 5, 10, 0xe9cec8c949aceb9cull},
      {Rgb, 160, 120, 5, 30, 0xa2133e94d422318bull},
      // Small frames: few pixels per cell of the mapper, few samples per
      // learning cycle, and (17 x 16 at speed 30) fewer samples than cycles.
      {Opaque, 17, 16, 6, 1, 0xf42980065dda58ceull}, {Opaque, 17, 16, 6, 30, 0x8e9f7143448c4484ull},
      {Opaque, 64, 64, 7, 1, 0x998ee064104a64cdull}, {Opaque, 64, 64, 7, 10, 0xe1fc7643daf5816bull},
      {Clear, 40, 30, 8, 10, 0xdd98f6af59ee3909ull}, {Clear, 100, 100, 9, 10, 0xbbbbbf1b2c6675c8ull},
      {Rgb, 48, 48, 10, 10, 0x98c7b2f431c54417ull},
  };
  for (const Case& c : cases) {
    Bytes pixels = test::photo_like(c.width, c.height, c.seed);
    for (size_t i = 0; i < pixels.size() / 4; ++i) {
      // Clear: bands of transparent rows and some partial alpha. Few: 64
      // colours, so the palette is exact.
      if (c.kind == Clear && (i / static_cast<size_t>(c.width)) % 9 < 2) pixels[4 * i + 3] = 0;
      if (c.kind == Clear && i % 7 == 0) pixels[4 * i + 3] = 100;
      if (c.kind == Few) {
        for (size_t k = 0; k < 3; ++k) pixels[4 * i + k] &= 0xC0;
      }
    }
    PixelLayout layout = PixelLayout::Rgba;
    if (c.kind == Rgb) {
      Bytes rgb;
      for (size_t i = 0; i < pixels.size(); i += 4) rgb.insert(rgb.end(), &pixels[i], &pixels[i + 3]);
      pixels = std::move(rgb);
      layout = PixelLayout::Rgb;
    }
    EXPECT_EQ(output_hash(converted(pixels, layout, c.speed)), c.hash)
        << "kind " << c.kind << ", " << c.width << "x" << c.height << ", speed " << int{c.speed};
  }
}

}  // namespace
}  // namespace gifsmith::quant
