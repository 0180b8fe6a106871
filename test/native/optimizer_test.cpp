// The optimiser: sequences of canvases written through it, composed back
// (by our compositor and, when installed, over giflib's reading), show the
// same canvas at every moment for the same time as the sequence itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gif/compositor.hpp"
#include "gif/decoder.hpp"
#include "gif/lzw_encoder.hpp"
#include "gif/optimizer.hpp"
#include "gif/writer.hpp"
#include "lzw_test_support.hpp"
#include "moving_output.hpp"

#ifdef GIFSMITH_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using namespace gifsmith::gif;
using Bytes = std::vector<uint8_t>;

struct Moment {
  Bytes canvas;  // RGBA
  uint16_t delay = 10;
  bool user_input = false;
};

// Consecutive equal canvases become one stretch of time; a frame waiting
// for user input always starts its own.
struct Stretch {
  Bytes canvas;
  uint32_t stored = 0;  // centiseconds as written
  uint32_t played = 0;  // as browsers play them: 0 and 1 are 10
  bool user_input = false;
  bool operator==(const Stretch&) const = default;
};

std::vector<Stretch> timeline(const std::vector<Moment>& moments) {
  std::vector<Stretch> out;
  for (const Moment& m : moments) {
    Bytes canvas = m.canvas;
    for (size_t i = 0; i + 3 < canvas.size(); i += 4) {
      if (canvas[i + 3] == 0) std::memset(&canvas[i], 0, 4);
      else canvas[i + 3] = 255;
    }
    if (out.empty() || m.user_input || out.back().canvas != canvas) {
      out.push_back(Stretch{canvas, 0, 0, m.user_input});
    }
    out.back().stored += m.delay;
    out.back().played += m.delay <= 1 ? 10 : m.delay;
  }
  return out;
}

// The moments a GIF shows, composed as Animation reads it.
std::vector<Moment> compose(const Bytes& gif) {
  auto size = animation_canvas(gif, DecodeSettings{});
  auto opened = Decoder::open(gif, animation_settings(DecodeSettings{}));
  EXPECT_FALSE(failed(size) || failed(opened));
  if (failed(size) || failed(opened)) return {};
  Bytes canvas(canvas_bytes(std::get<CanvasSize>(size))), saved(canvas.size());
  Compositor compositor(std::get<CanvasSize>(size), canvas, saved);
  std::vector<Moment> out;
  for (;;) {
    auto next = composite_next(*std::get<0>(opened), compositor);
    EXPECT_FALSE(failed(next));
    if (failed(next)) return {};
    const auto& info = std::get<std::optional<FrameInfo>>(next);
    if (!info) return out;
    out.push_back(Moment{Bytes(compositor.canvas().begin(), compositor.canvas().end()), info->delay,
                         info->needs_user_input});
  }
}

#ifdef GIFSMITH_HAVE_GIFLIB
int read_bytes(GifFileType* gif, GifByteType* to, int length) {
  auto* source = static_cast<std::pair<const Bytes*, size_t>*>(gif->UserData);
  const int n = std::min<int>(length, static_cast<int>(source->first->size() - source->second));
  std::memcpy(to, source->first->data() + source->second, n);
  source->second += n;
  return n;
}

// The same composition over what giflib reads from the file.
std::vector<Moment> compose_with_giflib(const Bytes& bytes) {
  std::pair<const Bytes*, size_t> source{&bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, read_bytes, &error);
  EXPECT_NE(gif, nullptr);
  if (!gif) return {};
  EXPECT_EQ(DGifSlurp(gif), GIF_OK);
  std::vector<Moment> out;
  std::optional<Compositor> compositor;
  Bytes canvas, saved;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    FrameInfo info;
    info.left = image.ImageDesc.Left;
    info.top = image.ImageDesc.Top;
    info.width = image.ImageDesc.Width;
    info.height = image.ImageDesc.Height;
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = 0;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    info.dispose = static_cast<uint8_t>(gcb.DisposalMode);
    if (gcb.TransparentColor != NO_TRANSPARENT_COLOR) info.transparent = static_cast<uint8_t>(gcb.TransparentColor);
    info.delay = static_cast<uint16_t>(gcb.DelayTime);
    info.needs_user_input = gcb.UserInputFlag;
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    Bytes palette;
    for (int c = 0; map && c < map->ColorCount; ++c) {
      palette.insert(palette.end(), {map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue});
    }
    if (!compositor) {
      const CanvasSize size = canvas_size(static_cast<uint16_t>(gif->SWidth), static_cast<uint16_t>(gif->SHeight), info);
      canvas.resize(canvas_bytes(size));
      saved.resize(canvas_bytes(size));
      compositor.emplace(size, canvas, saved);
    }
    const size_t n = size_t{info.width} * info.height;
    compositor->draw(info, std::span<const uint8_t>(image.RasterBits, n), palette);
    out.push_back(Moment{Bytes(compositor->canvas().begin(), compositor->canvas().end()), info.delay,
                         info.needs_user_input});
  }
  DGifCloseFile(gif, &error);
  return out;
}
#endif

