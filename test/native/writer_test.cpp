/*
 * Checks the bytes Writer produces for a GIF stream: header, colour tables, loop extension,
 * images, and the trailer that snapshot() adds. Many tests start a writer, note the stream's
 * length, append something and compare the tail with bytes written out by hand; refused calls must
 * leave the stream unchanged. Images encoded apart, also on several threads, must join into the
 * stream that direct writes give. When giflib is built in, whole files are also read back through
 * an in-memory reader. Indices and palettes are passed as spans, so the vectors behind them have
 * to outlive the call.
 */
#include "gif/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lzw_test_support.hpp"

#ifdef GIFSMITH_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace gifsmith::gif {
namespace {

using Bytes = std::vector<uint8_t>;
using test::noise;
using test::strict_lzw_decode;

// Copies the bytes, so a stream saved here can still be compared after the writer has appended
// more.
Bytes bytes_of(std::span<const uint8_t> span) { return {span.begin(), span.end()}; }

Bytes tail_from(const Writer& writer, size_t from) { return bytes_of(writer.stream().subspan(from)); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Starts 1, 8, 15 and wraps at 256. The first zero byte comes at index 73 (73 * 7 + 1 = 512), so
// in the shorter tables a zero can only be padding.
Bytes palette_of(size_t bytes) {
  Bytes palette(bytes);
  for (size_t i = 0; i < bytes; ++i) palette[i] = static_cast<uint8_t>(i * 7 + 1);
  return palette;
}

// Without an argument the writer has no usable global palette, so an image then needs a local one.
// The check is an EXPECT because ASSERT macros only work in functions returning void.
Writer started(std::span<const uint8_t> global_palette = {}) {
  Writer writer;
  EXPECT_EQ(writer.start(1, 1, global_palette), WriteError::None);
  return writer;
}

// Keeps a view of `indices`, not a copy, and doesn't check their number against width * height;
// some tests rely on a mismatch. The fields not set here keep their defaults, which give a control
// extension of zeros.
OutputImage image_of(uint16_t width, uint16_t height, std::span<const uint8_t> indices) {
  OutputImage image;
  image.width = width;
  image.height = height;
  image.indices = indices;
  return image;
}

// The image data block at `at`: minimum code size, sub-blocks, terminator.
// Returns the joined compressed bytes and checks the sub-block shape.
Bytes image_data(std::span<const uint8_t> stream, size_t at, uint8_t& min_code_size, size_t& end) {
  min_code_size = stream[at++];
  Bytes data;
  for (;;) {
    const size_t length = stream[at++];
    if (length == 0) break;
    // `at` is now on the block's first data byte, so stream[at + length] is the next length byte.
    // It must be 0 after a block shorter than 255, which means the writer fills each block before
    // it starts another.
    EXPECT_TRUE(length == 255 || stream[at + length] == 0) << "short sub-block " << length << " is not the last";
    data.insert(data.end(), stream.begin() + at, stream.begin() + at + length);
    at += length;
  }
  // One past the terminator, so a caller can check that nothing follows the image.
  end = at;
  return data;
}

TEST(WriterMessage, NamesEveryError) {
  EXPECT_STREQ(message(WriteError::None), "");
  EXPECT_STREQ(message(WriteError::TooManyColors), "the image has too many colors");
  EXPECT_STREQ(message(WriteError::BufferTooSmall), "frame.buffer is too small for its width/height");
  EXPECT_STREQ(message(WriteError::MissingPalette), "the GIF format requires a color palette but none was given");
  EXPECT_STREQ(message(WriteError::OutOfMemory), "out of memory");
}

TEST(WriterStart, OnePixelWithoutPalette) {
  Writer writer;
  ASSERT_EQ(writer.start(1, 1, {}), WriteError::None);
  // Six signature bytes, width and height in two bytes each, the packed byte, background and
  // aspect ratio make 13. A table of two black entries follows even though no palette was given,
  // yet global_palette_present() stays false.
  EXPECT_EQ(bytes_of(writer.stream()), (Bytes{0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(writer.global_palette_present());
}

TEST(WriterStart, ScreenSizeIsLittleEndian) {
  Writer writer;
  ASSERT_EQ(writer.start(0x1234, 0xABCD, {}), WriteError::None);
  EXPECT_EQ(bytes_of(writer.stream().subspan(6, 4)), (Bytes{0x34, 0x12, 0xCD, 0xAB}));
}

TEST(WriterStart, ColourTableIsPaddedToAPowerOfTwo) {
  struct Case {
    size_t palette_bytes;
    uint8_t packed;
    size_t entries;
    bool present;
  };
  // Only whole colours count: 7 bytes are 2 colours and a byte that is dropped, 1 or 2 bytes are
  // none. The low three bits n of the packed byte give 2^(n+1) entries: 9 bytes are 3 colours,
  // padded to 4, so n = 1 and, with the table flag and the same n in the resolution bits, 0x91.
  const Case cases[] = {
      {0, 0x80, 2, false},  {1, 0x80, 2, false},  {2, 0x80, 2, false},   {3, 0x80, 2, true},
      {6, 0x80, 2, true},   {7, 0x80, 2, true},   {9, 0x91, 4, true},    {12, 0x91, 4, true},
      {15, 0xA2, 8, true},  {48, 0xB3, 16, true}, {51, 0xC4, 32, true},  {192, 0xD5, 64, true},
      {195, 0xE6, 128, true},
      {387, 0xF7, 256, true}, {768, 0xF7, 256, true}, {770, 0xF7, 256, true},
  };
  for (const auto& c : cases) {
    const Bytes palette = palette_of(c.palette_bytes);
    Writer writer;
    ASSERT_EQ(writer.start(2, 3, palette), WriteError::None) << c.palette_bytes;
    const auto stream = writer.stream();
    ASSERT_EQ(stream.size(), 13 + 3 * c.entries) << c.palette_bytes;
    EXPECT_EQ(stream[10], c.packed) << c.palette_bytes;
    EXPECT_EQ(stream[11], 0);
    EXPECT_EQ(stream[12], 0);
    // Rounds down to whole colours, so 770 bytes give 768; the rest of the expected table stays
    // zero.
    const size_t used = c.palette_bytes / 3 * 3;
    Bytes table(3 * c.entries, 0);
    std::copy_n(palette.begin(), used, table.begin());
    EXPECT_EQ(bytes_of(stream.subspan(13)), table) << c.palette_bytes;
    EXPECT_EQ(writer.global_palette_present(), c.present) << c.palette_bytes;
  }
}

TEST(WriterStart, RefusesMoreThan256ColoursWritingNothing) {
  // 771 bytes are 257 colours, the first size refused; 770 still passes as 256 colours with two
  // bytes left over.
  const Bytes palette = palette_of(771);
  Writer writer;
  EXPECT_EQ(writer.start(1, 1, palette), WriteError::TooManyColors);
  EXPECT_TRUE(writer.stream().empty());
  EXPECT_FALSE(writer.global_palette_present());
}

TEST(WriterLoopExtension, AppendsNetscapeBlockEachTime) {
  Writer writer = started();
  const size_t before = writer.stream().size();
  ASSERT_EQ(writer.write_loop_extension(0), WriteError::None);
  ASSERT_EQ(writer.write_loop_extension(0x0102), WriteError::None);
  const Bytes netscape = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
  // After the length 3 and the id 1 come the loop count, low byte first, and the terminator:
  // 0x0102 gives 02 01 00. A second call adds a second block and leaves the first alone.
  EXPECT_EQ(tail_from(writer, before), concat({netscape, {0x00, 0x00, 0x00}, netscape, {0x02, 0x01, 0x00}}));
}

TEST(WriterImage, OnePixelUsingTheGlobalPalette) {
  const Bytes palette = palette_of(6);
  Writer writer = started(palette);
  const size_t before = writer.stream().size();
  const Bytes indices = {0};
  ASSERT_EQ(writer.write_image(image_of(1, 1, indices)), WriteError::None);
  // The eight bytes of the control extension come first, then the ten of the descriptor, then the
  // data. The minimum code size is 2 even for one colour, so codes start at 3 bits. Read from the
  // low bit, 0x44 0x01 holds 4 (clear), 0 (the pixel) and 5 (end).
  EXPECT_EQ(tail_from(writer, before), (Bytes{0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,        //
                                              0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  //
                                              0x02, 0x02, 0x44, 0x01, 0x00}));
}

TEST(WriterImage, NoPixelsStillGetControlExtensionDescriptorAndData) {
  const Bytes palette = palette_of(3);
  Writer writer = started(palette);
  const size_t before = writer.stream().size();
  ASSERT_EQ(writer.write_image(image_of(0, 0, {})), WriteError::None);
  // With no pixel only the clear and end codes remain: 4 and 5 in 3 bits each pack into the single
  // byte 0x2C.
  EXPECT_EQ(tail_from(writer, before), (Bytes{0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,        //
                                              0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                              0x02, 0x01, 0x2C, 0x00}));
}

TEST(WriterImage, ControlExtensionAndDescriptorFields) {
  struct Case {
    uint8_t disposal;
    bool user_input;
    std::optional<uint8_t> transparent;
    uint8_t packed;
  };
  // The packed byte is disposal << 2, plus 2 for user input, plus 1 for transparency: disposal 3
  // with both gives 0x0F. Transparent index 0 still sets its bit, so it differs from having no
  // transparent index, where the index byte is also 0.
  const Case cases[] = {
      {0, false, std::nullopt, 0x00}, {1, false, std::nullopt, 0x04}, {2, false, 7, 0x09},
      {3, true, std::nullopt, 0x0E},  {0, true, 0, 0x03},             {3, true, 255, 0x0F},
  };
  const Bytes palette = palette_of(3);
  for (const auto& c : cases) {
    Writer writer = started(palette);
    const size_t before = writer.stream().size();
    const Bytes indices(6, 0);
    OutputImage image = image_of(3, 2, indices);
    // Both bytes differ in each of these values, so a swapped byte order would show.
    image.left = 0x0102;
    image.top = 0x0304;
    image.delay = 0xA0B0;
    image.disposal = c.disposal;
    image.needs_user_input = c.user_input;
    image.transparent = c.transparent;
    ASSERT_EQ(writer.write_image(image), WriteError::None);
    const Bytes head = bytes_of(writer.stream().subspan(before, 18));
    EXPECT_EQ(head, (Bytes{0x21, 0xF9, 0x04, c.packed, 0xB0, 0xA0, c.transparent.value_or(0), 0x00,  //
                           0x2C, 0x02, 0x01, 0x04, 0x03, 0x03, 0x00, 0x02, 0x00, 0x00}))
        << int(c.packed);
  }
}

TEST(WriterImage, LocalColourTable) {
  struct Case {
    size_t palette_bytes;
    uint8_t packed;
    size_t entries;
  };
  // A present but empty palette still gives a table of two black entries.
  const Case cases[] = {{0, 0x80, 2}, {5, 0x80, 2}, {9, 0x81, 4}, {30, 0x83, 16}, {770, 0x87, 256}};
  for (const auto& c : cases) {
    Writer writer = started();
    const Bytes palette = palette_of(c.palette_bytes);
    const Bytes indices = {1};
    OutputImage image = image_of(1, 1, indices);
    image.palette = std::span<const uint8_t>(palette);
    const size_t before = writer.stream().size();
    ASSERT_EQ(writer.write_image(image), WriteError::None) << c.palette_bytes;
    const auto stream = writer.stream();
    // Offset 17 is the last descriptor byte, after 8 bytes of control extension and 9 of
    // descriptor. The local table starts at 18 and the image data follows it.
    EXPECT_EQ(stream[before + 17], c.packed) << c.palette_bytes;
    Bytes table(3 * c.entries, 0);
    std::copy_n(palette.begin(), c.palette_bytes / 3 * 3, table.begin());
    EXPECT_EQ(bytes_of(stream.subspan(before + 18, table.size())), table) << c.palette_bytes;
    // It is 2 even beside the table of 256 entries: the code size follows the largest index used,
    // 1 here, not the palette.
    EXPECT_EQ(stream[before + 18 + table.size()], 2) << "minimum code size";
  }
}

// Every refused image leaves the stream byte for byte as it was.
TEST(WriterImage, FailuresAppendNothing) {
  const Bytes too_many = palette_of(771);
  const Bytes three = {0, 1, 2};
  struct Case {
    const char* name;
    bool global_palette;
    uint16_t width, height;
    const Bytes* palette;
    WriteError expected;
  };
  // The second case breaks two rules and expects BufferTooSmall, so the index count is checked
  // before the palette. The last two have exactly the 3 indices they need, so only the palette can
  // be at fault.
  const Case cases[] = {
      {"fewer indices than pixels", true, 2, 2, nullptr, WriteError::BufferTooSmall},
      {"fewer indices, no palette at all", false, 4, 1, nullptr, WriteError::BufferTooSmall},
      {"local palette of 771 bytes", true, 3, 1, &too_many, WriteError::TooManyColors},
      {"no palette anywhere", false, 3, 1, nullptr, WriteError::MissingPalette},
  };
  for (const auto& c : cases) {
    const Bytes global = c.global_palette ? palette_of(9) : Bytes{};
    Writer writer = started(global);
    // Puts more than the header into the stream, so the comparison also covers blocks appended
    // earlier.
    ASSERT_EQ(writer.write_loop_extension(0), WriteError::None);
    const Bytes before = bytes_of(writer.stream());
    OutputImage image = image_of(c.width, c.height, three);
    if (c.palette) image.palette = std::span<const uint8_t>(*c.palette);
    EXPECT_EQ(writer.write_image(image), c.expected) << c.name;
    EXPECT_EQ(bytes_of(writer.stream()), before) << c.name;
  }
}

TEST(WriterImage, EmptyLocalPaletteServesWithoutAGlobalOne) {
  Writer writer = started();
  const Bytes indices = {0, 0};
  OutputImage image = image_of(2, 1, indices);
  // An empty span still counts as a palette; leaving the field unset would give MissingPalette
  // here.
  image.palette = std::span<const uint8_t>();
  EXPECT_EQ(writer.write_image(image), WriteError::None);
}

TEST(WriterImage, ExtraIndicesAreCompressedToo) {
  const Bytes palette = palette_of(30);
  Writer writer = started(palette);
  const size_t before = writer.stream().size();
  // Seven indices for two pixels. The 9s lie beyond the image but still count for the code size: 9
  // needs 4 bits, while 1 and 2 alone would need only 2.
  const Bytes indices = {1, 2, 3, 9, 9, 9, 9};
  ASSERT_EQ(writer.write_image(image_of(2, 1, indices)), WriteError::None);
  uint8_t m = 0;
  size_t end = 0;
  const Bytes data = image_data(writer.stream(), before + 18, m, end);
  EXPECT_EQ(m, 4);
  EXPECT_EQ(end, writer.stream().size());
  const auto decoded = strict_lzw_decode(data, m);
  EXPECT_EQ(decoded.fault, "");
  EXPECT_EQ(decoded.indices, indices);
}

// Noise indices of the shortest length whose compressed data is exactly
// `bytes` long (lengths grow by one or two bytes per index, so a few seeds
// are tried).
Bytes indices_compressing_to(size_t bytes) {
  LzwEncoder encoder;
  for (uint64_t seed = 1;; ++seed) {
    Bytes indices = noise(2 * bytes, 256, seed);
    // Makes write_image() choose code size 8 for every prefix, the size passed to encode() below.
    // Otherwise a short prefix of small indices could compress to another length in the image.
    indices[0] = 255;
    for (size_t n = 1; n <= indices.size(); ++n) {
      EXPECT_EQ(encoder.encode(std::span<const uint8_t>(indices.data(), n), 8), LzwError::None);
      if (encoder.output().size() == bytes) return Bytes(indices.begin(), indices.begin() + n);
      if (encoder.output().size() > bytes) break;
    }
  }
}

TEST(WriterImage, CompressedDataIsSplitIntoSubBlocksOf255) {
  struct Case {
    size_t compressed;
    std::vector<size_t> blocks;
  };
  // Lengths on both sides of a full block: 256 leaves a block of 1, while 510 ends after two full
  // blocks with no empty one between them and the terminator.
  const Case cases[] = {{254, {254}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {600, {255, 255, 90}}};
  const Bytes palette = palette_of(768);
  for (const auto& c : cases) {
    const Bytes indices = indices_compressing_to(c.compressed);
    Writer writer = started(palette);
    const size_t before = writer.stream().size();
    ASSERT_EQ(writer.write_image(image_of(static_cast<uint16_t>(indices.size()), 1, indices)), WriteError::None);
    const auto stream = writer.stream();
    size_t at = before + 18;
    ASSERT_EQ(stream[at++], 8);
    for (size_t block : c.blocks) {
      ASSERT_EQ(stream[at], block) << c.compressed;
      // Skips the length byte and the data, landing on the next length byte or the terminator.
      at += 1 + block;
    }
    EXPECT_EQ(stream[at], 0) << c.compressed;
    EXPECT_EQ(at + 1, stream.size()) << c.compressed;
  }
}

// Images compressed apart from the stream and appended later give the very
// bytes write_image() writes, and fail the same way.
TEST(WriterEncodeImage, AppendedBlocksEqualWrittenImages) {
  const Bytes global = palette_of(12);
  const Bytes local = palette_of(600);
  const Bytes noisy = noise(5000, 200, 3);
  const Bytes small = {0, 1, 2, 3, 3, 2};
  struct Case {
    const char* name;
    bool global_palette;
    uint16_t width, height;
    const Bytes* indices;
    const Bytes* palette;
  };
  const Case cases[] = {
      {"global palette", true, 3, 2, &small, nullptr},
      {"local palette, many sub-blocks", false, 100, 50, &noisy, &local},
      {"too few indices", true, 4, 2, &small, nullptr},
      {"no palette anywhere", false, 3, 2, &small, nullptr},
  };
  for (const auto& c : cases) {
    const Bytes palette = c.global_palette ? global : Bytes{};
    Writer direct = started(palette);
    Writer joined = started(palette);
    OutputImage image = image_of(c.width, c.height, *c.indices);
    image.delay = 7;
    image.disposal = 2;
    image.transparent = 1;
    if (c.palette) image.palette = std::span<const uint8_t>(*c.palette);
    // Old content that encode_image() has to replace: a leftover 0xAA would spoil the joined
    // stream, and after a failure the vector must be empty.
    Bytes blocks = {0xAA};
    const WriteError written = direct.write_image(image);
    // encode_image() is static and sees no writer, so the caller tells it whether the stream has a
    // global palette. With a wrong flag the two calls could disagree about MissingPalette.
    const WriteError encoded = Writer::encode_image(image, c.global_palette, blocks);
    EXPECT_EQ(encoded, written) << c.name;
    if (encoded != WriteError::None) {
      EXPECT_TRUE(blocks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(joined.append(blocks), WriteError::None);
    EXPECT_EQ(bytes_of(joined.stream()), bytes_of(direct.stream())) << c.name;
  }
}

// Blocks made on many threads at once, appended in order, give the stream
// of one thread writing them in turn.
TEST(WriterEncodeImage, ImagesCompressedOnManyThreadsJoinInOrder) {
  constexpr int kImages = 16;
  std::vector<Bytes> indices(kImages);
  // Images differ in length and colours, so the threads finish at different times. Each has at
  // least the indices its size needs: the last has 34655 for 100 x 335 = 33500 pixels, and the
  // extra ones are compressed too.
  for (int i = 0; i < kImages; ++i) indices[i] = noise(20000 + 977 * i, 1 + 15 * i, 11 + i);
  std::vector<Bytes> blocks(kImages);
  std::vector<std::thread> threads;
  for (int i = 0; i < kImages; ++i) {
    // `i` is captured by value because the loop changes it. Each thread writes only its own
    // element of `blocks`, which already has its full size, so no lock is needed; the joins come
    // before the first read.
    threads.emplace_back([&, i] {
      EXPECT_EQ(Writer::encode_image(image_of(100, 200 + 9 * i, indices[i]), true, blocks[i]),
                WriteError::None);
    });
  }
  for (auto& thread : threads) thread.join();
  const Bytes palette = palette_of(768);
  Writer direct = started(palette);
  Writer joined = started(palette);
  for (int i = 0; i < kImages; ++i) {
    ASSERT_EQ(direct.write_image(image_of(100, 200 + 9 * i, indices[i])), WriteError::None);
    ASSERT_EQ(joined.append(blocks[i]), WriteError::None);
  }
  EXPECT_EQ(bytes_of(joined.stream()), bytes_of(direct.stream()));
}

TEST(WriterSnapshot, AddsTheTrailerWithoutChangingTheStream) {
  const Bytes palette = palette_of(3);
  Writer writer = started(palette);
  const Bytes stream = bytes_of(writer.stream());
  const auto first = writer.snapshot();
  const auto second = writer.snapshot();
  ASSERT_TRUE(first && second);
  // 0x3B is the GIF trailer. It goes only into the returned copy, so images can still be appended
  // afterwards, as the third snapshot shows.
  EXPECT_EQ(*first, concat({stream, {0x3B}}));
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(bytes_of(writer.stream()), stream);

  const Bytes indices = {0};
  ASSERT_EQ(writer.write_image(image_of(1, 1, indices)), WriteError::None);
  const auto third = writer.snapshot();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, concat({bytes_of(writer.stream()), {0x3B}}));
  EXPECT_GT(third->size(), first->size());
}

#ifdef GIFSMITH_HAVE_GIFLIB

// Lets GifPtr close the file on each way out, also when a failed ASSERT leaves the test early.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps a pointer to this reader, so it must outlive the GifPtr; the tests declare it first
// for that reason.
struct MemoryReader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

int read_memory(GifFileType* gif, GifByteType* out, int count) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  // `at` never passes the end, so the subtraction can't wrap. At the end fewer bytes than asked
  // for, or 0, are returned, which tells giflib that the data has run out.
  const size_t n = std::min(static_cast<size_t>(count), reader->bytes.size() - reader->at);
  std::memcpy(out, reader->bytes.data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

// Reads a whole file with giflib; fails the test when giflib refuses it.
GifPtr slurp(std::span<const uint8_t> file, MemoryReader& reader) {
  reader = MemoryReader{file, 0};
  int error = 0;
  GifPtr gif(DGifOpen(&reader, read_memory, &error));
  EXPECT_TRUE(gif) << GifErrorString(error);
  if (!gif) return gif;
  // Only an EXPECT, so a file that fails halfway is still returned; callers check ImageCount
  // before they touch SavedImages.
  EXPECT_EQ(DGifSlurp(gif.get()), GIF_OK) << GifErrorString(gif->Error);
  return gif;
}

// `map` must not be null. ColorCount is the padded table size, so padding entries are part of the
// result.
Bytes colour_map_bytes(const ColorMapObject* map) {
  Bytes out;
  for (int i = 0; i < map->ColorCount; ++i) {
    out.push_back(map->Colors[i].Red);
    out.push_back(map->Colors[i].Green);
    out.push_back(map->Colors[i].Blue);
  }
  return out;
}

TEST(WriterGiflib, RandomImagesRoundTrip) {
  struct Case {
    uint16_t width, height;
    unsigned colours;
  };
  // Sizes include a single pixel, one row of the greatest width, 65535, and one tall column; the
  // colour counts reach from 1 to 256, on and off powers of two.
  const Case cases[] = {
      {1, 1, 1},    {1, 1, 256},  {7, 5, 2},      {64, 64, 4},    {33, 17, 8},   {100, 50, 16},
      {40, 40, 32}, {50, 80, 64}, {120, 90, 128}, {300, 200, 256}, {4000, 1, 200}, {65535, 1, 3},
      {1, 3000, 255}, {512, 512, 256},
  };
  uint64_t seed = 100;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.colours);
    const Bytes indices = noise(size_t{c.width} * c.height, c.colours, ++seed);
    const Bytes palette = palette_of(768);
    Writer writer;
    ASSERT_EQ(writer.start(c.width, c.height, palette), WriteError::None);
    ASSERT_EQ(writer.write_image(image_of(c.width, c.height, indices)), WriteError::None);
    const auto file = writer.snapshot();
    ASSERT_TRUE(file);
    MemoryReader reader;
    const GifPtr gif = slurp(*file, reader);
    ASSERT_TRUE(gif) << name;
    ASSERT_EQ(gif->ImageCount, 1) << name;
    const SavedImage& saved = gif->SavedImages[0];
    ASSERT_EQ(saved.ImageDesc.Width, c.width);
    ASSERT_EQ(saved.ImageDesc.Height, c.height);
    EXPECT_EQ(Bytes(saved.RasterBits, saved.RasterBits + indices.size()), indices) << name;
    // giflib has read the whole file, so no stray bytes follow the trailer.
    EXPECT_EQ(reader.at, file->size()) << name;
  }
}

// Long strings and several table restarts in one image.
TEST(WriterGiflib, RepetitiveAndLargeImagesRoundTrip) {
  const uint16_t width = 1024, height = 768;
  std::vector<Bytes> images;
  // 786432 equal indices, which let the coder's strings grow longest. The stripes repeat every 37
  // * 11 = 407 pixels, which doesn't divide the width, and the noise fills the code table again
  // and again.
  images.emplace_back(size_t{width} * height, 5);
  Bytes stripes(size_t{width} * height);
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = static_cast<uint8_t>((i / 37) % 11);
  images.push_back(stripes);
  images.push_back(noise(size_t{width} * height, 256, 77));
  const Bytes palette = palette_of(768);
  Writer writer;
  ASSERT_EQ(writer.start(width, height, palette), WriteError::None);
  for (const auto& indices : images) ASSERT_EQ(writer.write_image(image_of(width, height, indices)), WriteError::None);
  const auto file = writer.snapshot();
  ASSERT_TRUE(file);
  MemoryReader reader;
  const GifPtr gif = slurp(*file, reader);
  ASSERT_TRUE(gif);
  ASSERT_EQ(gif->ImageCount, 3);
  for (size_t i = 0; i < images.size(); ++i) {
    const SavedImage& saved = gif->SavedImages[i];
    EXPECT_EQ(Bytes(saved.RasterBits, saved.RasterBits + images[i].size()), images[i]) << i;
  }
}

// A complete animation: global table, looping, local tables and control
// fields read back by giflib.
TEST(WriterGiflib, AnimationReadsBackWithAllFields) {
  const Bytes global = palette_of(12);
  Writer writer;
  ASSERT_EQ(writer.start(20, 10, global), WriteError::None);
  ASSERT_EQ(writer.write_loop_extension(0), WriteError::None);

  const Bytes first = noise(200, 4, 1);
  OutputImage a = image_of(20, 10, first);
  a.delay = 50;
  a.disposal = 2;
  ASSERT_EQ(writer.write_image(a), WriteError::None);

  const Bytes local = palette_of(60);
  const Bytes second = noise(6 * 4, 20, 2);
  OutputImage b = image_of(6, 4, second);
  b.left = 3;
  b.top = 5;
  b.delay = 7;
  b.disposal = 1;
  b.needs_user_input = true;
  b.transparent = 9;
  b.palette = std::span<const uint8_t>(local);
  ASSERT_EQ(writer.write_image(b), WriteError::None);

  const auto file = writer.snapshot();
  ASSERT_TRUE(file);
  MemoryReader reader;
  const GifPtr gif = slurp(*file, reader);
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->SWidth, 20);
  EXPECT_EQ(gif->SHeight, 10);
  ASSERT_TRUE(gif->SColorMap);
  // 12 bytes are 4 colours, already a power of two, so no padding appears and the table equals the
  // input.
  EXPECT_EQ(colour_map_bytes(gif->SColorMap), global);
  ASSERT_EQ(gif->ImageCount, 2);

  const SavedImage& one = gif->SavedImages[0];
  EXPECT_EQ(one.ImageDesc.ColorMap, nullptr);
  EXPECT_FALSE(one.ImageDesc.Interlace);
  EXPECT_EQ(Bytes(one.RasterBits, one.RasterBits + first.size()), first);
  GraphicsControlBlock control{};
  ASSERT_EQ(DGifSavedExtensionToGCB(gif.get(), 0, &control), GIF_OK);
  EXPECT_EQ(control.DisposalMode, 2);
  EXPECT_EQ(control.DelayTime, 50);
  EXPECT_FALSE(control.UserInputFlag);
  EXPECT_EQ(control.TransparentColor, NO_TRANSPARENT_COLOR);
  bool looping = false;
  // The loop extension was written before the first image, so giflib lists it with that image's
  // extensions. The name and its data are two entries in a row, hence the bound i + 1. The data is
  // the id 1 and a count of 0.
  for (int i = 0; i + 1 < one.ExtensionBlockCount; ++i) {
    const ExtensionBlock& block = one.ExtensionBlocks[i];
    if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
        std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0) {
      const ExtensionBlock& data = one.ExtensionBlocks[i + 1];
      looping = data.ByteCount == 3 && data.Bytes[0] == 1 && data.Bytes[1] == 0 && data.Bytes[2] == 0;
    }
  }
  EXPECT_TRUE(looping);

  const SavedImage& two = gif->SavedImages[1];
  EXPECT_EQ(two.ImageDesc.Left, 3);
  EXPECT_EQ(two.ImageDesc.Top, 5);
  ASSERT_TRUE(two.ImageDesc.ColorMap);
  // 60 bytes are 20 colours, padded with black to 32 entries.
  Bytes local_table(3 * 32, 0);
  std::copy(local.begin(), local.end(), local_table.begin());
  EXPECT_EQ(colour_map_bytes(two.ImageDesc.ColorMap), local_table);
  EXPECT_EQ(Bytes(two.RasterBits, two.RasterBits + second.size()), second);
  ASSERT_EQ(DGifSavedExtensionToGCB(gif.get(), 1, &control), GIF_OK);
  EXPECT_EQ(control.DisposalMode, 1);
  EXPECT_EQ(control.DelayTime, 7);
  EXPECT_TRUE(control.UserInputFlag);
  EXPECT_EQ(control.TransparentColor, 9);
}

#else

// Without giflib the suite still reports a skipped test instead of silently having none.
TEST(WriterGiflib, RandomImagesRoundTrip) { GTEST_SKIP() << "giflib not found"; }

#endif

}  // namespace
}  // namespace gifsmith::gif
