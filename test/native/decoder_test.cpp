/*
 * Checks the GIF decoder against files assembled in memory with GifBuilder, comparing its pixels,
 * palettes, metadata and error codes with values worked out beforehand. Tests typically open a
 * byte buffer, then pull images one at a time, either decoded or as metadata only; both kinds of
 * read advance the same position in the stream. Two classes of error run through the cases. Faults
 * confined to one image, such as truncated pixels, a missing colour table or refused memory, let
 * the next call go on to the following image. Faults in the stream itself, such as an unknown
 * block, a missing end code or an early end of file, repeat on every later read.
 */
#include "gif/decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder_gif_builder.hpp"

namespace {

using gifsmith::gif::DecodedFrame;
using gifsmith::gif::DecodeError;
using gifsmith::gif::Decoder;
using gifsmith::gif::DecodeSettings;
using gifsmith::gif::error_of;
using gifsmith::gif::failed;
using gifsmith::gif::message;
using namespace gif_test;

using FrameResult = gifsmith::gif::DecodeResult<std::optional<DecodedFrame>>;
using Read = FrameResult (Decoder::*)();
// The explicit Read type matters here: read_next_frame also has a form that takes an allocator,
// and the typed pointer selects the one without arguments.
constexpr Read kReadNextFrame = &Decoder::read_next_frame;
constexpr Read kNextFrameInfo = &Decoder::next_frame_info;

// Opens a decoder and records a test failure if that is refused. ASSERT macros need a void
// function, so the helper reports with ADD_FAILURE and returns null, and a caller has to check the
// pointer before using it.
std::unique_ptr<Decoder> open(const Bytes& bytes, const DecodeSettings& settings = {}) {
  auto result = Decoder::open(bytes, settings);
  if (failed(result)) {
    ADD_FAILURE() << "open failed: " << message(error_of(result));
    return nullptr;
  }
  // The unique_ptr cannot be copied, so ownership is moved out of the local result.
  return std::move(std::get<std::unique_ptr<Decoder>>(result));
}

// The counterpart of open for inputs that should be refused. A successful opening gives nullopt,
// which compares unequal to any DecodeError, so an unexpected success fails the caller's check.
std::optional<DecodeError> open_error(const Bytes& bytes, const DecodeSettings& settings = {}) {
  auto result = Decoder::open(bytes, settings);
  if (failed(result)) return error_of(result);
  return std::nullopt;
}

// A frame, or the end of the stream; fails the test on an error.
std::optional<DecodedFrame> frame(Decoder& decoder, Read read = kReadNextFrame) {
  // An error and the end of the stream both come back as nullopt, but an error has recorded a
  // failure first. EXPECT_FALSE(frame(...)) therefore holds cleanly only at a real end of stream.
  FrameResult result = (decoder.*read)();
  if (failed(result)) {
    ADD_FAILURE() << "read failed: " << message(error_of(result));
    return std::nullopt;
  }
  return std::move(std::get<std::optional<DecodedFrame>>(result));
}

// Here nullopt stands for a frame as well as for the end of the stream. Use it where an error is
// expected; it cannot tell the two successes apart.
std::optional<DecodeError> read_error(Decoder& decoder, Read read = kReadNextFrame) {
  FrameResult result = (decoder.*read)();
  if (failed(result)) return error_of(result);
  return std::nullopt;
}

// Produces repeatable pixel indices below `colors`, which must not be zero. The i / 5 term shifts
// the pattern every five pixels: with 4 colours it starts 0, 3, 2, 1, 0, 0. Each value depends
// only on its position and on `colors`, so a shorter ramp is a prefix of a longer one.
Bytes ramp(size_t count, unsigned colors) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 5) % colors);
  return out;
}

// A file may hold a screen and no image at all. The sizes describe the current frame and stay zero
// without one, and the end of the stream can be asked for repeatedly, through either kind of read.
TEST(DecoderOpen, ScreenWithoutImages) {
  auto decoder = open(GifBuilder().header("GIF87a").screen(17, 9).trailer().bytes());
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->width(), 17);
  EXPECT_EQ(decoder->height(), 9);
  EXPECT_FALSE(decoder->global_palette());
  EXPECT_EQ(decoder->buffer_size(), 0u);
  EXPECT_EQ(decoder->line_length(), 0u);
  EXPECT_FALSE(frame(*decoder));
  EXPECT_FALSE(frame(*decoder));
  EXPECT_FALSE(frame(*decoder, kNextFrameInfo));
}

// The last case has a valid header and screen but stops there. Opening already reads on to the
// first image or the trailer, so the missing trailer is reported by the opening and not by the
// first read.
TEST(DecoderOpen, Failures) {
  EXPECT_EQ(open_error({}), DecodeError::UnexpectedEof);
  EXPECT_EQ(open_error(GifBuilder().header("GIF88a").screen(1, 1).trailer().bytes()), DecodeError::MalformedHeader);
  EXPECT_EQ(open_error(GifBuilder().header().screen(1, 1).bytes()), DecodeError::UnexpectedEof);
}

// Pins the exact wording, so rewording a message breaks this test. EXPECT_STREQ compares the
// characters; a plain EXPECT_EQ would compare pointers.
TEST(DecoderOpen, MessagesAreTheFixedTexts) {
  EXPECT_STREQ(message(DecodeError::MalformedHeader), "malformed GIF header");
  EXPECT_STREQ(message(DecodeError::UnexpectedEof), "unexpected end of file");
  EXPECT_STREQ(message(DecodeError::UnknownBlock), "unknown block type encountered");
  EXPECT_STREQ(message(DecodeError::ControlExtensionLength), "control extension has wrong length");
  EXPECT_STREQ(message(DecodeError::MemoryLimit), "memory limit reached");
  EXPECT_STREQ(message(DecodeError::FrameOutOfBounds), "frame descriptor is out-of-bounds");
  EXPECT_STREQ(message(DecodeError::InvalidMinCodeSize), "invalid minimal code size");
  EXPECT_STREQ(message(DecodeError::NoColorTable), "no color table available for current frame");
  EXPECT_STREQ(message(DecodeError::InvalidLzwCode), "invalid code in LZW stream");
  EXPECT_STREQ(message(DecodeError::NoEndCode), "no end code in lzw stream");
  EXPECT_STREQ(message(DecodeError::ImageTooLarge), "image is too large");
  EXPECT_STREQ(message(DecodeError::ImageTruncated), "image truncated");
  EXPECT_STREQ(message(DecodeError::OddSizedBuffer), "odd-sized buffer");
  EXPECT_STREQ(message(DecodeError::OutOfMemory), "out of memory");
}

