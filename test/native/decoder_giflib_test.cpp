// Cross-checks against giflib: GIFs written by giflib's encoder, from random
// images, decode to exactly the indices they were written from; and code
// streams written by the tests' own LZW encoder (every minimum code size
// giflib reads, 1 included) decode in giflib to the same indices as here.
#ifdef GIFSMITH_HAVE_GIFLIB

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decoder_gif_builder.hpp"
#include "gif/decoder.hpp"

namespace {

using gifsmith::gif::DecodedFrame;
using gifsmith::gif::Decoder;
using namespace gif_test;

// One frame of a test GIF, both as giflib_encode writes it and as the decoder must return it. The
// indices must be below the size of the table in force, the local one if there is one.
struct TestFrame {
  int left, top, width, height;
  bool interlaced;
  int local_colors;  // 0: the global table
  Bytes indices;     // display order
};

// giflib hands back through UserData the pointer given to EGifOpen, here the output vector.
// Returning the full length reports success; a smaller count would count as a failed write.
int append_output(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// The count must be a power of two, or GifMakeMapObject returns null. It copies the entries, so
// the local vector may go, and the caller has to free the map.
ColorMapObject* color_map(int colors) {
  Bytes p = palette(static_cast<unsigned>(colors));
  std::vector<GifColorType> entries(static_cast<size_t>(colors));
  for (int i = 0; i < colors; ++i) entries[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
  return GifMakeMapObject(colors, entries.data());
}

Bytes giflib_encode(int width, int height, int global_colors, std::vector<TestFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_output, &error);
  EXPECT_NE(gif, nullptr);
  // Must come before the screen descriptor, because that call writes the signature with the
  // version in it.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = color_map(global_colors);
  EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, global), GIF_OK);
  for (TestFrame& f : frames) {
    ColorMapObject* local = f.local_colors ? color_map(f.local_colors) : nullptr;
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local), GIF_OK);
    // giflib only records the interlace flag and writes lines in the order given, so the rows are
    // reordered here: a height of 5 goes out as rows 0, 4, 2, 1, 3. EGifPutLine takes a non-const
    // pointer, and working on a copy leaves f.indices intact for the later comparison.
    Bytes stream = f.interlaced ? interlace(f.indices, f.width, f.height) : f.indices;
    for (int y = 0; y < f.height; ++y) {
      EXPECT_EQ(EGifPutLine(gif, stream.data() + size_t(y) * f.width, f.width), GIF_OK);
    }
    if (local) GifFreeMapObject(local);
    // giflib keeps its own copy of a local colour table and never frees it.
    if (gif->Image.ColorMap) {
      GifFreeMapObject(gif->Image.ColorMap);
      // Cleared so that no later call on gif reads or frees the released table again.
      gif->Image.ColorMap = nullptr;
    }
  }
  // Closing writes the trailer and releases gif, so `out` is a complete stream only after this.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(global);
  return out;
}