// `grow`: the optimiser fills the (empty) global table itself. `moving`:
// every write moves its memory (MovingOutput).
// `told`: each canvas is put after the optimiser's memory and added with
// add_at, told each row's differing columns and whether any pixel turns
// transparent, as a caller that compared it already does.
Bytes optimise(uint16_t w, uint16_t h, const std::vector<Moment>& moments, const Bytes& global = {},
               bool grow = false, bool moving = false, bool told = false) {
  Writer writer;
  EXPECT_EQ(writer.start(w, h, global), WriteError::None);
  Bytes out(writer.stream().begin(), writer.stream().end());
  VectorOutput output(out);
  const size_t at = Optimizer::memory_bytes(w, h);
  Bytes memory(at + (told ? 4 * size_t{w} * h : 0));
  MovingOutput moving_output(out, memory);
  Optimizer optimizer(w, h, w, h, global, std::span<uint8_t>(memory).first(at), grow && global.empty());
  moving_output.attach(optimizer);
  OptimizerOutput& to = moving ? static_cast<OptimizerOutput&>(moving_output) : output;
  auto key = [](const uint8_t* p) { return p[3] == 0 ? 0u : uint32_t(p[0] | p[1] << 8 | p[2] << 16) | 0xFF000000u; };
  for (const Moment& m : moments) {
    if (!told) {
      EXPECT_EQ(optimizer.add(m.canvas, m.delay, m.user_input, to), OptimizeError::None);
      continue;
    }
    std::copy(m.canvas.begin(), m.canvas.end(), memory.begin() + at);
    const uint8_t* shown = optimizer.shown().data();
    std::vector<uint32_t> spans;
    size_t x0 = w, y0 = h, x1 = 0, y1 = 0;
    bool clears = false;
    for (size_t y = 0; y < h; ++y) {
      uint32_t first = 1, last = 0;
      for (size_t x = 0; x < w; ++x) {
        const size_t i = 4 * (y * w + x);
        const uint32_t now = key(&m.canvas[i]), before = key(shown + i);
        if (now == before) continue;
        if (first > last) first = uint32_t(x);
        last = uint32_t(x);
        clears = clears || (now == 0);
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
      spans.push_back(first);
      spans.push_back(last);
    }
    Rect within;
    if (x0 <= x1) within = Rect{uint16_t(x0), uint16_t(y0), uint16_t(x1 - x0 + 1), uint16_t(y1 - y0 + 1)};
    EXPECT_EQ(optimizer.add_at(at, m.delay, m.user_input, to, &within, spans, clears), OptimizeError::None);
  }
  out.push_back(0x3B);
  return out;
}

// The plain encoding of full canvases: every frame whole, its own exact
// palette, transparency where the canvas is transparent; each frame is
// cleared before the next so that transparency shows as it should.
Bytes plain(uint16_t w, uint16_t h, const std::vector<Moment>& moments) {
  Writer writer;
  EXPECT_EQ(writer.start(w, h, {}), WriteError::None);
  for (const Moment& m : moments) {
    std::vector<uint32_t> colours;
    Bytes indices(size_t{w} * h), palette;
    bool transparent = false;
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint8_t* p = &m.canvas[4 * i];
      if (p[3] == 0) {
        transparent = true;
        indices[i] = 255;
        continue;
      }
      const uint32_t c = p[0] | p[1] << 8 | p[2] << 16;
      auto found = std::find(colours.begin(), colours.end(), c);
      if (found == colours.end()) {
        colours.push_back(c);
        palette.insert(palette.end(), p, p + 3);
        found = colours.end() - 1;
      }
      indices[i] = static_cast<uint8_t>(found - colours.begin());
    }
    palette.resize(256 * 3);
    OutputImage image;
    image.width = w;
    image.height = h;
    image.delay = m.delay;
    image.disposal = 2;
    image.needs_user_input = m.user_input;
    if (transparent) image.transparent = 255;
    image.palette = std::span<const uint8_t>(palette);
    image.indices = indices;
    EXPECT_EQ(writer.write_image(image), WriteError::None);
  }
  Bytes out(writer.stream().begin(), writer.stream().end());
  out.push_back(0x3B);
  return out;
}

// Canvas painting for the sequences.
struct Canvas {
  uint16_t w, h;
  Bytes px;
  Canvas(uint16_t w_, uint16_t h_) : w(w_), h(h_), px(size_t{w_} * h_ * 4, 0) {}
  void fill(int x0, int y0, int x1, int y1, uint32_t rgb, uint8_t a = 255) {
    for (int y = std::max(0, y0); y < std::min<int>(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min<int>(w, x1); ++x) {
        uint8_t* p = &px[4 * (size_t(y) * w + x)];
        p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb), p[3] = a;
      }
    }
  }
};

using Sequence = std::function<std::vector<Moment>()>;

struct Case {
  std::string name;
  uint16_t w, h;
  Sequence make;
  bool one_table = true;  // every canvas fits one colour table (the plain encoding needs that)
};

std::vector<Moment> screen_with_cursor() {
  std::vector<Moment> out;
  for (int i = 0; i < 12; ++i) {
    Canvas c(64, 48);
    c.fill(0, 0, 64, 48, 0xF0F0F0);
    c.fill(4, 4, 60, 10, 0x2040A0);
    for (int k = 0; k < i; ++k) c.fill(6 + 4 * k, 14, 9 + 4 * k, 18, 0x101010);  // typing
    c.fill(10 + 3 * i, 20 + i, 13 + 3 * i, 25 + i, 0x000000);                     // cursor
    out.push_back({c.px, 4});
  }
  return out;
}

// Lines of glyphs that scroll: frames large enough to fill the LZW code
// table, whose later rows repeat the patterns of the first ones.
std::vector<Moment> scrolling_text() {
  struct Glyph {
    int x, width, top, height;
    uint32_t colour;
  };
  std::mt19937 rng(7);
  std::vector<std::vector<Glyph>> lines(40);
  for (auto& glyphs : lines) {
    for (int x = 4 + int(rng() % 8); x < 310;) {
      const int g = 2 + int(rng() % 5);
      const int top = int(rng() % 3);
      glyphs.push_back({x, g, top, 3 + int(rng() % 4) - top, uint32_t(0x202020u + 0x300000u * (rng() % 3))});
      x += g + 1 + int(rng() % 2) + (rng() % 6 == 0 ? 5 : 0);
    }
  }
  std::vector<Moment> out;
  for (int i = 0; i < 6; ++i) {
    Canvas c(320, 240);
    c.fill(0, 0, 320, 240, 0xFAFAFA);
    const int scroll = i < 2 ? 0 : 3 * (i - 1);
    for (int row = 0; row < 35; ++row) {
      const int y = 7 * row - scroll;
      for (const Glyph& g : lines[row]) c.fill(g.x, y + g.top, g.x + g.width, y + g.top + g.height, g.colour);
    }
    c.fill(100 + i, 60, 102 + i, 70, 0x000000);  // a cursor
    out.push_back({c.px, 4});
  }
  return out;
}

