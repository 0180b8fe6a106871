#include "gif/compositor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <variant>
#include <string>
#include <vector>

#include "decoder_gif_builder.hpp"

namespace {

using gifsmith::gif::canvas_size;
using gifsmith::gif::CanvasSize;
using gifsmith::gif::compositor_bytes;
using gifsmith::gif::Compositor;
using gifsmith::gif::FrameInfo;

// Pictures are rows of letters. Index i of an image is the letter 'a' + i in
// its source picture ('.' stands for index 0 too, for readability where
// that index is the transparent one). On the canvas, a letter is the colour
// of the test palette entry it names, '.' is (0, 0, 0, 0) and 'k' opaque
// black (an index beyond the palette).
//
// The test palette: a = red, b = green, c = blue, d = white, e = yellow.
const std::vector<uint8_t> kPalette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0};

struct Image {
  uint16_t left, top;
  std::vector<std::string> rows;  // its indices as letters
  uint8_t dispose = 0;
  std::optional<uint8_t> transparent = std::nullopt;
  std::vector<uint8_t> palette = kPalette;
};

FrameInfo info_of(const Image& image) {
  FrameInfo info;
  info.left = image.left;
  info.top = image.top;
  info.height = static_cast<uint16_t>(image.rows.size());
  info.width = image.rows.empty() ? 0 : static_cast<uint16_t>(image.rows[0].size());
  info.dispose = image.dispose;
  info.transparent = image.transparent;
  return info;
}

std::vector<uint8_t> indices_of(const Image& image) {
  std::vector<uint8_t> out;
  for (const std::string& row : image.rows) {
    for (char c : row) out.push_back(c == '.' ? 0 : static_cast<uint8_t>(c - 'a'));
  }
  return out;
}

std::string picture(std::span<const uint8_t> canvas, CanvasSize size, const std::vector<uint8_t>& palette) {
  std::string out;
  for (uint32_t y = 0; y < size.height; ++y) {
    if (y) out += '/';
    for (uint32_t x = 0; x < size.width; ++x) {
      const uint8_t* p = canvas.data() + (size_t{y} * size.width + x) * 4;
      char c = '?';
      if (p[3] == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0) c = '.';
      for (size_t i = 0; p[3] == 255 && i < palette.size() / 3; ++i) {
        if (std::memcmp(p, &palette[3 * i], 3) == 0) {
          c = static_cast<char>('a' + i);
          break;
        }
      }
      if (c == '?' && p[3] == 255 && p[0] == 0 && p[1] == 0 && p[2] == 0) c = 'k';
      out += c;
    }
  }
  return out;
}

// Draws the images in turn and gives the canvas after each, rows joined by '/'.
std::vector<std::string> run(CanvasSize size, const std::vector<Image>& images) {
  std::vector<uint8_t> canvas(size.width * size.height * 4, 0xAB), saved(size.width * size.height * 4);
  Compositor compositor(size, canvas, saved);
  std::vector<std::string> out;
  for (const Image& image : images) {
    const auto indices = indices_of(image);
    compositor.draw(info_of(image), indices, image.palette);
    out.push_back(picture(compositor.canvas(), size, kPalette));
  }
  return out;
}

struct Case {
  const char* name;
  CanvasSize size;
  std::vector<Image> images;
  std::vector<std::string> canvases;
};