TEST(DecoderOpen, InputIsCopied) {
  Bytes bytes = GifBuilder().start().image({.width = 2, .height = 1}, {1, 2}).trailer().bytes();
  auto decoder = open(bytes);
  ASSERT_TRUE(decoder);
  // Wiping the caller's buffer between opening and reading makes a decoder that still looked at it
  // return wrong data or an error.
  std::fill(bytes.begin(), bytes.end(), 0);
  auto f = frame(*decoder);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels, (Bytes{1, 2}));
}

// The in-place form works on the caller's buffer, so that buffer has to stay alive and unchanged
// as long as the decoder is used.
TEST(DecoderOpen, InPlaceReadsTheCallersBytes) {
  const Bytes bytes = GifBuilder().start().image({.width = 2, .height = 1}, {1, 2}).trailer().bytes();
  auto opened = Decoder::open_in_place(bytes, {});
  ASSERT_FALSE(failed(opened));
  auto& decoder = *std::get<std::unique_ptr<Decoder>>(opened);
  EXPECT_LT(decoder.footprint(), sizeof(Decoder) + bytes.size());  // no copy of the input
  auto f = frame(decoder);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels, (Bytes{1, 2}));
  // Five bytes end inside the six-byte signature, so the in-place form reports a short input just
  // as the copying one does.
  EXPECT_EQ(error_of(Decoder::open_in_place(std::span(bytes).first(5), {})), DecodeError::UnexpectedEof);
}

TEST(DecoderScreen, BackgroundColour) {
  struct Case {
    std::optional<Bytes> global;
    uint8_t background;
    std::optional<uint8_t> expected;
  };
  // An index is given back only if the global table has such an entry: with two colours, 1 is kept
  // while 2 and 5 yield nothing. Without a global table there is no range to check against, and 5
  // comes back as stored.
  const Case cases[] = {
      {palette(2), 5, std::nullopt}, {palette(2), 2, std::nullopt}, {palette(2), 1, 1},
      {std::nullopt, 5, 5},          {palette(256), 255, 255},
  };
  for (const Case& c : cases) {
    auto decoder = open(GifBuilder().header().screen(1, 1, c.global, c.background).trailer().bytes());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->bg_color(), c.expected) << int{c.background};
  }
}

TEST(DecoderScreen, GlobalPaletteAndPaletteGetter) {
  auto decoder = open(GifBuilder()
                          .header()
                          .screen(4, 4, palette(4))
                          .plain_image()
                          .image({.width = 1, .height = 1, .palette = palette(8)}, {3})
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->global_palette());
  // Sizes are in bytes, three per colour, so 4 colours take 12.
  EXPECT_EQ(decoder->global_palette()->size(), 12u);
  // Copies the current table into a Bytes, since spans have no equality operator. The copy is
  // taken anew on each call because the answer changes as frames are read.
  auto palette_now = [&] {
    auto p = decoder->palette();
    EXPECT_FALSE(failed(p));
    auto span = std::get<std::span<const uint8_t>>(p);
    return Bytes(span.begin(), span.end());
  };
  EXPECT_EQ(palette_now(), palette(4));  // before the first frame: the global table
  auto first = frame(*decoder);
  ASSERT_TRUE(first);
  // info.palette reports a frame's own table only. It is empty for a frame that relies on the
  // global one, whereas palette() falls back to the global table.
  EXPECT_FALSE(first->info.palette);
  EXPECT_EQ(palette_now(), palette(4));
  auto second = frame(*decoder);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->info.palette);
  EXPECT_EQ(Bytes(second->info.palette->begin(), second->info.palette->end()), palette(8));
  EXPECT_EQ(palette_now(), palette(8));
}

TEST(DecoderScreen, ColourTablesAreReadWhereTheyAreStored) {
  const Bytes bytes = GifBuilder()
                          .header()
                          .screen(2, 1, palette(256))
                          .image({.width = 2, .height = 1, .palette = palette(256)}, {1, 2})
                          .trailer()
                          .bytes();
  auto opened = Decoder::open_in_place(bytes, {});
  ASSERT_FALSE(failed(opened));
  auto& decoder = *std::get<std::unique_ptr<Decoder>>(opened);
  // True if the whole table lies within the input buffer. The end pointers are one past the last
  // byte, so a table that finishes exactly at the buffer's end still counts as inside.
  auto inside = [&](std::span<const uint8_t> table) {
    return table.data() >= bytes.data() && table.data() + table.size() <= bytes.data() + bytes.size();
  };
  ASSERT_TRUE(decoder.global_palette());
  // A full table of 256 colours, three bytes each, makes 768 bytes.
  EXPECT_EQ(decoder.global_palette()->size(), 768u);
  EXPECT_TRUE(inside(*decoder.global_palette()));
  auto f = frame(decoder);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->info.palette);
  EXPECT_EQ(f->info.palette->size(), 768u);
  EXPECT_TRUE(inside(*f->info.palette));
  ASSERT_TRUE(decoder.local_palette());
  // Equal addresses, not just equal contents: the decoder's getter and the frame's metadata refer
  // to the same stored table.
  EXPECT_EQ(decoder.local_palette()->data(), f->info.palette->data());
  // Two tables and the image data: nothing but the object itself is held.
  EXPECT_EQ(decoder.footprint(), sizeof(Decoder));
}

TEST(DecoderScreen, Loops) {
  struct Case {
    std::optional<uint16_t> count;
    int16_t loops;
  };
  // The stored count is unsigned 16-bit but is returned as int16_t, so large values wrap: 40000 -
  // 65536 = -25536. A stored 0 is mapped to -1, the same result as 65535, and a file without the
  // loop extension gives 0.
  for (const Case c : {Case{std::nullopt, 0}, Case{0, -1}, Case{5, 5}, Case{40000, -25536}, Case{65535, -1}}) {
    GifBuilder gif;
    gif.start();
    if (c.count) gif.loops(*c.count);
    auto decoder = open(gif.plain_image().trailer().bytes());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->loops(), c.loops);
  }
}

TEST(DecoderFrames, MetadataAndPixels) {
  // 200 indices fill the 10 x 20 image below. The image is smaller than the 30 x 30 screen and
  // offset within it, so results taken from the screen size would not match.
  const Bytes pixels = ramp(200, 4);
  auto decoder = open(GifBuilder()
                          .start(30, 30)
                          .gce({.delay = 12, .disposal = 3, .transparent = 2, .user_input = true})
                          .image({.left = 1, .top = 2, .width = 10, .height = 20}, pixels)
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  auto f = frame(*decoder);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->info.delay, 12);
  EXPECT_EQ(f->info.dispose, 3);
  EXPECT_EQ(f->info.transparent, 2);
  EXPECT_TRUE(f->info.needs_user_input);
  EXPECT_EQ(f->info.left, 1);
  EXPECT_EQ(f->info.top, 2);
  EXPECT_EQ(f->info.width, 10);
  EXPECT_EQ(f->info.height, 20);
  EXPECT_FALSE(f->info.interlaced);
  EXPECT_EQ(f->pixels, pixels);
  // In indexed output a pixel is one byte: 10 x 20 = 200 for the frame and 10 for a row.
  EXPECT_EQ(decoder->buffer_size(), 200u);
  EXPECT_EQ(decoder->line_length(), 10u);
  EXPECT_FALSE(frame(*decoder));
}