std::vector<Moment> sprite_on_background() {
  std::vector<Moment> out;
  for (int i = 0; i < 10; ++i) {
    Canvas c(40, 30);
    for (int y = 0; y < 30; ++y) c.fill(0, y, 40, y + 1, 0x203000 + y * 5);
    c.fill(2 + 3 * i, 10, 8 + 3 * i, 16, 0xFF0000);
    c.fill(4 + 3 * i, 12, 6 + 3 * i, 14, 0xFFFF00);
    out.push_back({c.px, 8});
  }
  return out;
}

std::vector<Moment> growing_chart() {
  std::vector<Moment> out;
  Canvas c(50, 40);
  c.fill(0, 0, 50, 40, 0xFFFFFF);
  for (int i = 0; i < 10; ++i) {
    c.fill(2 + 5 * i, 38 - 3 * i, 6 + 5 * i, 38, 0x3366CC + i * 0x100);
    out.push_back({c.px, 5});
  }
  return out;
}

std::vector<Moment> identical_runs() {
  std::vector<Moment> out;
  Canvas a(16, 16), b(16, 16);
  a.fill(0, 0, 16, 16, 0x808080);
  b = a;
  b.fill(5, 5, 9, 9, 0x00FF00);
  // Delays that merge (2 and more), that must not (0, 1), a long pause
  // past 65535, and a frame waiting for user input.
  for (uint16_t d : {5, 5, 5}) out.push_back({a.px, d});
  for (uint16_t d : {0, 0, 1, 1}) out.push_back({b.px, d});
  for (uint16_t d : {60000, 60000, 3}) out.push_back({a.px, d});
  out.push_back({a.px, 7, true});
  out.push_back({a.px, 7});
  out.push_back({b.px, 2});
  out.push_back({b.px, 1});
  out.push_back({b.px, 2});
  return out;
}

std::vector<Moment> shrinking_sticker() {
  std::vector<Moment> out;
  for (int i = 0; i < 8; ++i) {
    Canvas c(32, 32);
    c.fill(2 + i, 2 + i, 30 - i, 30 - i, 0xCC2288);
    c.fill(12, 12, 20, 20, 0xFFFFFF);
    if (i % 3 == 2) c.fill(0, 0, 3, 3, 0x00AA00);  // a corner that comes and goes
    out.push_back({c.px, 6});
  }
  return out;
}

std::vector<Moment> moving_on_transparent() {
  std::vector<Moment> out;
  for (int i = 0; i < 8; ++i) {
    Canvas c(30, 20);
    c.fill(1 + 3 * i, 5, 6 + 3 * i, 12, 0x0000FF);
    out.push_back({c.px, 3});
  }
  out.push_back({Canvas(30, 20).px, 3});  // everything gone
  return out;
}

std::vector<Moment> random_small(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Moment> out;
  Canvas c(9, 7);
  const uint32_t colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456};
  for (int f = 0; f < 12; ++f) {
    const int changes = int(rng() % 6);
    for (int k = 0; k < changes; ++k) {
      const int x = int(rng() % 9), y = int(rng() % 7);
      const int x1 = x + 1 + int(rng() % 3), y1 = y + 1 + int(rng() % 3);
      if (rng() % 4 == 0) c.fill(x, y, x1, y1, 0, 0);
      else c.fill(x, y, x1, y1, colours[rng() % 6]);
    }
    out.push_back({c.px, uint16_t(rng() % 4)});
  }
  return out;
}

std::vector<Moment> many_colours() {
  // Two hundred colours at a time, four hundred on the canvas in the end,
  // and a few pixels changing: only the changes need to fit one table.
  std::vector<Moment> out;
  Canvas c(40, 10);
  for (int i = 0; i < 200; ++i) c.fill(i % 20, i / 20, i % 20 + 1, i / 20 + 1, uint32_t(i) * 0x000301);
  out.push_back({c.px, 4});
  for (int i = 0; i < 200; ++i) c.fill(20 + i % 20, i / 20, 21 + i % 20, i / 20 + 1, uint32_t(i) * 0x030100 + 7);
  out.push_back({c.px, 4});
  for (int f = 0; f < 4; ++f) {
    c.fill(9 * f, 2, 9 * f + 2, 4, 0xFF00FF);
    out.push_back({c.px, 4});
  }
  return out;
}

std::vector<Moment> dithered_noise() {
  // Noise redrawn in part: big rectangles whose many codes fill the table,
  // with pixels left as they are all over them.
  std::mt19937 rng(7);
  std::vector<Moment> out;
  Canvas c(240, 160);
  for (int share : {100, 50, 20, 5}) {
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        if (int(rng() % 100) < share) c.fill(x, y, x + 1, y + 1, uint32_t(rng() % 40) * 0x050301);
      }
    }
    out.push_back({c.px, 5});
  }
  return out;
}

std::vector<Moment> full_table() {
  // 254 colours and transparency, then a 255th colour, which later frames
  // move about: as many as a table holds beside a transparent index.
  std::vector<Moment> out;
  Canvas c(32, 8);
  for (int i = 0; i < 254; ++i) c.fill(i % 32, i / 32, i % 32 + 1, i / 32 + 1, uint32_t(i) * 0x010203 + 1);
  out.push_back({c.px, 4});
  c.fill(30, 7, 32, 8, 0xFFFFFF);
  out.push_back({c.px, 4});
  c.fill(0, 0, 3, 1, 0xFFFFFF);
  out.push_back({c.px, 4});
  c.fill(1, 0, 2, 1, 0x000001);
  c.fill(5, 3, 7, 5, 0xFFFFFF);
  out.push_back({c.px, 4});
  return out;
}

