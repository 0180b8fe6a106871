/*
 * Runs a GIF Reader over small byte streams built in memory and checks the screen, images, image
 * data and errors it reports. Control follows the reader's own order: read_screen comes first and
 * takes in the extensions ahead of the first image, next_image then steps from image to image, and
 * an empty optional marks the end. Between two images a test may locate, fetch or finish the
 * current image data. Results hold either a value or a DecodeError, which the helpers below
 * unwrap. Many tests ask again after a failure, because the reader must repeat its error instead
 * of resuming mid-stream.
 */
#include "gif/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "decoder_gif_builder.hpp"

namespace {

using gifsmith::gif::DecodeError;
using gifsmith::gif::DecodeSettings;
using gifsmith::gif::ImageStart;
using gifsmith::gif::Reader;
using gifsmith::gif::Screen;
using namespace gif_test;

// Despite its name this has no "none" to return: a successful result records a test failure and
// yields OutOfMemory, a code no test here expects, so the caller's comparison fails as well.
template <class T>
DecodeError error_or_none(const gifsmith::gif::DecodeResult<T>& result) {
  EXPECT_TRUE(gifsmith::gif::failed(result));
  return gifsmith::gif::failed(result) ? gifsmith::gif::error_of(result) : DecodeError::OutOfMemory;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure the
// test therefore carries on with a default Screen.
Screen screen_of(Reader& reader) {
  auto screen = reader.read_screen();
  // The streamed message is evaluated only when the expectation fails, so error_or_none sees a
  // failed result here and adds no failure of its own.
  EXPECT_FALSE(gifsmith::gif::failed(screen)) << gifsmith::gif::message(error_or_none(screen));
  return gifsmith::gif::failed(screen) ? Screen{} : std::get<Screen>(screen);
}

// An empty optional comes back both at the end of the stream and after an error, but the error
// also records a test failure. EXPECT_FALSE(image_of(reader)) thus passes cleanly only at a proper
// end.
std::optional<ImageStart> image_of(Reader& reader) {
  auto image = reader.next_image();
  EXPECT_FALSE(gifsmith::gif::failed(image)) << gifsmith::gif::message(error_or_none(image));
  return gifsmith::gif::failed(image) ? std::nullopt : std::get<std::optional<ImageStart>>(image);
}

TEST(ReaderHeader, SignaturesAndShortInput) {
  struct Case {
    std::string bytes;
    std::optional<DecodeError> error;
  };
  // The explicit count of 8 keeps the zero bytes, since the plain string constructor would stop at
  // the second byte. Seven bytes are the screen descriptor (1 x 1, no global table) and 0x3b is
  // the trailer.
  const std::string screen("\x01\x00\x01\x00\x00\x00\x00\x3b", 8);
  // The signature is compared exactly, including letter case. A stream that breaks off within it,
  // as "GIF8" does, counts as cut short rather than malformed. Six of the seven descriptor bytes
  // are likewise too few.
  const Case cases[] = {
      {"GIF87a" + screen, std::nullopt},
      {"GIF89a" + screen, std::nullopt},
      {"GIF89b" + screen, DecodeError::MalformedHeader},
      {"GIF88a" + screen, DecodeError::MalformedHeader},
      {"gif89a" + screen, DecodeError::MalformedHeader},
      {"", DecodeError::UnexpectedEof},
      {"GIF8", DecodeError::UnexpectedEof},
      {"GIF89a", DecodeError::UnexpectedEof},
      {"GIF89a" + screen.substr(0, 6), DecodeError::UnexpectedEof},
      // The screen descriptor alone: the stream ends before any block.
      {"GIF89a" + screen.substr(0, 7), DecodeError::UnexpectedEof},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.bytes.begin(), c.bytes.end());
    Reader reader(bytes, {});
    auto screen_result = reader.read_screen();
    if (c.error) {
      EXPECT_EQ(error_or_none(screen_result), *c.error) << c.bytes;
    } else {
      EXPECT_FALSE(gifsmith::gif::failed(screen_result)) << c.bytes;
    }
  }
}

TEST(ReaderScreen, DescriptorAndGlobalTable) {
  // A width of 300 does not fit in one byte, so both bytes of the little-endian field have to be
  // read.
  const Bytes bytes = GifBuilder().header().screen(300, 2, palette(2), 7).trailer().bytes();
  Reader reader(bytes, {});
  const Screen screen = screen_of(reader);
  EXPECT_EQ(screen.width, 300);
  EXPECT_EQ(screen.height, 2);
  EXPECT_EQ(screen.background, 7);
  ASSERT_TRUE(screen.global_palette);
  EXPECT_EQ(Bytes(screen.global_palette->begin(), screen.global_palette->end()), palette(2));
  EXPECT_FALSE(screen.loop_count);
  EXPECT_FALSE(image_of(reader));
  // The end of the stream is repeatable: asking again gives the same empty answer, not an error.
  EXPECT_FALSE(image_of(reader));
}

TEST(ReaderScreen, GlobalTableCutShort) {
  Bytes bytes = GifBuilder().header().screen(1, 1, palette(8)).bytes();
  // The stream ends with the global table, so this drops the table's last byte. The table belongs
  // to the screen, which is why read_screen itself has to fail.
  bytes.resize(bytes.size() - 1);
  Reader reader(bytes, {});
  EXPECT_EQ(error_or_none(reader.read_screen()), DecodeError::UnexpectedEof);
}

TEST(ReaderLoops, OnlyNetscapeBeforeTheFirstImage) {
  struct Case {
    const char* name;
    Bytes extensions;
    std::optional<uint16_t> expected;
  };
  // A count of 0 must stay distinct from no count at all, and 40000 shows that the value is
  // unsigned 16-bit. The payload is an id byte of 1 and then the count, low byte first, so {1, 5}
  // lacks its high byte. The last case packs 11 identifier and 3 payload bytes into one sub-block;
  // with its length byte that makes the same 15 collected bytes as the usual 11 + 3 split.
  const Case cases[] = {
      {"count 5", GifBuilder().loops(5).bytes(), 5},
      {"count 0", GifBuilder().loops(0).bytes(), 0},
      {"the last one wins", GifBuilder().loops(3).loops(40000).bytes(), 40000},
      {"other identifier", GifBuilder().application("ANIMEXTS1.0", {1, 5, 0}).bytes(), std::nullopt},
      {"sub-block id not 1", GifBuilder().application("NETSCAPE2.0", {2, 5, 0}).bytes(), std::nullopt},
      {"too short", GifBuilder().application("NETSCAPE2.0", {1, 5}).bytes(), std::nullopt},
      // 15 collected bytes in one sub-block count the same.
      {"one sub-block",
       GifBuilder().raw({0x21, 0xFF, 14}).raw(Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 9, 0})
           .raw({0}).bytes(),
       9},
  };
  for (const Case& c : cases) {
    const Bytes bytes = GifBuilder().start().raw(c.extensions).plain_image().trailer().bytes();
    Reader reader(bytes, {});
    // The count is available before next_image is called because read_screen works through the
    // extensions in front of the first image.
    EXPECT_EQ(screen_of(reader).loop_count, c.expected) << c.name;
  }