TEST(DecoderGiflib, RandomImagesDecodeToTheirIndices) {
  // The fixed seed and plain remainders give the same images with every standard library. Adding
  // or removing a draw changes all the images after it.
  std::mt19937 rng(2024);
  for (int gif_number = 0; gif_number < 60; ++gif_number) {
    const int width = 1 + static_cast<int>(rng() % 300);
    const int height = 1 + static_cast<int>(rng() % 200);
    // Gives 2, 4 and so on up to 256, the powers of two that color_map needs.
    const int global_colors = 2 << (rng() % 8);
    std::vector<TestFrame> frames;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      TestFrame f;
      f.width = 1 + static_cast<int>(rng() % width);
      f.height = 1 + static_cast<int>(rng() % height);
      // The + 1 lets a frame touch the right edge and keeps the divisor above zero: width 10 with
      // a frame 4 wide gives 0 to 6, and a frame 10 wide gives 0.
      f.left = static_cast<int>(rng() % (width - f.width + 1));
      f.top = static_cast<int>(rng() % (height - f.height + 1));
      f.interlaced = rng() % 2 == 0;
      f.local_colors = rng() % 3 == 0 ? 2 << (rng() % 8) : 0;
      const int colors = f.local_colors ? f.local_colors : global_colors;
      // Mostly noise, sometimes runs, so both short and long strings occur.
      const unsigned run = rng() % 2 ? 1 : 1 + rng() % 50;
      f.indices.resize(size_t(f.width) * f.height);
      for (size_t at = 0; at < f.indices.size();) {
        const uint8_t index = static_cast<uint8_t>(rng() % colors);
        // The second condition cuts the last run off at the end of the frame.
        for (unsigned r = 0; r < run && at < f.indices.size(); ++r) f.indices[at++] = index;
      }
      frames.push_back(std::move(f));
    }
    const Bytes gif = giflib_encode(width, height, global_colors, frames);

    for (bool rgba : {false, true}) {
      auto opened = Decoder::open(gif, {.rgba_output = rgba, .check_frame_consistency = true, .check_lzw_end_code = true});
      ASSERT_FALSE(gifsmith::gif::failed(opened));
      Decoder& decoder = *std::get<std::unique_ptr<Decoder>>(opened);
      EXPECT_EQ(decoder.width(), width);
      EXPECT_EQ(decoder.height(), height);
      for (const TestFrame& expected : frames) {
        auto result = decoder.read_next_frame();
        ASSERT_FALSE(gifsmith::gif::failed(result)) << gifsmith::gif::message(gifsmith::gif::error_of(result));
        const auto& decoded = std::get<std::optional<DecodedFrame>>(result);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->info.left, expected.left);
        EXPECT_EQ(decoded->info.top, expected.top);
        EXPECT_EQ(decoded->info.width, expected.width);
        EXPECT_EQ(decoded->info.height, expected.height);
        if (!rgba) {
          ASSERT_EQ(decoded->pixels, expected.indices) << "gif " << gif_number;
        } else {
          const Bytes p = palette(static_cast<unsigned>(expected.local_colors ? expected.local_colors : global_colors));
          ASSERT_EQ(decoded->pixels.size(), expected.indices.size() * 4);
          for (size_t i = 0; i < expected.indices.size(); ++i) {
            // Green alone identifies the index, since palette() makes it 255 - i, different for
            // each of up to 256 colours: index 3 must give 252.
            ASSERT_EQ(decoded->pixels[4 * i + 1], p[3 * expected.indices[i] + 1]) << "gif " << gif_number;
          }
        }
      }
      // Past the last frame the decoder must report success with an empty optional, not an error.
      auto end = decoder.read_next_frame();
      ASSERT_FALSE(gifsmith::gif::failed(end));
      EXPECT_FALSE(std::get<std::optional<DecodedFrame>>(end));
    }
  }
}

struct Input {
  const Bytes* bytes;
  size_t at;
};

int read_input(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<Input*>(gif->UserData);
  // `at` never passes the size, so the subtraction cannot wrap; at the end of the data the result
  // is 0 bytes.
  const size_t n = std::min<size_t>(static_cast<size_t>(length), in->bytes->size() - in->at);
  std::copy_n(in->bytes->begin() + static_cast<long>(in->at), n, out);
  in->at += n;
  return static_cast<int>(n);
}

TEST(DecoderGiflib, CodeStreamsAgreeForEveryMinimumCodeSize) {
  std::mt19937 rng(77);
  for (unsigned size = 1; size <= 8; ++size) {
    const uint16_t width = 61, height = 37;
    Bytes indices(size_t{width} * height);
    // Indices stay below the Clear code, 1 << size. With 2257 pixels, even size 8 defines at most
    // 258 + 2256 = 2514 codes, so the table never fills and the only Clear is the first.
    for (size_t at = 0; at < indices.size(); ++at) indices[at] = static_cast<uint8_t>(rng() % (1u << size));
    const Bytes gif = GifBuilder()
                          .header()
                          .screen(width, height, palette(1u << size))
                          .image({.width = width, .height = height, .min_code_size = size}, indices)
                          .trailer()
                          .bytes();
    Input in{&gif, 0};
    int error = 0;
    GifFileType* reference = DGifOpen(&in, read_input, &error);
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(DGifSlurp(reference), GIF_OK) << size;
    ASSERT_EQ(reference->ImageCount, 1);
    // Copied out now because DGifCloseFile frees the raster.
    const Bytes theirs(reference->SavedImages[0].RasterBits, reference->SavedImages[0].RasterBits + indices.size());
    DGifCloseFile(reference, &error);
    // Checked before our decoder runs: a difference here points to the test encoder or giflib, one
    // only in the last check to the decoder.
    EXPECT_EQ(theirs, indices) << size;

    auto opened = Decoder::open(gif, {.check_lzw_end_code = true});
    ASSERT_FALSE(gifsmith::gif::failed(opened));
    auto frame = std::get<std::unique_ptr<Decoder>>(opened)->read_next_frame();
    ASSERT_FALSE(gifsmith::gif::failed(frame));
    EXPECT_EQ(std::get<std::optional<DecodedFrame>>(frame)->pixels, indices) << size;
  }
}

}  // namespace

#endif  // GIFSMITH_HAVE_GIFLIB