// 256 colours in cells that all take another cell's colour every frame,
// around a column left as it is in `kept`: a frame that paints every index
// and leaves no room for transparency.
std::vector<Moment> every_index_painted(uint32_t kept) {
  std::vector<Moment> out;
  for (int f = 0; f < 3; ++f) {
    Canvas c(17, 16);
    for (int i = 0; i < 256; ++i) {
      const int x = i % 16 < 8 ? i % 16 : i % 16 + 1, j = (i + 37 * f) % 256;
      c.fill(x, i / 16, x + 1, i / 16 + 1, uint32_t(j) << 16 | uint32_t(255 - j) << 8 | uint32_t(j * 7 % 256));
    }
    c.fill(8, 0, 9, 16, kept);
    out.push_back({c.px, 4});
  }
  out.push_back(out.back());  // (shown longer: one frame fewer than the plain encoding)
  return out;
}

// A gradient dithered to `r_steps` by `g_steps` levels (ordered, or by a
// threshold that looks random; repeating every `period` rows when not 0),
// a little redder every frame so that the dither changes in part, under a
// sprite that moves: whole-canvas rectangles in which the pixels left as
// they are code shorter with their own colours than transparent, and whose
// top rows hold fewer colours than the whole.
std::vector<Moment> dithered_gradient(int w, int h, int r_steps, int g_steps, bool noisy, int period = 0) {
  static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  auto level = [](int v, int steps, int threshold) {
    const int q = (v * (steps - 1) * 16 + threshold * 255) / (255 * 16);
    return std::min(q, steps - 1) * 255 / (steps - 1);
  };
  std::vector<Moment> out;
  for (int f = 0; f < 6; ++f) {
    Canvas c{uint16_t(w), uint16_t(h)};
    for (int y = 0; y < h; ++y) {
      const int py = period != 0 ? y % period : y;
      for (int x = 0; x < w; ++x) {
        const int t = noisy ? int((uint32_t(x) * 2654435761u ^ uint32_t(py) * 40503u) >> 7) % 16 : kBayer[py % 4][x % 4];
        const int r = level(std::min(255, x * 255 / w + 2 * f), r_steps, t), g = level(py * 255 / (period != 0 ? period : h), g_steps, t);
        c.fill(x, y, x + 1, y + 1, uint32_t(r) << 16 | uint32_t(g) << 8 | 0x40);
      }
    }
    const int sx = 20 + 9 * f, sy = h / 2 + f % 3;
    c.fill(sx, sy, sx + 24, sy + 24, 0xE63C28);
    c.fill(sx + 4, sy + 4, sx + 10, sy + 10, 0xFFFFFF);
    out.push_back({c.px, 5});
  }
  return out;
}

class OptimizerSequences : public ::testing::TestWithParam<Case> {};

TEST_P(OptimizerSequences, ShowTheSameCanvasesForTheSameTimeAsThePlainEncoding) {
  const Case& c = GetParam();
  const std::vector<Moment> moments = c.make();
  const Bytes optimised = optimise(c.w, c.h, moments);
  const Bytes with_own_table = optimise(c.w, c.h, moments, {}, true);
  const auto expected = timeline(moments);
  EXPECT_EQ(timeline(compose(optimised)), expected);
  EXPECT_EQ(timeline(compose(with_own_table)), expected);
  // Memory that moves with every write changes nothing.
  EXPECT_EQ(optimise(c.w, c.h, moments, {}, false, true), optimised);
  EXPECT_EQ(optimise(c.w, c.h, moments, {}, true, true), with_own_table);
  // Neither does a caller's telling what differs.
  EXPECT_EQ(optimise(c.w, c.h, moments, {}, false, true, true), optimised);
  EXPECT_EQ(optimise(c.w, c.h, moments, {}, true, false, true), with_own_table);
#ifdef GIFSMITH_HAVE_GIFLIB
  EXPECT_EQ(timeline(compose_with_giflib(optimised)), expected);
  EXPECT_EQ(timeline(compose_with_giflib(with_own_table)), expected);
#endif
  if (!c.one_table) return;
  const Bytes plain_gif = plain(c.w, c.h, moments);
  EXPECT_EQ(timeline(compose(plain_gif)), expected);
  EXPECT_LT(optimised.size(), plain_gif.size());

  // optimize() of the plain file shows the same, and is smaller.
  auto again = optimize(plain_gif, DecodeSettings{});
  ASSERT_FALSE(failed(again)) << message(error_of(again));
  const Bytes& reoptimised = std::get<0>(again);
  EXPECT_LT(reoptimised.size(), plain_gif.size());
  EXPECT_EQ(timeline(compose(reoptimised)), expected);
  // With little or no memory to keep the canvases between its passes it
  // decodes the file again, to the same bytes.
  for (uint64_t room : {0, 150'000, 300'000}) {
    DecodeSettings tight;
    tight.memory_limit = compositor_bytes(CanvasSize{c.w, c.h}) + Optimizer::memory_bytes(c.w, c.h) + room;
    auto again_tight = optimize(plain_gif, tight);
    ASSERT_FALSE(failed(again_tight)) << message(error_of(again_tight));
    EXPECT_EQ(std::get<0>(again_tight), reoptimised) << room;
  }
}

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"ScreenWithCursor", 64, 48, screen_with_cursor},
      {"ScrollingText", 320, 240, scrolling_text},
      {"SpriteOnBackground", 40, 30, sprite_on_background},
      {"GrowingChart", 50, 40, growing_chart},
      {"IdenticalRuns", 16, 16, identical_runs},
      {"ShrinkingSticker", 32, 32, shrinking_sticker},
      {"MovingOnTransparent", 30, 20, moving_on_transparent},
      {"ManyColours", 40, 10, many_colours, false},
      {"DitheredNoise", 240, 160, dithered_noise},
      {"FullTable", 32, 8, full_table},
      {"EveryIndexPainted", 17, 16, [] { return every_index_painted(0x00FF00); }},
  };
  for (unsigned seed = 1; seed <= 8; ++seed) {
    out.push_back({"Random" + std::to_string(seed), 9, 7, [seed] { return random_small(seed); }});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Optimizer, OptimizerSequences, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Optimizer, UsesTheGlobalTableWhenItHoldsTheColours) {
  const Bytes global = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0};
  Canvas a(8, 8), b(8, 8);
  a.fill(0, 0, 8, 8, 0xFFFFFF);
  b = a;
  b.fill(2, 2, 4, 4, 0xFF0000);
  const Bytes out = optimise(8, 8, {{a.px, 5}, {b.px, 5}}, global);
  auto opened = Decoder::open(out, DecodeSettings{});
  ASSERT_FALSE(failed(opened));
  auto& decoder = std::get<0>(opened);
  int frames = 0;
  for (;;) {
    auto next = decoder->read_next_frame();
    ASSERT_FALSE(failed(next));
    auto& frame = std::get<0>(next);
    if (!frame) break;
    EXPECT_FALSE(frame->info.palette.has_value()) << "frame " << frames;
    ++frames;
  }
  EXPECT_EQ(frames, 2);
}