  // By the time this extension is reached the Screen has already been handed out without a count.
  // It must still be passed over so that the second image is found.
  const Bytes late = GifBuilder().start().plain_image().loops(7).plain_image().trailer().bytes();
  Reader reader(late, {});
  EXPECT_FALSE(screen_of(reader).loop_count);
  EXPECT_TRUE(image_of(reader));
  EXPECT_TRUE(image_of(reader));
  EXPECT_FALSE(image_of(reader));
}

TEST(ReaderControlExtension, AccumulatesUntilTheImage) {
  // The second extension carries an index byte but leaves its transparency flag clear, which
  // separates the fields that are overwritten from the flag that accumulates.
  const Bytes bytes = GifBuilder()
                          .start()
                          .gce({.delay = 9, .disposal = 2, .transparent = 3, .user_input = true})
                          .gce({.delay = 4, .disposal = 1, .index_byte = 6})
                          .plain_image()
                          .plain_image()
                          .trailer()
                          .bytes();
  Reader reader(bytes, {});
  screen_of(reader);
  auto first = image_of(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->info.delay, 4);
  EXPECT_EQ(first->info.dispose, 1);
  EXPECT_FALSE(first->info.needs_user_input);
  // The flag of the first extension sticks; the second one's index byte is taken.
  EXPECT_EQ(first->info.transparent, 6);

  // No extension precedes the second image. Delay and transparency start afresh after each image,
  // while the disposal of 1 carries over from the one before.
  auto second = image_of(reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->info.delay, 0);
  EXPECT_EQ(second->info.dispose, 1);
  EXPECT_FALSE(second->info.transparent);
}