// A control extension applies to the one image after it. The first image gets its delay of 3, with
// the undefined disposal code 5 read as 0; the second has no extension and gets defaults, among
// them a disposal of 1 and not 0.
TEST(DecoderFrames, WithoutControlExtension) {
  auto decoder = open(GifBuilder().start().gce({.delay = 3, .disposal = 5}).plain_image().plain_image().trailer().bytes());
  ASSERT_TRUE(decoder);
  auto first = frame(*decoder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->info.dispose, 0);  // code 5
  EXPECT_EQ(first->info.delay, 3);
  auto second = frame(*decoder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->info.dispose, 1);
  EXPECT_EQ(second->info.delay, 0);
  EXPECT_FALSE(second->info.transparent);
  EXPECT_FALSE(second->info.needs_user_input);
}

TEST(DecoderFrames, InfoThenPixelsOfTheNextFrame) {
  const Bytes second_pixels = ramp(6, 4);
  auto decoder = open(GifBuilder()
                          .start()
                          .plain_image(2, 2)
                          .image({.width = 3, .height = 2}, second_pixels)
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  // Asking for the info uses up the image: its pixels are not available afterwards. The full read
  // that follows returns the second image, 3 x 2, and not the pixels of the 2 x 2 one just
  // described.
  auto info = frame(*decoder, kNextFrameInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->info.width, 2);
  EXPECT_TRUE(info->pixels.empty());
  auto second = frame(*decoder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pixels, second_pixels);
}

TEST(DecoderFrames, RgbaExpansion) {
  // Index 1 is transparent; 5 lies beyond the 4-colour table.
  const Bytes indices = {0, 1, 2, 3, 5, 1};
  // The code size is raised to 3 so that the data can carry index 5; a size of 2 has literal codes
  // for 0 to 3 only.
  const Bytes bytes = GifBuilder()
                          .start()
                          .gce({.transparent = 1})
                          .image({.width = 3, .height = 2, .min_code_size = 3}, indices)
                          .trailer()
                          .bytes();
  auto rgba = open(bytes, {.rgba_output = true});
  ASSERT_TRUE(rgba);
  auto f = frame(*rgba);
  ASSERT_TRUE(f);
  const Bytes p = palette(4);
  // A transparent pixel keeps the colour of its table entry and only its alpha becomes 0. An index
  // past the end of the table gives four zero bytes and is not an error.
  const Bytes expected = {p[0], p[1], p[2],  255, p[3], p[4], p[5], 0, p[6], p[7], p[8],   255,
                          p[9], p[10], p[11], 255, 0,    0,    0,    0, p[3], p[4], p[5], 0};
  EXPECT_EQ(f->pixels, expected);
  // Four bytes per pixel: 3 x 2 x 4 = 24 for the frame and 3 x 4 = 12 for a row.
  EXPECT_EQ(rgba->buffer_size(), 24u);
  EXPECT_EQ(rgba->line_length(), 12u);

  // Without RGBA expansion the indices pass through untouched, including 5, which has no colour,
  // and the transparent 1.
  auto indexed = open(bytes);
  ASSERT_TRUE(indexed);
  f = frame(*indexed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels, indices);
}

// Indices 7 and 4 exist in the frame's table of 8 colours but not in the global one of 4. Looking
// them up in the wrong table would give zeros, as index 5 does in RgbaExpansion.
TEST(DecoderFrames, RgbaUsesTheLocalTable) {
  const Bytes local = palette(8);
  auto decoder = open(GifBuilder()
                          .start()
                          .image({.width = 2, .height = 1, .palette = local, .min_code_size = 3}, {7, 4})
                          .trailer()
                          .bytes(),
                      {.rgba_output = true});
  ASSERT_TRUE(decoder);
  auto f = frame(*decoder);
  ASSERT_TRUE(f);
  // Offsets are three times the index: entry 7 starts at byte 21 and entry 4 at byte 12.
  EXPECT_EQ(f->pixels, (Bytes{local[21], local[22], local[23], 255, local[12], local[13], local[14], 255}));
}

TEST(DecoderInterlace, HeightsOneToNine) {
  for (bool rgba : {false, true}) {
    // Interlaced rows come in four passes, starting at rows 0, 4, 2 and 1 with steps of 8, 8, 4
    // and 2. Small heights leave passes empty: height 1 uses only the first, and height 5 is the
    // first to use the second. At height 9 the stored order is 0, 8, 4, 2, 6, 1, 3, 5, 7, so the
    // first pass has two rows.
    for (uint16_t height = 1; height <= 9; ++height) {
      const Bytes pixels = ramp(size_t{3} * height, 4);
      const Bytes bytes = GifBuilder()
                              .start()
                              .image({.width = 3, .height = height, .interlaced = true}, pixels)
                              .trailer()
                              .bytes();
      auto decoder = open(bytes, {.rgba_output = rgba});
      ASSERT_TRUE(decoder);
      auto f = frame(*decoder);
      ASSERT_TRUE(f);
      // A decoded frame has its rows already in display order, so the flag is cleared. A caller
      // that reordered them again would scramble the image.
      EXPECT_FALSE(f->info.interlaced);
      if (rgba) {
        ASSERT_EQ(f->pixels.size(), pixels.size() * 4);
        const Bytes p = palette(4);
        for (size_t i = 0; i < pixels.size(); ++i) {
          // Compares the first channel only: output pixels are 4 bytes apart, table entries 3.
          EXPECT_EQ(f->pixels[4 * i], p[3 * pixels[i]]) << "height " << height << " pixel " << i;
        }
      } else {
        EXPECT_EQ(f->pixels, pixels) << "height " << height;
      }

      // A second decoder is needed because the first has passed the only image. Metadata alone
      // keeps the interlace flag as stored, since no rows have been reordered.
      auto info_decoder = open(bytes, {.rgba_output = rgba});
      auto info = frame(*info_decoder, kNextFrameInfo);
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->info.interlaced);
      EXPECT_TRUE(info->pixels.empty());
    }
  }
}