// A chart whose every bar brings a colour: once frames keep needing new
// colours, the global table the optimiser fills grows for them rather
// than each frame carrying a local table.
TEST(Optimizer, GrowsItsGlobalTableForColoursFramesKeepBringing) {
  std::vector<Moment> moments;
  Canvas c(200, 40);
  c.fill(0, 0, 200, 40, 0xFFFFFF);
  for (int i = 0; i < 40; ++i) {
    c.fill(5 * i, 37 - i % 30, 5 * i + 4, 38, 0x3366CC + i * 0x030200);
    moments.push_back({c.px, 5});
  }
  const Bytes out = optimise(200, 40, moments, {}, true);
  EXPECT_EQ(timeline(compose(out)), timeline(moments));
  auto opened = Decoder::open(out, DecodeSettings{});
  ASSERT_FALSE(failed(opened));
  int frames = 0, local = 0;
  for (;;) {
    auto next = std::get<0>(opened)->read_next_frame();
    ASSERT_FALSE(failed(next));
    const auto& frame = std::get<0>(next);
    if (!frame) break;
    ++frames;
    local += frame->info.palette.has_value() ? 1 : 0;
  }
  EXPECT_EQ(frames, 40);
  EXPECT_LE(local, 16);
}

// A face that moves over a graded background leaves pixels as they are
// inside it (its colour, with painted pixels of that colour around them)
// and beside it (background whose colour changes row by row). Coding the
// first with their colour and the second transparent codes shorter than
// either everywhere: pinned sizes, made with the ways of filling kept
// pixels that win there.
TEST(Optimizer, KeepsAMovingShapesColourAndClearsTheBackgroundBesideIt) {
  std::vector<Moment> moments;
  for (int f = 0; f < 16; ++f) {
    Canvas c(96, 72);
    for (int y = 0; y < 72; ++y) c.fill(0, y, 96, y + 1, 0x2A5AA0 + 0x010000 * (y * 80 / 72) + 0x000100 * (y * 60 / 72));
    const int x = 5 * f - 20, y = 32 + int(std::lround(std::sin(f / 5.0) * 20));
    c.fill(x, y, x + 24, y + 24, 0xE63C28);
    c.fill(x + 4, y + 4, x + 10, y + 10, 0xFFFFFF);
    c.fill(x + 14, y + 4, x + 20, y + 10, 0xFFFFFF);
    c.fill(x + 6, y + 16, x + 18, y + 20, 0x3C1414);
    moments.push_back({c.px, 5});
  }
  const Bytes grown = optimise(96, 72, moments, {}, true);
  EXPECT_EQ(timeline(compose(grown)), timeline(moments));
  EXPECT_LE(grown.size(), 3972u);
  auto again = optimize(plain(96, 72, moments), DecodeSettings{});
  ASSERT_FALSE(failed(again));
  EXPECT_EQ(timeline(compose(std::get<0>(again))), timeline(moments));
  EXPECT_LE(std::get<0>(again).size(), 3929u);
}

// A frame painting 256 colours around pixels left as they are in a 257th
// fits no table: refused, with the stream as it was.
TEST(Optimizer, RefusesAFrameWhoseKeptPixelsFitNoTable) {
  Canvas black(17, 16);
  black.fill(0, 0, 17, 16, 0x000000);
  for (bool grow : {false, true}) {
    Writer writer;
    ASSERT_EQ(writer.start(17, 16, {}), WriteError::None);
    Bytes out(writer.stream().begin(), writer.stream().end());
    VectorOutput output(out);
    Bytes memory(Optimizer::memory_bytes(17, 16));
    Optimizer optimizer(17, 16, 17, 16, {}, memory, grow);
    ASSERT_EQ(optimizer.add(black.px, 4, false, output), OptimizeError::None);
    const Bytes before = out;
    EXPECT_EQ(optimizer.add(every_index_painted(0x000000)[0].canvas, 4, false, output), OptimizeError::TooManyColors);
    EXPECT_EQ(out, before) << grow;
  }
}