TEST(ReaderControlExtension, DisposalCodes) {
  // The disposal field has three bits, so 0 to 7 can all occur. Codes 4 to 7 have no defined
  // meaning and are reported as 0 in dispose; stored_dispose, tested next, keeps them as they are.
  const uint8_t expected[8] = {0, 1, 2, 3, 0, 0, 0, 0};
  for (uint8_t code = 0; code < 8; ++code) {
    const Bytes bytes = GifBuilder().start().gce({.disposal = code}).plain_image().trailer().bytes();
    Reader reader(bytes, {});
    screen_of(reader);
    auto image = image_of(reader);
    ASSERT_TRUE(image);
    // The cast to int makes the message print a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(image->info.dispose, expected[code]) << int{code};
  }
}

// Compositing goes by the last extension alone: its stored disposal code
// and its transparency only when its own flag is set.
TEST(ReaderControlExtension, LastExtensionAsStored) {
  struct Case {
    std::vector<Gce> extensions;
    uint8_t stored_dispose;
    std::optional<uint8_t> stored_transparent;
  };
  // The fourth case is the telling one: flag and index 3 come first, then index 6 without a flag.
  // The accumulated transparent field would give 6 there, as in AccumulatesUntilTheImage, but
  // stored_transparent stays empty because the last extension has no flag. With no extension at
  // all the stored values are 0 and empty.
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {{{.disposal = 4, .transparent = 3}}, 4, 3},
      {{{.disposal = 7}}, 7, std::nullopt},
      {{{.disposal = 2, .transparent = 3}, {.disposal = 5, .index_byte = 6}}, 5, std::nullopt},
      {{{.disposal = 3}, {.disposal = 1, .transparent = 2}}, 1, 2},
  };
  for (const Case& c : cases) {
    GifBuilder builder;
    builder.start();
    for (const Gce& g : c.extensions) builder.gce(g);
    const Bytes bytes = builder.plain_image().trailer().bytes();
    Reader reader(bytes, {});
    screen_of(reader);
    auto image = image_of(reader);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->info.stored_dispose, c.stored_dispose) << c.extensions.size();
    EXPECT_EQ(image->info.stored_transparent, c.stored_transparent) << c.extensions.size();
  }
}

TEST(ReaderControlExtension, WrongLengthRepeats) {
  // A control extension has a fixed block size of 4, so both shorter and longer lengths are
  // refused.
  for (uint8_t length : {0, 3, 5, 255}) {
    const Bytes bytes = GifBuilder().start().plain_image().gce({.length = length}).plain_image().trailer().bytes();
    Reader reader(bytes, {});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::ControlExtensionLength) << int{length};
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::ControlExtensionLength);
  }
  // Ahead of the first image the same fault shows up in read_screen, which is the call that reads
  // those extensions.
  const Bytes bytes = GifBuilder().start().gce({.length = 5}).plain_image().trailer().bytes();
  Reader reader(bytes, {});
  EXPECT_EQ(error_or_none(reader.read_screen()), DecodeError::ControlExtensionLength);
}

TEST(ReaderUnknownBlocks, IntroducerRefusedOrSkipped) {
  // 0x2A is none of the GIF block introducers. What follows it has the usual sub-block form:
  // length 2, two bytes, terminator. That form is what makes skipping possible.
  const Bytes between =
      GifBuilder().start().plain_image().raw({0x2A, 0x02, 0xAA, 0xBB, 0x00}).plain_image().trailer().bytes();
  {
    Reader reader(between, {});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::UnknownBlock);
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::UnknownBlock);
  }
  {
    Reader reader(between, {.allow_unknown_blocks = true});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    EXPECT_TRUE(image_of(reader));
    EXPECT_FALSE(image_of(reader));
  }
  const Bytes before = GifBuilder().start().raw({0x2A, 0x02, 0xAA, 0xBB, 0x00}).plain_image().trailer().bytes();
  {
    Reader reader(before, {});
    // Unlike a bad control extension, an unknown introducer does not fail read_screen; the error
    // waits for next_image.
    screen_of(reader);  // the opening stops at the unknown block
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::UnknownBlock);
  }
}