TEST(DecoderEmptyFrames, WidthOrHeightZero) {
  struct Case {
    uint16_t width, height;
    bool interlaced;
    bool rgba;
    std::optional<DecodeError> error;
  };
  // With no pixels to produce, the outcome depends on the layout. Without interlacing, a zero
  // width or height fails, as ImageTruncated for indices and OddSizedBuffer for RGBA. With
  // interlacing, a zero height at width 4 succeeds with an empty frame, while the 0 x 0 case in
  // RGBA is still refused.
  const Case cases[] = {
      {0, 4, false, false, DecodeError::ImageTruncated}, {0, 4, false, true, DecodeError::OddSizedBuffer},
      {4, 0, false, false, DecodeError::ImageTruncated}, {4, 0, false, true, DecodeError::OddSizedBuffer},
      {0, 0, true, true, DecodeError::OddSizedBuffer},   {4, 0, true, false, std::nullopt},
      {4, 0, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoder = open(GifBuilder()
                            .start()
                            .image({.width = c.width, .height = c.height, .interlaced = c.interlaced}, {})
                            .plain_image()
                            .trailer()
                            .bytes(),
                        {.rgba_output = c.rgba});
    ASSERT_TRUE(decoder);
    if (c.error) {
      EXPECT_EQ(read_error(*decoder), c.error) << c.width << "x" << c.height;
    } else {
      auto f = frame(*decoder);
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->pixels.empty());
      EXPECT_FALSE(f->info.interlaced);
    }
    // Whether the empty image was refused or returned, the reader has moved past it and the
    // ordinary image behind it can be read.
    EXPECT_TRUE(frame(*decoder)) << "the next frame follows";
  }
}

// Indexed output with the checks of RGBA output, as the compositor reads.
TEST(DecoderRgbaChecks, IndicesRefusedWhereRgbaIs) {
  // Plain indexed output reports ImageTruncated for a 0 x 4 image without interlacing. With
  // rgba_checks the error is the one RGBA output would give, for both row orders.
  for (bool interlaced : {false, true}) {
    auto empty = open(GifBuilder()
                          .start()
                          .image({.width = 0, .height = 4, .interlaced = interlaced}, {})
                          .plain_image()
                          .trailer()
                          .bytes(),
                      {.rgba_checks = true});
    ASSERT_TRUE(empty);
    EXPECT_EQ(read_error(*empty), DecodeError::OddSizedBuffer);
    auto next = frame(*empty);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pixels.size(), next->info.width * size_t{next->info.height}) << "indices, not RGBA";
  }
  const Bytes bytes = GifBuilder().start(10, 10).plain_image(10, 10).plain_image(1, 1).trailer().bytes();
  // The limit is checked against the RGBA size, 10 x 10 x 4 = 400 bytes, even though only 100
  // index bytes are returned. 400 is just enough and 399 is refused; the 1 x 1 image that follows
  // fits either way.
  for (uint64_t limit : {400u, 399u}) {
    auto decoder = open(bytes, {.memory_limit = limit, .rgba_checks = true});
    ASSERT_TRUE(decoder);
    if (limit == 400) {
      auto f = frame(*decoder);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->pixels.size(), 100u);
    } else {
      EXPECT_EQ(read_error(*decoder), DecodeError::ImageTooLarge);
    }
    auto next = frame(*decoder);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->info.width, 1);
  }
}

// Neither the screen nor the first image has a colour table, and that is an error even for indexed
// output, which does no colour lookup. The second image brings its own table and reads normally.
TEST(DecoderColorTable, MissingEverywhere) {
  auto decoder = open(GifBuilder()
                          .header()
                          .screen(4, 4)
                          .image({.width = 3, .height = 5}, ramp(15, 4))
                          .image({.width = 2, .height = 1, .palette = palette(4)}, {1, 2})
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  EXPECT_EQ(error_of(decoder->palette()), DecodeError::NoColorTable);
  EXPECT_EQ(read_error(*decoder), DecodeError::NoColorTable);
  // The current frame was replaced all the same.
  EXPECT_EQ(decoder->buffer_size(), 15u);
  EXPECT_EQ(decoder->line_length(), 3u);
  EXPECT_EQ(error_of(decoder->palette()), DecodeError::NoColorTable);
  auto next = frame(*decoder);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pixels, (Bytes{1, 2}));
  EXPECT_FALSE(failed(decoder->palette()));

  // A metadata read needs a colour table too. Each of the two images fails on its own and is
  // passed over, so the third call finds the ordinary end of the stream.
  auto info = open(GifBuilder().header().screen(4, 4).plain_image().plain_image().trailer().bytes());
  EXPECT_EQ(read_error(*info, kNextFrameInfo), DecodeError::NoColorTable);
  EXPECT_EQ(read_error(*info, kNextFrameInfo), DecodeError::NoColorTable);
  EXPECT_FALSE(frame(*info));
}

TEST(DecoderLimits, ImageTooLarge) {
  const Bytes bytes = GifBuilder().start(10, 10).plain_image(10, 10).plain_image(1, 1).trailer().bytes();
  // The limit is inclusive: the RGBA frame takes 10 x 10 x 4 = 400 bytes, so 400 passes and 399
  // fails. Being too large is a fault of that one image, and the next is still read.
  for (uint64_t limit : {400u, 399u}) {
    auto decoder = open(bytes, {.memory_limit = limit, .rgba_output = true});
    ASSERT_TRUE(decoder);
    if (limit == 400) {
      auto f = frame(*decoder);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->pixels.size(), 400u);
    } else {
      EXPECT_EQ(read_error(*decoder), DecodeError::ImageTooLarge);
    }
    auto next = frame(*decoder);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->info.width, 1);
  }

  // 65535 x 65535 with a few bytes of data: refused before any allocation.
  auto huge = open(GifBuilder()
                       .start()
                       .descriptor({.width = 65535, .height = 65535})
                       .raw(sub_blocks(lzw_encode({1, 1}, 2)))
                       .trailer()
                       .bytes());
  ASSERT_TRUE(huge);
  EXPECT_EQ(read_error(*huge), DecodeError::ImageTooLarge);
  // The product is 4294836225, which just fits in 32 unsigned bits; the u suffixes keep the
  // multiplication from overflowing a signed int. The size of the refused image is reported
  // although no buffer was made for it.
  EXPECT_EQ(huge->buffer_size(), static_cast<uint32_t>(65535u * 65535u));
  EXPECT_FALSE(frame(*huge));
}

TEST(DecoderLimits, MemoryLimitOnComments) {
  const Bytes before = GifBuilder().start().comment(200).plain_image().trailer().bytes();
  // The comment comes before the first image, and opening reads up to that image, so the limit of
  // 100 is hit by the opening itself.
  EXPECT_EQ(open_error(before, {.memory_limit = 100}), DecodeError::MemoryLimit);

  const Bytes after = GifBuilder().start().plain_image().comment(200).plain_image().trailer().bytes();
  // With the comment after the first image, opening and the first read succeed. The second read
  // has to go through the comment and fails, and unlike ImageTooLarge this error stays: no later
  // call gets to the last image.
  auto decoder = open(after, {.memory_limit = 100});
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(frame(*decoder));
  EXPECT_EQ(read_error(*decoder), DecodeError::MemoryLimit);
  EXPECT_EQ(read_error(*decoder, kNextFrameInfo), DecodeError::MemoryLimit);
  EXPECT_EQ(read_error(*decoder), DecodeError::MemoryLimit);
}