// A frame painting every colour of a fixed global table around pixels
// left as they are in a colour it lacks: drawn with a local table of its
// colours and transparency, wider as its codes are.
TEST(Optimizer, DrawsWithALocalTableWhatAFullFixedGlobalTableCannotLeave) {
  const Bytes global = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0};
  Canvas a(8, 8);
  a.fill(0, 0, 8, 8, 0x0000FF);
  Canvas b = a;
  b.fill(0, 0, 1, 1, 0x000000);
  b.fill(1, 0, 2, 1, 0xFFFFFF);
  b.fill(6, 7, 7, 8, 0xFF0000);
  b.fill(7, 7, 8, 8, 0x00FF00);
  const std::vector<Moment> moments = {{a.px, 5}, {b.px, 5}};
  EXPECT_EQ(timeline(compose(optimise(8, 8, moments, global))), timeline(moments));
}

// A sprite that moves over rows of colours and a few squares comes to
// colours that the table the optimiser fills holds at wide indices (in the
// order the second frame gave it): the table takes another order for them,
// the frames written before renamed or coded again, and the stream comes
// out shorter than optimize() of the plain file. Pinned size.
TEST(Optimizer, ReordersItsTableForColoursLaterFramesComeTo) {
  constexpr int w = 160, h = 120;
  Canvas background(w, h);
  for (int y = 0; y < h; ++y) background.fill(0, y, w, y + 1, 0x2A5AA0 + 0x010000 * (y * 80 / h) + 0x000100 * (y * 60 / h));
  for (int k = 0; k < 12; ++k) {
    const int x = k * 37 % w, y = h * 3 / 5 + k * 13 % (h * 2 / 5);
    background.fill(x, y, x + 5, y + 5, 0x206E28 + 0x030500 * k);
  }
  std::vector<Moment> moments;
  for (int f = 0; f < 30; ++f) {
    Canvas c = background;
    const int x = 5 * f - 20, y = h * 45 / 100 + int(std::lround(std::sin(f / 5.0) * 20));
    c.fill(x, y, x + 24, y + 24, 0xE63C28);
    c.fill(x + 4, y + 4, x + 10, y + 10, 0xFFFFFF);
    c.fill(x + 14, y + 4, x + 20, y + 10, 0xFFFFFF);
    c.fill(x + 6, y + 16, x + 18, y + 20, 0x3C1414);
    moments.push_back({c.px, 5});
  }
  const Bytes grown = optimise(w, h, moments, {}, true);
  EXPECT_EQ(timeline(compose(grown)), timeline(moments));
#ifdef GIFSMITH_HAVE_GIFLIB
  EXPECT_EQ(timeline(compose_with_giflib(grown)), timeline(moments));
#endif
  EXPECT_EQ(optimise(w, h, moments, {}, true, true), grown);
  EXPECT_EQ(optimise(w, h, moments, {}, true, false, true), grown);
  EXPECT_LE(grown.size(), 8021u);
  auto again = optimize(plain(w, h, moments), DecodeSettings{});
  ASSERT_FALSE(failed(again));
  EXPECT_LT(grown.size(), std::get<0>(again).size());
}

TEST(Optimizer, SecondFrameIsOnlyTheChangedRectangle) {
  Canvas a(20, 20), b(20, 20);
  a.fill(0, 0, 20, 20, 0x336699);
  b = a;
  b.fill(5, 6, 8, 10, 0xFFFFFF);
  const Bytes out = optimise(20, 20, {{a.px, 5}, {b.px, 5}});
  auto opened = Decoder::open(out, DecodeSettings{});
  ASSERT_FALSE(failed(opened));
  auto& decoder = std::get<0>(opened);
  auto first = decoder->read_next_frame();
  auto second = decoder->read_next_frame();
  ASSERT_FALSE(failed(second));
  const FrameInfo& info = std::get<0>(second)->info;
  EXPECT_EQ(info.left, 5);
  EXPECT_EQ(info.top, 6);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 4);
}

// The LZW data of a GIF's first image (sub-blocks joined) and its code size.
Bytes first_image_data(const Bytes& gif, unsigned& code_size) {
  size_t p = 13 + ((gif[10] & 0x80) ? size_t{3} << ((gif[10] & 7) + 1) : 0);
  auto skip_blocks = [&] {
    while (p < gif.size() && gif[p] != 0) p += 1 + gif[p];
    ++p;
  };
  while (p < gif.size() && gif[p] == 0x21) {
    p += 2;
    skip_blocks();
  }
  if (p + 11 > gif.size() || gif[p] != 0x2C) return {};
  const uint8_t packed = gif[p + 9];
  p += 10 + ((packed & 0x80) ? size_t{3} << ((packed & 7) + 1) : 0);
  code_size = gif[p++];
  Bytes data;
  while (p < gif.size() && gif[p] != 0) {
    data.insert(data.end(), gif.begin() + p + 1, gif.begin() + p + 1 + gif[p]);
    p += 1 + gif[p];
  }
  return data;
}

// Text whose later lines repeat the patterns of the first ones codes
// shorter with the full code table kept than with Clear; the plain writer
// clears it.
TEST(Optimizer, KeepsTheFullCodeTableWhenThatCodesShorter) {
  const std::vector<Moment> first = {scrolling_text()[0]};
  const Bytes optimised = optimise(320, 240, first), cleared = plain(320, 240, first);
  unsigned m = 0, plain_m = 0;
  const Bytes data = first_image_data(optimised, m), plain_data = first_image_data(cleared, plain_m);
  ASSERT_EQ(m, plain_m);
  const auto kept = gifsmith::test::strict_lzw_decode(data, m);
  const auto restarted = gifsmith::test::strict_lzw_decode(plain_data, m);
  ASSERT_EQ(kept.fault, "");
  ASSERT_EQ(restarted.fault, "");
  EXPECT_EQ(kept.indices.size(), size_t{320} * 240);
  EXPECT_EQ(kept.codes_per_table.size(), 1u);
  EXPECT_GE(restarted.codes_per_table.size(), 2u);
  EXPECT_LT(data.size(), plain_data.size());
}