TEST(ReaderUnknownBlocks, UnknownExtensionLabelAlwaysRefused) {
  const Bytes bytes = GifBuilder().start().plain_image().extension(0x02, {1, 2}).plain_image().trailer().bytes();
  // allow_unknown_blocks covers unknown introducers only. An unknown label behind the regular
  // extension introducer is refused with either setting.
  for (bool allow : {false, true}) {
    Reader reader(bytes, {.allow_unknown_blocks = allow});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::UnknownBlock);
  }
  const Bytes opening = GifBuilder().start().extension(0x02, {1, 2}).plain_image().trailer().bytes();
  Reader reader(opening, {.allow_unknown_blocks = true});
  EXPECT_EQ(error_or_none(reader.read_screen()), DecodeError::UnknownBlock);
}

TEST(ReaderMemoryLimit, CollectedDataCountsTheFirstLengthByte) {
  // A 200-byte comment in one sub-block collects 201 bytes.
  struct Case {
    uint64_t limit;
    bool fails;
  };
  // The limit is inclusive: 200 is one short of the 201 collected bytes and 201 is just enough.
  for (const Case c : {Case{100, true}, Case{200, true}, Case{201, false}}) {
    const Bytes before = GifBuilder().start().comment(200).plain_image().trailer().bytes();
    Reader opening(before, {.memory_limit = c.limit});
    auto screen = opening.read_screen();
    EXPECT_EQ(gifsmith::gif::failed(screen), c.fails) << c.limit;
    if (c.fails) {
      EXPECT_EQ(gifsmith::gif::error_of(screen), DecodeError::MemoryLimit);
    }

    // With the comment behind the first image, read_screen and the first next_image succeed under
    // every limit, and the error belongs to the second next_image.
    const Bytes after = GifBuilder().start().plain_image().comment(200).plain_image().trailer().bytes();
    Reader reading(after, {.memory_limit = c.limit});
    screen_of(reading);
    EXPECT_TRUE(image_of(reading));
    auto next = reading.next_image();
    EXPECT_EQ(gifsmith::gif::failed(next), c.fails) << c.limit;
    if (c.fails) {
      EXPECT_EQ(gifsmith::gif::error_of(next), DecodeError::MemoryLimit);
      EXPECT_EQ(error_or_none(reading.next_image()), DecodeError::MemoryLimit);
    }
  }
}

TEST(ReaderMemoryLimit, SpreadOverSubBlocksAndUnknownBlocks) {
  // 1 length byte + 3 x 100 bytes = 301 collected.
  const Bytes comment = GifBuilder().start().extension(0xFE, Bytes(300, 'x'), 100).plain_image().trailer().bytes();
  // Only the first length byte counts towards the total; counting all three would give 303 and
  // break this limit of 301.
  EXPECT_FALSE(gifsmith::gif::failed(Reader(comment, {.memory_limit = 301}).read_screen()));
  Reader small(comment, {.memory_limit = 300});
  EXPECT_EQ(error_or_none(small.read_screen()), DecodeError::MemoryLimit);

  // A skipped unknown block is charged in the same way: 1 length byte + 3 data bytes = 4, so a
  // limit of 4 passes and 3 does not.
  const Bytes unknown = GifBuilder().start().plain_image().raw({0x2A, 3, 1, 2, 3, 0}).trailer().bytes();
  Reader ok(unknown, {.memory_limit = 4, .allow_unknown_blocks = true});
  screen_of(ok);
  EXPECT_TRUE(image_of(ok));
  EXPECT_FALSE(image_of(ok));
  Reader refused(unknown, {.memory_limit = 3, .allow_unknown_blocks = true});
  screen_of(refused);
  EXPECT_TRUE(image_of(refused));
  EXPECT_EQ(error_or_none(refused.next_image()), DecodeError::MemoryLimit);
}