TEST(DecoderBlockFaults, RepeatOnEveryLaterCall) {
  struct Case {
    const char* name;
    Bytes between;  // placed between two good images
    DecodeSettings settings;
    DecodeError error;
  };
  // Each entry is a fault in the block structure. The introducer case fails under default
  // settings, while the label case fails even with allow_unknown_blocks, which covers unknown
  // introducers but not unknown extension labels. A control extension has a fixed length of 4, so
  // 5 is refused. The bounds case needs check_frame_consistency; other tests here read images far
  // larger than the screen without it. Code sizes 0 and 12 lie just outside the accepted range of
  // 1 to 11.
  const Case cases[] = {
      {"unknown introducer", {0x2A, 0x02, 0xAA, 0xBB, 0x00}, {}, DecodeError::UnknownBlock},
      {"unknown label", GifBuilder().extension(0x02, {1}).bytes(), {.allow_unknown_blocks = true},
       DecodeError::UnknownBlock},
      {"control extension length", GifBuilder().gce({.length = 5}).bytes(), {}, DecodeError::ControlExtensionLength},
      {"out of bounds", GifBuilder().plain_image(5, 1).bytes(), {.check_frame_consistency = true},
       DecodeError::FrameOutOfBounds},
      {"code size 12", GifBuilder().descriptor({.min_code_size = 12}).raw({0}).bytes(), {},
       DecodeError::InvalidMinCodeSize},
      {"code size 0", GifBuilder().descriptor({.min_code_size = 0}).raw({0}).bytes(), {},
       DecodeError::InvalidMinCodeSize},
  };
  for (const Case& c : cases) {
    auto decoder = open(GifBuilder().start().plain_image().raw(c.between).plain_image().trailer().bytes(), c.settings);
    ASSERT_TRUE(decoder) << c.name;
    // The good image before the fault is delivered first. After that, switching between the two
    // kinds of read does not clear the error, and the good image behind the fault is not reached.
    EXPECT_TRUE(frame(*decoder)) << c.name;
    EXPECT_EQ(read_error(*decoder), c.error) << c.name;
    EXPECT_EQ(read_error(*decoder, kNextFrameInfo), c.error) << c.name;
    EXPECT_EQ(read_error(*decoder), c.error) << c.name;
  }
}

// The same bytes that stop the decoder by default are skipped here with their sub-blocks. They
// stand before the first image, so the opening already has to get past them.
TEST(DecoderBlockFaults, UnknownBlockAllowed) {
  auto decoder = open(GifBuilder().start().raw({0x2A, 0x02, 0xAA, 0xBB, 0x00}).plain_image().trailer().bytes(),
                      {.allow_unknown_blocks = true});
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(frame(*decoder));
  EXPECT_FALSE(frame(*decoder));
}

TEST(DecoderCodeSizes, OneAndElevenDecode) {
  for (unsigned size : {1u, 2u, 8u, 11u}) {
    // A code size of 1 has literals for 0 and 1 only, so that case is limited to two values. The
    // others use the four colours of the default table, whatever their code size.
    const Bytes pixels = ramp(64, size == 1 ? 2 : 4);
    auto decoder = open(GifBuilder().start().image({.width = 8, .height = 8, .min_code_size = size}, pixels).trailer().bytes());
    ASSERT_TRUE(decoder);
    auto f = frame(*decoder);
    ASSERT_TRUE(f) << size;
    EXPECT_EQ(f->pixels, pixels) << size;
  }
}

TEST(DecoderPixelFaults, NextCallGoesOn) {
  struct Case {
    const char* name;
    Bytes data;  // LZW code size 2 data of a 4 x 1 image, before sub-blocking
    DecodeError error;
  };
  // With code size 2, code 4 clears the table, 5 ends the data and 6 is the first free entry. The
  // invalid stream sends 4, 1, 7: after a single literal the highest code that can be valid is 6,
  // so 7 refers to an entry that does not exist yet.
  const Case cases[] = {
      {"too few pixels", lzw_encode({1, 2}, 2), DecodeError::ImageTruncated},
      {"no data at all", {}, DecodeError::ImageTruncated},
      {"invalid code", CodeWriter().put(4, 3).put(1, 3).put(7, 3).put(5, 3).finish(), DecodeError::InvalidLzwCode},
  };
  for (const Case& c : cases) {
    for (bool rgba : {false, true}) {
      auto decoder = open(GifBuilder()
                              .start()
                              .descriptor({.width = 4, .height = 1})
                              .raw(sub_blocks(c.data))
                              .image({.width = 1, .height = 1}, {3})
                              .trailer()
                              .bytes(),
                          {.rgba_output = rgba});
      ASSERT_TRUE(decoder);
      EXPECT_EQ(read_error(*decoder), c.error) << c.name;
      // The bad data is closed off by its sub-blocks, so the reader can find the image behind it.
      // This is what sets these errors apart from the ones in DecoderBlockFaults.
      auto next = frame(*decoder);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->info.width, 1) << c.name;
    }
  }
}

TEST(DecoderPixelFaults, LargeFrameWithLittleData) {
  // 49 million pixels, within the default limit, from a few bytes of data.
  for (bool interlaced : {false, true}) {
    auto decoder = open(GifBuilder()
                            .start()
                            .descriptor({.width = 7000, .height = 7000, .interlaced = interlaced})
                            .raw(sub_blocks(lzw_encode(ramp(30, 4), 2)))
                            .plain_image()
                            .trailer()
                            .bytes());
    ASSERT_TRUE(decoder);
    // Thirty encoded pixels cannot fill 7000 x 7000. The shortage is reported for both row orders,
    // and the small image behind it still decodes.
    EXPECT_EQ(read_error(*decoder), DecodeError::ImageTruncated);
    EXPECT_TRUE(frame(*decoder));
  }
}