// The LZW data of every image of a GIF (sub-blocks joined) with its code
// size.
std::vector<std::pair<unsigned, Bytes>> images_data(const Bytes& gif) {
  std::vector<std::pair<unsigned, Bytes>> out;
  size_t p = 13 + ((gif[10] & 0x80) ? size_t{3} << ((gif[10] & 7) + 1) : 0);
  auto blocks = [&](Bytes* data) {
    while (p < gif.size() && gif[p] != 0) {
      if (data) data->insert(data->end(), gif.begin() + p + 1, gif.begin() + p + 1 + gif[p]);
      p += 1 + gif[p];
    }
    ++p;
  };
  while (p < gif.size() && gif[p] != 0x3B) {
    if (gif[p] == 0x21) {
      p += 2;
      blocks(nullptr);
      continue;
    }
    if (gif[p] != 0x2C || p + 11 > gif.size()) break;
    const uint8_t packed = gif[p + 9];
    p += 10 + ((packed & 0x80) ? size_t{3} << ((packed & 7) + 1) : 0);
    out.emplace_back(gif[p++], Bytes{});
    blocks(&out.back().second);
  }
  return out;
}

// Every image's data is the LZW coder's for its indices, the shorter way
// a full table can go on (Clear when both are as short).
void expect_plainly_coded(const Bytes& gif, const std::string& name) {
  const auto images = images_data(gif);
  ASSERT_FALSE(images.empty()) << name;
  LzwEncoder lzw;
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& [m, data] = images[i];
    const auto decoded = gifsmith::test::strict_lzw_decode(data, m);
    ASSERT_EQ(decoded.fault, "") << name << " image " << i;
    ASSERT_EQ(lzw.encode(decoded.indices, uint8_t(m), LzwFull::Clear), LzwError::None);
    Bytes expected(lzw.output().begin(), lzw.output().end());
    if (lzw.filled()) {
      ASSERT_EQ(lzw.encode(decoded.indices, uint8_t(m), LzwFull::Keep), LzwError::None);
      if (lzw.output().size() < expected.size()) expected.assign(lzw.output().begin(), lzw.output().end());
    }
    EXPECT_EQ(data, expected) << name << " image " << i;
  }
}

// Dithered frames over more pixels than the optimiser judges its ways on:
// the coder's choice wins, and its fill of the whole rectangle goes on
// from where the judged rows left the coder, also with wider codes than
// those rows need and when the whole then fills the code table (rows that
// repeat every `period` code shorter keeping it full). The
// frames compose as they were, and each image's data is what the LZW
// coder makes of its indices.
TEST(Optimizer, CodesDitheredFramesByTheCodersChoiceBeyondTheJudgedRows) {
  struct Dither {
    const char* name;
    int w, h, r_steps, g_steps;
    bool noisy;
    int period = 0;
  };
  for (const Dither& d : {Dither{"ordered", 160, 120, 4, 8, false}, Dither{"ordered, wider", 320, 240, 4, 8, false},
                          Dither{"noisy, filling", 400, 300, 4, 32, true},
                          Dither{"noisy, repeating", 400, 300, 5, 48, true, 64}}) {
    const auto moments = dithered_gradient(d.w, d.h, d.r_steps, d.g_steps, d.noisy, d.period);
    const auto expected = timeline(moments);
    const Bytes grown = optimise(uint16_t(d.w), uint16_t(d.h), moments, {}, true);
    auto again = optimize(plain(uint16_t(d.w), uint16_t(d.h), moments), DecodeSettings{});
    ASSERT_FALSE(failed(again)) << d.name;
    for (const Bytes* out : {&grown, static_cast<const Bytes*>(&std::get<0>(again))}) {
      EXPECT_EQ(timeline(compose(*out)), expected) << d.name;
#ifdef GIFSMITH_HAVE_GIFLIB
      EXPECT_EQ(timeline(compose_with_giflib(*out)), expected) << d.name;
#endif
      expect_plainly_coded(*out, d.name);
    }
  }
}

// Grey noise of `colours` levels, `share` percent of it painted again
// every frame: the coder's choice fills the code table within a rectangle
// small enough to be judged whole, or within the judged rows (the whole
// rectangle's fill then starts afresh). The frames compose as they were,
// each image's data as the LZW coder makes it.
TEST(Optimizer, CodesNoisePaintedAgainInPartThroughAFullCodeTable) {
  struct Noise {
    const char* name;
    int w, h, share, colours;
  };
  for (const Noise& d : {Noise{"small", 128, 128, 95, 200}, Noise{"judged rows", 400, 300, 95, 200}}) {
    std::mt19937 rng(3);
    std::vector<Moment> moments;
    Canvas c{uint16_t(d.w), uint16_t(d.h)};
    for (int f = 0; f < 4; ++f) {
      for (int y = 0; y < d.h; ++y) {
        for (int x = 0; x < d.w; ++x) {
          if (f == 0 || int(rng() % 100) < d.share) c.fill(x, y, x + 1, y + 1, uint32_t(rng() % d.colours) * 0x010101u);
        }
      }
      moments.push_back({c.px, 5});
    }
    const auto expected = timeline(moments);
    const Bytes grown = optimise(uint16_t(d.w), uint16_t(d.h), moments, {}, true);
    EXPECT_EQ(timeline(compose(grown)), expected) << d.name;
#ifdef GIFSMITH_HAVE_GIFLIB
    EXPECT_EQ(timeline(compose_with_giflib(grown)), expected) << d.name;
#endif
    expect_plainly_coded(grown, d.name);
  }
}