TEST(ReaderImage, DescriptorFields) {
  const Bytes bytes =
      GifBuilder()
          .start(100, 100)
          .image({.left = 3, .top = 5, .width = 2, .height = 3, .interlaced = true, .palette = palette(8)},
                 Bytes(6, 2))
          .trailer()
          .bytes();
  Reader reader(bytes, {});
  screen_of(reader);
  auto image = image_of(reader);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->info.left, 3);
  EXPECT_EQ(image->info.top, 5);
  EXPECT_EQ(image->info.width, 2);
  EXPECT_EQ(image->info.height, 3);
  EXPECT_TRUE(image->info.interlaced);
  ASSERT_TRUE(image->info.palette);
  EXPECT_EQ(Bytes(image->info.palette->begin(), image->info.palette->end()), palette(8));
  // The minimum code size is the byte after the local table, so a right value here also shows that
  // the table was consumed in full.
  EXPECT_EQ(image->min_code_size, 2);
}

TEST(ReaderImage, FrameConsistency) {
  struct Case {
    uint16_t left, top, width, height;
    bool inside;
  };
  // A frame may touch the screen edge but not cross it: 10 + 90 = 100 fits, 11 + 90 = 101 does
  // not. The empty frame at 100,100 counts as inside. In the last case 65535 + 1 would wrap to 0
  // in 16 bits and look valid, so the sum needs a wider type.
  const Case cases[] = {
      {10, 0, 90, 1, true},   {11, 0, 90, 1, false}, {0, 10, 1, 90, true},  {0, 11, 1, 90, false},
      {0, 0, 100, 100, true}, {0, 0, 101, 1, false}, {0, 0, 1, 101, false}, {100, 100, 0, 0, true},
      {65535, 0, 1, 1, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes =
        GifBuilder()
            .start(100, 100)
            .descriptor({.left = c.left, .top = c.top, .width = c.width, .height = c.height})
            .raw(sub_blocks(lzw_encode({}, 2)))
            .trailer()
            .bytes();
    Reader checked(bytes, {.check_frame_consistency = true});
    screen_of(checked);
    auto image = checked.next_image();
    EXPECT_EQ(!gifsmith::gif::failed(image), c.inside) << c.left << " " << c.top << " " << c.width << "x" << c.height;
    if (!c.inside) {
      EXPECT_EQ(gifsmith::gif::error_of(image), DecodeError::FrameOutOfBounds);
      EXPECT_EQ(error_or_none(checked.next_image()), DecodeError::FrameOutOfBounds);
    }
    // Without the setting every one of these frames is accepted, including those outside the
    // screen.
    Reader unchecked(bytes, {});
    screen_of(unchecked);
    EXPECT_TRUE(image_of(unchecked));
  }
}

TEST(ReaderImage, MinimumCodeSizes) {
  for (unsigned size : {0u, 1u, 2u, 8u, 11u, 12u, 255u}) {
    // A lone terminator serves as image data, because the code size is checked before any data is
    // needed.
    const Bytes bytes = GifBuilder().start().descriptor({.min_code_size = size}).raw({0}).trailer().bytes();
    Reader reader(bytes, {});
    screen_of(reader);
    auto image = reader.next_image();
    // LZW codes start one bit wider than the minimum size and GIF limits them to 12 bits, so 11 is
    // the largest size that works.
    const bool valid = size >= 1 && size <= 11;
    EXPECT_EQ(!gifsmith::gif::failed(image), valid) << size;
    if (!valid) {
      EXPECT_EQ(gifsmith::gif::error_of(image), DecodeError::InvalidMinCodeSize);
      EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::InvalidMinCodeSize);
    }
  }
}