// The image needs 12 pixels and gets 10, so the data ends inside a row and not between two. At
// height 4 the stored order is rows 0, 2, 1, 3, which leaves row 3 with one pixel of three.
TEST(DecoderPixelFaults, TruncatedInterlacedRow) {
  auto decoder = open(GifBuilder()
                          .start()
                          .descriptor({.width = 3, .height = 4, .interlaced = true})
                          .raw(sub_blocks(lzw_encode(ramp(10, 4), 2)))
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  EXPECT_EQ(read_error(*decoder), DecodeError::ImageTruncated);
  EXPECT_FALSE(frame(*decoder));
}

TEST(DecoderPixelFaults, ExtraPixelsAreDropped) {
  auto decoder = open(GifBuilder()
                          .start()
                          .descriptor({.width = 2, .height = 2})
                          .raw(sub_blocks(lzw_encode(ramp(100, 4), 2)))
                          .plain_image()
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  auto f = frame(*decoder);
  ASSERT_TRUE(f);
  // A 2 x 2 image takes the first 4 of the 100 encoded pixels. The rest is passed over without an
  // error, and the next image is found where it should be.
  EXPECT_EQ(f->pixels, Bytes(ramp(4, 4)));
  EXPECT_TRUE(frame(*decoder));
}

// A metadata read does not decode the image, so its end code is not seen. With the check enabled,
// the first info call succeeds and the next call, of either kind, fails with NoEndCode as it moves
// past that image. The error then stays.
TEST(DecoderEndCode, NextFrameInfoPassesOverTheData) {
  const Bytes two = GifBuilder().start().plain_image().plain_image().trailer().bytes();
  for (Read second : {kNextFrameInfo, kReadNextFrame}) {
    auto decoder = open(two, {.check_lzw_end_code = true});
    ASSERT_TRUE(decoder);
    auto info = frame(*decoder, kNextFrameInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(read_error(*decoder, second), DecodeError::NoEndCode);
    EXPECT_EQ(read_error(*decoder, kNextFrameInfo), DecodeError::NoEndCode);
    EXPECT_EQ(read_error(*decoder, kReadNextFrame), DecodeError::NoEndCode);
  }
  // Decoded frames meet their end codes.
  auto decoder = open(two, {.check_lzw_end_code = true});
  EXPECT_TRUE(frame(*decoder));
  EXPECT_TRUE(frame(*decoder));
  EXPECT_FALSE(frame(*decoder));
}

TEST(DecoderEndCode, MissingEndCode) {
  const Bytes bytes = GifBuilder()
                          .start()
                          .image({.width = 2, .height = 2}, {1, 2, 3, 0}, {.end_code = false})
                          .plain_image()
                          .trailer()
                          .bytes();
  auto checked = open(bytes, {.check_lzw_end_code = true});
  ASSERT_TRUE(checked);
  // All four pixels are there, so the frame itself is good. The missing end code is noticed only
  // when the next call leaves this image's data, and it then blocks the image behind it.
  auto f = frame(*checked);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pixels, (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(read_error(*checked), DecodeError::NoEndCode);
  EXPECT_EQ(read_error(*checked), DecodeError::NoEndCode);

  // With default settings the same file reads to its end: two frames and no error.
  auto unchecked = open(bytes);
  EXPECT_TRUE(frame(*unchecked));
  EXPECT_TRUE(frame(*unchecked));
  EXPECT_FALSE(frame(*unchecked));

  // Too few pixels and no end code: the data closes without one.
  auto short_data = open(GifBuilder()
                             .start()
                             .image({.width = 1, .height = 1}, {})
                             .descriptor({.width = 3, .height = 1})
                             .raw(sub_blocks(lzw_encode({1}, 2, {.end_code = false})))
                             .trailer()
                             .bytes(),
                         {.check_lzw_end_code = true});
  ASSERT_TRUE(short_data);
  EXPECT_EQ(read_error(*short_data), DecodeError::ImageTruncated);  // the end code is there
  // The second image lacks both pixels and an end code, and the missing end code is what gets
  // reported. Unlike the ImageTruncated before it, this error repeats.
  EXPECT_EQ(read_error(*short_data), DecodeError::NoEndCode);
  EXPECT_EQ(read_error(*short_data), DecodeError::NoEndCode);
}

TEST(DecoderSkipMode, RawDataKeepsTheInterlaceFlag) {
  const Bytes data = lzw_encode(ramp(12, 4), 2);
  const Bytes bytes = GifBuilder()
                          .start()
                          .descriptor({.width = 3, .height = 4, .interlaced = true})
                          .raw(sub_blocks(data, 2))
                          .image({.width = 2, .height = 1}, {1, 2}, {.end_code = false})
                          .trailer()
                          .bytes();
  for (bool rgba : {false, true}) {
    auto decoder = open(bytes, {.rgba_output = rgba, .skip_frame_decoding = true, .check_lzw_end_code = true});
    ASSERT_TRUE(decoder);
    auto f = frame(*decoder);
    ASSERT_TRUE(f);
    // The raw form is one byte with the minimum code size, here 2, followed by the LZW data with
    // the sub-block lengths removed. How the file split the data into sub-blocks does not show in
    // the result.
    Bytes expected = {2};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(f->pixels, expected);
    // The rows are still in stored order, so the flag stays set and whoever decodes the data must
    // undo the interlacing.
    EXPECT_TRUE(f->info.interlaced);
    // buffer_size still gives the size of the decoded frame, 3 x 4 pixels of one or four bytes,
    // and not the number of raw bytes returned.
    EXPECT_EQ(decoder->buffer_size(), rgba ? 48u : 12u);
    auto second = frame(*decoder);  // no end code: not checked in skip mode
    ASSERT_TRUE(second);
    EXPECT_FALSE(frame(*decoder));
  }

  // The raw bytes count against the memory limit.
  auto limited = open(bytes, {.memory_limit = data.size(), .skip_frame_decoding = true});
  ASSERT_TRUE(limited);
  EXPECT_EQ(read_error(*limited), DecodeError::MemoryLimit);
  EXPECT_EQ(read_error(*limited), DecodeError::MemoryLimit);
  auto enough = open(bytes, {.memory_limit = data.size() + 1, .skip_frame_decoding = true});
  EXPECT_TRUE(frame(*enough));
}

// Every prefix of a complete GIF: the opening or some read fails with
// "unexpected end of file" (and keeps failing), never the end of the stream.
TEST(DecoderTruncation, EveryPrefixEndsInUnexpectedEof) {
  // The file mixes a loop extension, a control extension, an interlaced image, a comment and a
  // local colour table, so that the cuts fall inside many kinds of block.
  const Bytes whole = GifBuilder()
                          .start(8, 8)
                          .loops(0)
                          .gce({.delay = 5, .transparent = 1})
                          .image({.width = 8, .height = 8, .interlaced = true}, ramp(64, 4))
                          .comment(10)
                          .image({.width = 4, .height = 2, .palette = palette(4)}, ramp(8, 4))
                          .trailer()
                          .bytes();
  for (Read read : {kReadNextFrame, kNextFrameInfo}) {
    // The full length is left out because a complete file does not fail. The longest prefix lacks
    // just the trailer byte.
    for (size_t length = 0; length < whole.size(); ++length) {
      const Bytes cut(whole.begin(), whole.begin() + length);
      auto opened = Decoder::open(cut, {});
      if (failed(opened)) {
        EXPECT_EQ(error_of(opened), DecodeError::UnexpectedEof) << length;
        // Short prefixes are refused by the opening, which leaves no decoder to read from.
        continue;
      }
      Decoder& decoder = *std::get<std::unique_ptr<Decoder>>(opened);
      std::optional<DecodeError> error;
      // Three reads are enough: the file has two images, so at the latest the third call runs into
      // the missing trailer. The loop stops at the first error.
      for (int i = 0; i < 3 && !error; ++i) {
        FrameResult result = (decoder.*read)();
        // A successful result without a frame would mean a regular end of the stream, which a cut
        // file must not report.
        ASSERT_FALSE(!failed(result) && !std::get<std::optional<DecodedFrame>>(result)) << length;
        if (failed(result)) error = error_of(result);
      }
      EXPECT_EQ(error, DecodeError::UnexpectedEof) << length;
      // Repeats the error through read_next_frame, also when the loop above used the metadata
      // read.
      EXPECT_EQ(read_error(decoder), DecodeError::UnexpectedEof) << length;
    }
  }
}

TEST(DecoderTruncation, MissingTrailer) {
  Bytes bytes = GifBuilder().start().plain_image().plain_image().trailer().bytes();
  // The trailer is a single byte at the very end, so both images stay complete. They are delivered
  // first, and only the third read reports the early end.
  bytes.pop_back();
  auto decoder = open(bytes);
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(frame(*decoder));
  EXPECT_TRUE(frame(*decoder));
  EXPECT_EQ(read_error(*decoder), DecodeError::UnexpectedEof);
  EXPECT_EQ(read_error(*decoder, kNextFrameInfo), DecodeError::UnexpectedEof);
}

TEST(DecoderLargeFrames, NoisyImageBothOutputs) {
  // The fixed seed gives the same image on each run. Random bytes rarely repeat, so the LZW table
  // grows quickly over the 307200 pixels.
  std::mt19937 rng(42);
  Bytes pixels(size_t{640} * 480);
  for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng());
  const Bytes global = palette(256);
  for (bool interlaced : {false, true}) {
    const Bytes bytes = GifBuilder()
                            .header()
                            .screen(640, 480, global)
                            .image({.width = 640, .height = 480, .interlaced = interlaced, .min_code_size = 8}, pixels)
                            .trailer()
                            .bytes();
    auto indexed = open(bytes);
    auto f = frame(*indexed);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixels, pixels);
    auto rgba = open(bytes, {.rgba_output = true});
    f = frame(*rgba);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->pixels.size(), pixels.size() * 4);
    // Checks a sample, about one pixel in a thousand. 997 is prime and shares no factor with the
    // width of 640, so the samples fall in changing columns. Alpha is 255 throughout because the
    // file marks no index as transparent.
    for (size_t i = 0; i < pixels.size(); i += 997) {
      EXPECT_EQ(f->pixels[4 * i + 2], global[3 * pixels[i] + 2]);
      EXPECT_EQ(f->pixels[4 * i + 3], 255);
    }
  }
}

// RGBA frames are decoded and expanded a few thousand pixels at a time, in
// blocks of whole rows: every pixel must match the indices expanded through
// the frame's own table, whatever the last block holds, and data that runs
// out inside a later block is still a truncated image.
TEST(DecoderLargeFrames, RgbaBlocksMatchTheIndices) {
  struct Case {
    uint16_t width, height;
  };
  // The sizes range from a single pixel to images that need more than one block. Rows of 4095 and
  // 4097 pixels lie on either side of 4096, 3 x 700 has many short rows, and 5000 x 1 is one long
  // row.
  const Case cases[] = {{1, 1}, {16, 16}, {3, 700}, {100, 50}, {63, 70}, {4095, 3}, {4097, 2}, {5000, 1}};
  std::mt19937 rng(7);
  const Bytes local = palette(256);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Bytes pixels(size_t{c.width} * c.height);
    // About three quarters of the pixels are drawn from 0 to 3 and the rest from all byte values.
    // The small values make repeats, which give longer LZW strings, and they make the transparent
    // index 3 common.
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng() % 40 < 30 ? rng() % 4 : rng());
    const Bytes bytes = GifBuilder()
                            .start()
                            .gce({.transparent = 3})
                            .image({.width = c.width, .height = c.height, .palette = local, .min_code_size = 8}, pixels)
                            .trailer()
                            .bytes();
    auto rgba = open(bytes, {.rgba_output = true});
    ASSERT_TRUE(rgba);
    auto f = frame(*rgba);
    ASSERT_TRUE(f);
    Bytes expected;
    for (uint8_t p : pixels) {
      expected.insert(expected.end(), {local[3 * p], local[3 * p + 1], local[3 * p + 2], uint8_t(p == 3 ? 0 : 255)});
    }
    EXPECT_EQ(f->pixels, expected);

    // A single pixel cannot be shortened and still leave data, so the 1 x 1 case ends here.
    if (pixels.size() < 2) continue;
    // Dropping only the last pixel puts the shortage at the very end, in the last block, after any
    // earlier ones have been filled.
    const Bytes cut(pixels.begin(), pixels.end() - 1);
    auto truncated = open(GifBuilder()
                              .start()
                              .descriptor({.width = c.width, .height = c.height, .palette = local, .min_code_size = 8})
                              .raw(sub_blocks(lzw_encode(cut, 8)))
                              .trailer()
                              .bytes(),
                          {.rgba_output = true});
    ASSERT_TRUE(truncated);
    EXPECT_EQ(read_error(*truncated), DecodeError::ImageTruncated);
  }
}

}  // namespace