TEST(Compositor, DrawsAndDisposesAsBrowsersShow) {
  const std::vector<Case> cases = {
      {"first image on a transparent canvas", {4, 2}, {{1, 0, {"ab", "cd"}}}, {".ab./.cd."}},
      {"keep (0) after keep", {3, 1}, {{0, 0, {"aaa"}}, {1, 0, {"b"}}}, {"aaa", "aba"}},
      {"keep (1) leaves the canvas", {3, 1}, {{0, 0, {"aaa"}, 1}, {2, 0, {"c"}}}, {"aaa", "aac"}},
      {"codes 5, 6, 7 keep", {3, 1},
       {{0, 0, {"a"}, 5}, {1, 0, {"b"}, 6}, {2, 0, {"c"}, 7}, {0, 0, {".", }, 0, 0}},
       {"a..", "ab.", "abc", "abc"}},
      {"clear (2) wipes the previous rectangle only", {3, 2},
       {{0, 0, {"aaa", "aaa"}}, {1, 0, {"bb"}, 2}, {0, 1, {"c"}}},
       {"aaa/aaa", "abb/aaa", "a../caa"}},
      {"clear (2) also under the image's own transparent pixels", {3, 1},
       {{0, 0, {"aaa"}}, {0, 0, {"b.b"}, 2, 0}, {0, 0, {"..."}, 0, 0}},
       {"aaa", "bab", "..."}},
      {"restore (3) brings back what was under the image", {3, 1},
       {{0, 0, {"aaa"}}, {1, 0, {"bb"}, 3}, {0, 0, {"."}, 0, 0}},
       {"aaa", "abb", "aaa"}},
      {"restore (4) is restore too", {2, 1}, {{0, 0, {"aa"}}, {0, 0, {"b"}, 4}, {1, 0, {"c"}}},
       {"aa", "ba", "ac"}},
      {"restore on the first image gives the empty canvas", {2, 1},
       {{0, 0, {"ab"}, 3}, {1, 0, {"."}, 0, 0}}, {"ab", ".."}},
      {"a run of restores: each restores what was there before it", {3, 1},
       {{0, 0, {"aaa"}}, {0, 0, {"bb"}, 3}, {1, 0, {"cc"}, 3}, {2, 0, {"d"}, 3}, {0, 0, {"."}, 0, 0}},
       {"aaa", "bba", "acc", "aad", "aaa"}},
      {"restore after clear", {3, 1},
       {{0, 0, {"aaa"}, 2}, {1, 0, {"b"}, 3}, {2, 0, {"c"}}},
       {"aaa", ".b.", "..c"}},
      {"clear after restore", {3, 1},
       {{0, 0, {"aaa"}}, {0, 0, {"bb"}, 3}, {1, 0, {"cc"}, 2}, {0, 0, {"."}, 0, 0}},
       {"aaa", "bba", "acc", "a.."}},
      {"keep after clear and after restore", {2, 1},
       {{0, 0, {"a"}, 2}, {1, 0, {"b"}, 1}, {0, 0, {"c"}, 3}, {1, 0, {"d"}, 0}, {0, 0, {"."}, 0, 0}},
       {"a.", ".b", "cb", ".d", ".d"}},
      {"transparent pixels leave the canvas", {3, 1}, {{0, 0, {"abc"}}, {0, 0, {"d.d"}, 0, 0}},
       {"abc", "dbd"}},
      {"images past the right and bottom edges are clipped", {3, 2},
       {{2, 1, {"ab", "cd"}}, {1, 0, {"ccc"}}}, {".../..a", ".cc/..a"}},
      {"clear of a clipped image clears inside the canvas", {2, 2},
       {{0, 0, {"aa", "aa"}}, {1, 1, {"bbb", "bbb"}, 2}, {0, 0, {"."}, 0, 0}},
       {"aa/aa", "aa/ab", "aa/a."}},
      {"restore of a clipped image", {2, 2},
       {{0, 0, {"aa", "aa"}}, {1, 1, {"bbb", "bbb"}, 3}, {0, 0, {"."}, 0, 0}},
       {"aa/aa", "aa/ab", "aa/aa"}},
      {"an image wholly outside the canvas changes nothing, nor does its disposal", {2, 1},
       {{0, 0, {"ab"}}, {5, 0, {"cc"}, 2}, {0, 3, {"c"}, 3}, {1, 0, {"."}, 0, 0}},
       {"ab", "ab", "ab", "ab"}},
      {"a 0-pixel-wide image is a frame that changes nothing", {2, 1},
       {{0, 0, {"ab"}, 2}, {0, 0, {}}, {1, 0, {"c"}}}, {"ab", "..", ".c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.size, c.images), c.canvases) << c.name;
  }
}

TEST(Compositor, IndicesBeyondThePaletteAreOpaqueBlack) {
  // A local table of two colours: c, d and beyond are past its end.
  const std::vector<uint8_t> two(kPalette.begin(), kPalette.begin() + 6);
  EXPECT_EQ(run({5, 1}, {{0, 0, {"abcdz"}, 0, std::nullopt, two}}), std::vector<std::string>{"abkkk"});
  // The transparent index leaves the canvas even when it lies past the end.
  EXPECT_EQ(run({4, 1}, {{0, 0, {"aaaa"}}, {0, 0, {"bzcz"}, 0, 25, two}}),
            (std::vector<std::string>{"aaaa", "baka"}));
  // No palette at all: every drawn pixel is black.
  EXPECT_EQ(run({2, 1}, {{0, 0, {"ab"}, 0, std::nullopt, {}}}), std::vector<std::string>{"kk"});
}

TEST(Compositor, CanvasSizeGoesByTheScreenAndTheFirstImage) {
  struct SizeCase {
    uint16_t screen_width, screen_height, left, top, width, height;
    uint32_t canvas_width, canvas_height;
  };
  const SizeCase cases[] = {
      {10, 8, 0, 0, 4, 4, 10, 8},          {10, 8, 8, 2, 4, 7, 12, 9},
      {0, 0, 0, 0, 0, 0, 0, 0},            {0, 0, 3, 4, 0, 0, 3, 4},
      {1, 1, 65535, 65535, 65535, 65535, 131070, 131070},
  };
  for (const SizeCase& c : cases) {
    FrameInfo first;
    first.left = c.left, first.top = c.top, first.width = c.width, first.height = c.height;
    const CanvasSize size = canvas_size(c.screen_width, c.screen_height, first);
    EXPECT_EQ(size.width, c.canvas_width);
    EXPECT_EQ(size.height, c.canvas_height);
  }
  EXPECT_EQ(compositor_bytes({131070, 131070}), uint64_t{131070} * 131070 * 8);
  EXPECT_EQ(compositor_bytes({0, 7}), 0u);
}

TEST(Compositor, ZeroSizedCanvasHasNoPixels) {
  Compositor compositor({0, 0}, {}, {});
  FrameInfo info;
  info.width = info.height = 2;
  info.dispose = 3;
  const uint8_t indices[4] = {0, 1, 2, 3};
  compositor.draw(info, indices, kPalette);
  compositor.draw(info, indices, kPalette);
  EXPECT_TRUE(compositor.canvas().empty());
}

TEST(Compositor, ShortSpansAreNeverOverrun) {
  // The canvas span is too short: nothing is drawn; the save area is too
  // short: disposal 3 keeps the canvas.
  std::vector<uint8_t> small(4);
  Compositor unusable({2, 2}, small, {});
  FrameInfo info;
  info.width = info.height = 2;
  const uint8_t indices[4] = {0, 1, 2, 3};
  unusable.draw(info, indices, kPalette);
  EXPECT_TRUE(unusable.canvas().empty());

  std::vector<uint8_t> canvas(16), saved(8);
  Compositor compositor({2, 2}, canvas, saved);
  info.dispose = 3;
  compositor.draw(info, indices, kPalette);
  // Short indices: only the rows held in full are drawn.
  info.dispose = 0;
  const uint8_t short_indices[3] = {3, 3, 3};
  compositor.draw(info, short_indices, kPalette);
  EXPECT_EQ(picture(compositor.canvas(), {2, 2}, kPalette), "dd/cd");
}

// Long rows with and without a transparent index, against a pixel-by-pixel
// reference: the vector paths must agree with it at every run length.
TEST(Compositor, LongRowsMatchAPixelByPixelReference) {
  std::mt19937 rng(7);
  const CanvasSize size{203, 5};
  std::vector<uint8_t> palette(3 * 200);
  for (auto& v : palette) v = rng() & 0xFF;
  std::vector<uint8_t> canvas(size.width * size.height * 4), saved(canvas.size());
  std::vector<uint8_t> expected(canvas.size(), 0);
  Compositor compositor(size, canvas, saved);
  for (int round = 0; round < 24; ++round) {
    FrameInfo info;
    info.left = static_cast<uint16_t>(rng() % 40);
    info.top = static_cast<uint16_t>(rng() % 3);
    info.width = static_cast<uint16_t>(150 + rng() % 100);
    info.height = 4;
    if (round % 2) info.transparent = static_cast<uint8_t>(rng() % 4);
    std::vector<uint8_t> indices(size_t{info.width} * info.height);
    // Runs of random length, some of the transparent index, some longer
    // than the 64-pixel blocks the rows are looked at in.
    for (size_t i = 0; i < indices.size();) {
      const size_t run = 1 + rng() % (rng() % 3 == 0 ? 160 : 40);
      const uint8_t value = static_cast<uint8_t>(rng() % 4 == 0 ? (info.transparent ? *info.transparent : 0) : rng());
      const bool solid = rng() % 2;
      for (size_t j = 0; j < run && i < indices.size(); ++j, ++i) {
        indices[i] = solid ? value : static_cast<uint8_t>(rng());
      }
    }
    for (uint32_t y = 0; y < info.height; ++y) {
      for (uint32_t x = 0; x < info.width; ++x) {
        const uint32_t cx = info.left + x, cy = info.top + y;
        const uint8_t index = indices[y * info.width + x];
        if (cx >= size.width || cy >= size.height || info.transparent == index) continue;
        uint8_t* p = &expected[(size_t{cy} * size.width + cx) * 4];
        const bool known = index < 200;
        p[0] = known ? palette[3 * index] : 0;
        p[1] = known ? palette[3 * index + 1] : 0;
        p[2] = known ? palette[3 * index + 2] : 0;
        p[3] = 255;
      }
    }
    compositor.draw(info, indices, palette);
    ASSERT_EQ(std::vector<uint8_t>(compositor.canvas().begin(), compositor.canvas().end()), expected)
        << "round " << round;
  }
}

// An image drawn where the one before was, with its colours and
// transparency, over a canvas that kept it, is drawn in each row only
// where its indices differ; any other draws whole. Each canvas is as a
// fresh read draws it.
TEST(Compositor, IndicesAsTheImageBeforeAreLeftOnlyWhereItWasKept) {
  using namespace gif_test;
  using namespace gifsmith::gif;
  const Bytes a = {0, 1, 2, 3, 1, 1, 1, 1, 3, 2, 1, 0};
  const Bytes b = {0, 1, 2, 3, 1, 2, 2, 1, 3, 2, 1, 0};  // a with the middle of row 1 changed
  const Bytes other = {3, 0, 1, 2, 1, 1, 1, 1, 3, 2, 1, 0};
  Bytes reversed = palette(4);  // the global colours backwards
  std::reverse(reversed.begin(), reversed.end());
  struct Step {
    Gce gce;
    bool local;  // the reversed colours
    Bytes indices;
    std::vector<uint32_t> changed;  // the first and the last x of rows 0..2 of the canvas
  };
  const std::vector<Step> steps = {
      {{}, false, a, {}},
      {{.disposal = 1}, false, b, {1, 0, 1, 2, 1, 0}},
      {{.disposal = 1}, false, b, {1, 0, 1, 0, 1, 0}},
      {{.disposal = 1}, true, b, {}},                          // other colours
      {{.disposal = 2, .transparent = 1}, true, b, {}},        // another transparency
      {{.disposal = 1, .transparent = 1}, true, b, {}},        // the one before was cleared
      {{.disposal = 3, .transparent = 1}, true, other, {0, 3, 1, 2, 1, 0}},
      {{.disposal = 1, .transparent = 1}, true, other, {}},    // the one before was restored
      {{}, false, Bytes(9, 2), {}},                            // elsewhere
  };
  GifBuilder builder;
  builder.raw({'G', 'I', 'F', '8', '9', 'a'}).screen(4, 3, palette(4));
  for (size_t i = 0; i < steps.size(); ++i) {
    ImageDesc desc{.width = 4, .height = 3};
    if (steps[i].local) desc.palette = reversed;
    if (i + 1 == steps.size()) desc.left = 1, desc.width = 3;
    builder.gce(steps[i].gce).image(desc, steps[i].indices);
  }
  const Bytes gif = builder.trailer().bytes();

  const DecodeSettings settings = animation_settings(DecodeSettings{});
  auto kept = Decoder::open(gif, settings), fresh = Decoder::open(gif, settings);
  ASSERT_FALSE(failed(kept) || failed(fresh));
  const CanvasSize size{4, 3};
  Bytes canvas(canvas_bytes(size)), saved(canvas.size()), canvas2(canvas.size()), saved2(canvas.size());
  Compositor reusing(size, canvas, saved), reference(size, canvas2, saved2);
  ImageIndices indices;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto read = composite_next(*std::get<0>(kept), reusing, indices);
    auto read2 = composite_next(*std::get<0>(fresh), reference);
    ASSERT_FALSE(failed(read) || failed(read2)) << i;
    EXPECT_EQ(std::vector<uint32_t>(indices.changed().begin(), indices.changed().end()), steps[i].changed) << i;
    EXPECT_EQ(canvas, canvas2) << i;
  }
}

}  // namespace