TEST(ReaderImageData, LocatesTheSubBlocks) {
  const Bytes data(700, 0x5A);
  // Splitting 700 bytes by 200 gives sub-blocks of 200, 200, 200 and 100, each behind its length
  // byte, and then the terminator.
  Bytes blocks = sub_blocks(data, 200);
  const Bytes bytes = GifBuilder().start().descriptor({}).raw(blocks).plain_image().trailer().bytes();
  Reader reader(bytes, {});
  screen_of(reader);
  EXPECT_TRUE(image_of(reader));
  auto located = reader.locate_image_data();
  ASSERT_FALSE(gifsmith::gif::failed(located));
  const auto& image_data = std::get<gifsmith::gif::ImageData>(located);
  EXPECT_TRUE(image_data.closed);
  EXPECT_EQ(image_data.data_bytes, 700u);
  // The located span keeps the length bytes but leaves out the terminator, so that byte is removed
  // before comparing. data_bytes counts the payload alone.
  blocks.pop_back();
  EXPECT_EQ(Bytes(image_data.sub_blocks.begin(), image_data.sub_blocks.end()), blocks);
  EXPECT_TRUE(image_of(reader));
  EXPECT_FALSE(image_of(reader));
}

TEST(ReaderImageData, CutOffInsideTheData) {
  // The second sub-block announces 3 bytes but only 2 remain after the pop. That leaves 5 + 2 = 7
  // data bytes, or 9 with the two length bytes.
  Bytes bytes = GifBuilder().start().descriptor({}).raw({5, 1, 2, 3, 4, 5, 3, 6, 7, 8}).bytes();
  bytes.pop_back();
  Reader reader(bytes, {});
  screen_of(reader);
  EXPECT_TRUE(image_of(reader));
  auto located = reader.locate_image_data();
  // Truncated data is not an error at this point: what exists is handed over with closed unset,
  // and finish_image_data reports the early end.
  ASSERT_FALSE(gifsmith::gif::failed(located));
  const auto& image_data = std::get<gifsmith::gif::ImageData>(located);
  EXPECT_FALSE(image_data.closed);
  EXPECT_EQ(image_data.data_bytes, 7u);
  EXPECT_EQ(image_data.sub_blocks.size(), 9u);
  EXPECT_EQ(error_or_none(reader.finish_image_data()), DecodeError::UnexpectedEof);
  EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::UnexpectedEof);
}

TEST(ReaderImageData, EndCodeCheckWhenTheDataCloses) {
  const Bytes bytes = GifBuilder().start().plain_image().plain_image().trailer().bytes();
  for (bool met : {false, true}) {
    Reader reader(bytes, {.check_lzw_end_code = true});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    // The reader does not decode LZW codes here, so it has to be told whether the end code was
    // seen. It acts on the answer when next_image moves past the data, which is why the call
    // belongs between the two.
    reader.set_end_code_met(met);
    if (met) {
      EXPECT_TRUE(image_of(reader));
    } else {
      EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::NoEndCode);
      EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::NoEndCode);
    }
  }
  // Skip mode never applies the check.
  Reader skipping(bytes, {.skip_frame_decoding = true, .check_lzw_end_code = true});
  screen_of(skipping);
  EXPECT_TRUE(image_of(skipping));
  EXPECT_TRUE(image_of(skipping));
}

TEST(ReaderImageData, RawDataBoundByTheMemoryLimit) {
  const Bytes bytes = GifBuilder().start().descriptor({.min_code_size = 3}).raw({2, 9, 8, 1, 7, 0}).trailer().bytes();
  {
    Reader reader(bytes, {.memory_limit = 4});
    screen_of(reader);
    EXPECT_TRUE(image_of(reader));
    // The result starts with the code size passed in, followed by the payload without length
    // bytes: sub-blocks {9, 8} and {7} become 3, 9, 8, 7. The leading byte counts towards the
    // limit, so these 4 bytes just fit.
    auto raw = reader.raw_image_data(3);
    ASSERT_FALSE(gifsmith::gif::failed(raw));
    EXPECT_EQ(std::get<Bytes>(raw), (Bytes{3, 9, 8, 7}));
    EXPECT_FALSE(image_of(reader));
  }
  Reader reader(bytes, {.memory_limit = 3});
  screen_of(reader);
  EXPECT_TRUE(image_of(reader));
  EXPECT_EQ(error_or_none(reader.raw_image_data(3)), DecodeError::MemoryLimit);
  EXPECT_EQ(error_or_none(reader.next_image()), DecodeError::MemoryLimit);
}

}  // namespace