namespace alloc_test {

// Hands out memory filled with a marker, or nothing once `fail` is set,
// and remembers what it was asked for.
class MarkedAllocator final : public gifsmith::gif::PixelAllocator {
 public:
  // The request is recorded before the refusal, so an empty list proves that nothing was asked
  // for. The returned pointer is into `memory` and stays valid until the next successful call. The
  // function is noexcept, so an exception from either vector would end the program.
  uint8_t* allocate(size_t size) noexcept override {
    requests.push_back(size);
    if (fail) return nullptr;
    memory.assign(size, 0xEE);
    return memory.data();
  }
  bool fail = false;
  std::vector<size_t> requests;
  // Holds the latest block handed out, at exactly the requested size, and is overwritten by the
  // next one.
  Bytes memory;
};

}  // namespace alloc_test

// The frame must be requested in one piece: 6 x 5 = 30 bytes for indices and 120 for RGBA. A byte
// the decoder left alone would keep the 0xEE marker and show up in the comparison with the vector
// form.
TEST(DecoderAllocator, AskedOnceForExactlyTheFrameAndEveryByteWritten) {
  const Bytes pixels = ramp(6 * 5, 4);
  for (bool rgba : {false, true}) {
    for (bool interlaced : {false, true}) {
      const Bytes file = GifBuilder()
                             .start(6, 5)
                             .image({.width = 6, .height = 5, .interlaced = interlaced}, pixels)
                             .trailer()
                             .bytes();
      auto decoder = open(file, {.rgba_output = rgba});
      ASSERT_TRUE(decoder);
      alloc_test::MarkedAllocator allocator;
      auto read = decoder->read_next_frame(allocator);
      ASSERT_FALSE(failed(read));
      // The allocator form returns only the metadata; the pixels are in the allocator's memory. An
      // empty optional would mean the end of the stream.
      ASSERT_TRUE(std::get<std::optional<gifsmith::gif::FrameInfo>>(read));
      ASSERT_EQ(allocator.requests, std::vector<size_t>{rgba ? 120u : 30u});
      // Same bytes as the vector form of the call.
      auto again = open(file, {.rgba_output = rgba});
      auto f = frame(*again);
      ASSERT_TRUE(f);
      EXPECT_EQ(allocator.memory, f->pixels) << rgba << interlaced;
    }
  }
}