// A target's palette indices handed to add() are only a shortcut to its
// colours: the stream is the same whether they hold (one colour to each,
// or two indices to a colour), cover only some rows and columns, or are
// wrong, over noise mostly repainted and a frame that turns a block
// transparent.
TEST(Optimizer, WritesTheSameStreamWhateverIndicesItIsHanded) {
  constexpr uint16_t w = 48, h = 40;
  enum Hint { None, Exact, Doubled, Fewer, Wrong };
  auto run = [&](Hint kind) {
    std::mt19937 rng(5), wrong(6);
    Writer writer;
    EXPECT_EQ(writer.start(w, h, {}), WriteError::None);
    Bytes out(writer.stream().begin(), writer.stream().end());
    VectorOutput output(out);
    Bytes memory(Optimizer::memory_bytes(w, h));
    Optimizer optimizer(w, h, w, h, {}, memory, true);
    Canvas c(w, h);
    Bytes colour_of(size_t{w} * h), indices(size_t{w} * h);
    for (int f = 0; f < 4; ++f) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (f != 0 && rng() % 100 >= 90) continue;
          const uint8_t k = uint8_t(rng() % 120);
          colour_of[size_t(y) * w + x] = k;
          c.fill(x, y, x + 1, y + 1, 0x102030u + k * 0x010203u);
        }
      }
      if (f == 2) c.fill(10, 8, 30, 20, 0, 0);
      for (size_t i = 0; i < indices.size(); ++i) {
        const uint8_t k = colour_of[i];
        indices[i] = kind == Doubled ? uint8_t(2 * k + (i & 1)) : kind == Wrong ? uint8_t(wrong()) : k;
      }
      IndexHint hint{indices.data(), Rect{0, 0, w, h}};
      if (kind == Fewer) hint = {indices.data() + 5 * w + 4, Rect{4, 5, w, 20}};  // rows of w, from (4, 5)
      if (kind != None) optimizer.use_hint(&hint);
      EXPECT_EQ(optimizer.add(c.px, 5, false, output), OptimizeError::None);
      optimizer.use_hint(nullptr);
    }
    return out;
  };
  const Bytes expected = run(None);
  for (Hint kind : {Exact, Doubled, Fewer, Wrong}) EXPECT_EQ(run(kind), expected) << kind;
}

// Rows of colours that change every few rows, then squares of other
// colours below: the code table fills once, late, and a Clear a quarter of
// the way there lets the lower rows' strings in at narrow codes again. The
// data comes out shorter than either way of going on from a full table.
TEST(Optimizer, ClearsItsCodeTableEarlyWhereThatCodesShorter) {
  Canvas c(320, 240);
  for (int y = 0; y < 240; ++y) c.fill(0, y, 320, y + 1, 0x285AA0 + 0x010000 * (y / 3) + 0x000100 * (y / 4));
  std::mt19937 rng(5);
  for (int k = 0; k < 60; ++k) {
    const int x = int(rng() % 320), y = 144 + int(rng() % 96), s = 4 + int(rng() % 12);
    c.fill(x, y, x + s, y + s, 0x1E6E28 + 0x010000 * int(rng() % 40) + 0x000100 * int(rng() % 60));
  }
  const std::vector<Moment> moments = {{c.px, 5}};
  const Bytes out = optimise(320, 240, moments);
  EXPECT_EQ(timeline(compose(out)), timeline(moments));
  unsigned m = 0;
  const Bytes data = first_image_data(out, m);
  const auto decoded = gifsmith::test::strict_lzw_decode(data, m);
  ASSERT_EQ(decoded.fault, "");
  ASSERT_GE(decoded.codes_per_table.size(), 2u);
  EXPECT_LT(decoded.codes_per_table[0], 4096u - (1u << m) - 2u);
  EXPECT_LE(data.size(), 7280u);
  for (LzwFull full : {LzwFull::Clear, LzwFull::Keep}) {
    LzwEncoder lzw;
    ASSERT_EQ(lzw.encode(decoded.indices, static_cast<uint8_t>(m), full), LzwError::None);
    EXPECT_TRUE(lzw.filled());
    EXPECT_LT(data.size(), lzw.output().size());
  }
}

TEST(Optimize, KeepsTheLoopCountBrowsersRead) {
  // The last looping extension counts, even after the images.
  std::vector<Moment> moments = growing_chart();
  Bytes gif = plain(50, 40, moments);
  gif.pop_back();
  Writer extra;
  extra.write_loop_extension(7);
  gif.insert(gif.end(), extra.stream().begin(), extra.stream().end());
  gif.push_back(0x3B);
  EXPECT_EQ(find_loop_count(gif).present, true);
  EXPECT_EQ(find_loop_count(gif).count, 7);
  auto out = optimize(gif, DecodeSettings{});
  ASSERT_FALSE(failed(out));
  EXPECT_EQ(find_loop_count(std::get<0>(out)).count, 7);
  EXPECT_TRUE(find_loop_count(std::get<0>(out)).present);
  EXPECT_FALSE(find_loop_count(plain(50, 40, moments)).present);
}

TEST(Optimize, ReturnsTheInputWhenItCannotShrinkIt) {
  std::vector<Moment> moments = growing_chart();
  auto once = optimize(plain(50, 40, moments), DecodeSettings{});
  ASSERT_FALSE(failed(once));
  auto twice = optimize(std::get<0>(once), DecodeSettings{});
  ASSERT_FALSE(failed(twice));
  EXPECT_LE(std::get<0>(twice).size(), std::get<0>(once).size());
}

TEST(Optimize, ReportsTheDecodersErrors) {
  Bytes gif = plain(50, 40, growing_chart());
  auto bad = optimize(Bytes(gif.begin(), gif.begin() + 5), DecodeSettings{});
  EXPECT_TRUE(failed(bad));
  auto truncated = optimize(Bytes(gif.begin(), gif.begin() + gif.size() / 2), DecodeSettings{});
  EXPECT_TRUE(failed(truncated));
  // Frames of 2000 pixels fit; the canvases besides them do not.
  DecodeSettings small;
  small.memory_limit = 6000;
  auto limited = optimize(gif, small);
  ASSERT_TRUE(failed(limited));
  EXPECT_EQ(error_of(limited), DecodeError::MemoryLimit);
}

}  // namespace
