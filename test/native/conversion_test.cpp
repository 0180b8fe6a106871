#include "quant/conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace gifsmith::quant