TEST(DecoderAllocator, RefusedMemoryIsOutOfMemoryAndTheNextFrameFollows) {
  auto decoder = open(GifBuilder()
                          .start(4, 4)
                          .image({.width = 4, .height = 4}, ramp(16, 4))
                          .image({.width = 2, .height = 1}, {1, 2})
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  alloc_test::MarkedAllocator allocator;
  // The refusal affects this image alone. Once memory is granted again, the next call returns the
  // second image, 2 x 1, and not the refused one.
  allocator.fail = true;
  auto refused = decoder->read_next_frame(allocator);
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(error_of(refused), DecodeError::OutOfMemory);
  allocator.fail = false;
  auto next = decoder->read_next_frame(allocator);
  ASSERT_FALSE(failed(next));
  ASSERT_TRUE(std::get<std::optional<gifsmith::gif::FrameInfo>>(next));
  EXPECT_EQ(std::get<std::optional<gifsmith::gif::FrameInfo>>(next)->width, 2);
  EXPECT_EQ(allocator.memory, (Bytes{1, 2}));
}

TEST(DecoderAllocator, NothingIsAskedForAFrameThatCannotBeFilled) {
  auto decoder = open(GifBuilder()
                          .start()
                          .descriptor({.width = 3000, .height = 3000})
                          .raw(sub_blocks(lzw_encode(ramp(30, 4), 2)))
                          .plain_image()
                          .trailer()
                          .bytes());
  ASSERT_TRUE(decoder);
  alloc_test::MarkedAllocator allocator;
  auto read = decoder->read_next_frame(allocator);
  ASSERT_TRUE(failed(read));
  EXPECT_EQ(error_of(read), DecodeError::ImageTruncated);
  // 3000 x 3000 is 9000000 bytes, while the data holds 30 pixels. The shortage must be found
  // before memory is requested, so a tiny file cannot cause a large allocation.
  EXPECT_TRUE(allocator.requests.empty());
}

// The LZW table and the colour lookup of a frame being decoded belong to the
// thread: a decoder holds only its bookkeeping, and decoders interleaved on
// one thread, or run on several, read what each reads alone.
TEST(DecoderThreadState, DecodersHoldNoTables) { EXPECT_LT(sizeof(Decoder), 1024u); }

namespace {

// Collects the pixels of the remaining frames. A read error ends the loop as the end of the stream
// does, but frame() has then already marked the test as failed.
std::vector<Bytes> all_frames(Decoder& decoder) {
  std::vector<Bytes> out;
  while (auto f = frame(decoder)) out.push_back(std::move(f->pixels));
  return out;
}

}  // namespace

TEST(DecoderThreadState, InterleavedAndParallelDecodersReadAsAlone) {
  struct Input {
    Bytes gif;
    DecodeSettings settings;
  };
  // The inputs differ in palette, code size, row order, transparency and output format. Tables
  // left over from one decoder would therefore give wrong pixels in another.
  const Input inputs[] = {
      {GifBuilder()
           .start(40, 30)
           .gce({.transparent = 3})
           .image({.width = 40, .height = 30, .palette = palette(16), .min_code_size = 4}, ramp(1200, 16))
           .image({.width = 7, .height = 9, .interlaced = true}, ramp(63, 4))
           .trailer()
           .bytes(),
       {.rgba_output = true}},
      {GifBuilder()
           .start(64, 64)
           .image({.width = 64, .height = 64, .palette = palette(256), .min_code_size = 8}, ramp(4096, 256))
           .image({.width = 5, .height = 3, .min_code_size = 3}, ramp(15, 8))
           .trailer()
           .bytes(),
       {}},
      {GifBuilder().start().image({.width = 9, .height = 11, .interlaced = true}, ramp(99, 4)).trailer().bytes(),
       {.rgba_output = true}},
  };
  std::vector<std::vector<Bytes>> alone;
  for (const Input& input : inputs) {
    auto decoder = open(input.gif, input.settings);
    ASSERT_TRUE(decoder);
    alone.push_back(all_frames(*decoder));
    // The third input has one image and the others two; the comparison yields 1 for the third, so
    // 1 frame is expected there.
    ASSERT_EQ(alone.back().size(), 2u - (&input == &inputs[2]));
  }

  // One thread, the decoders taking turns frame by frame.
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (const Input& input : inputs) decoders.push_back(open(input.gif, input.settings));
  std::vector<std::vector<Bytes>> interleaved(std::size(inputs));
  // Runs rounds until one passes without a frame. The third decoder is finished after one round
  // but is still called, which relies on the end of the stream being repeatable. Here the third
  // round is the empty one.
  for (bool any = true; any;) {
    any = false;
    for (size_t i = 0; i < decoders.size(); ++i) {
      ASSERT_TRUE(decoders[i]);
      if (auto f = frame(*decoders[i])) {
        interleaved[i].push_back(std::move(f->pixels));
        any = true;
      }
    }
  }
  EXPECT_EQ(interleaved, alone);

  // Several threads at once, each decoding every input many times.
  std::vector<std::thread> threads;
  // One counter per thread. The vector is sized before the threads start and each writes only its
  // own element, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // `t` is copied because the loop changes it while the thread runs. Everything else is captured
    // by reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < std::size(inputs); ++i) {
          // The threads call the decoder directly and only count problems instead of using the
          // helpers that record test failures. The verdict is reached after the join.
          auto decoder = Decoder::open(inputs[i].gif, inputs[i].settings);
          if (failed(decoder)) {
            ++mismatches[t];
            continue;
          }
          std::vector<Bytes> frames;
          auto& d = *std::get<std::unique_ptr<Decoder>>(decoder);
          for (;;) {
            FrameResult read = d.read_next_frame();
            // An error just ends the list. The frames are then fewer than those in `alone`, and
            // the comparison below counts the mismatch.
            if (failed(read)) break;
            auto& f = std::get<std::optional<DecodedFrame>>(read);
            if (!f) break;
            frames.push_back(std::move(f->pixels));
          }
          if (frames != alone[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining makes the counters safe to read below, and destroying a thread that is still joinable
  // would terminate the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}
