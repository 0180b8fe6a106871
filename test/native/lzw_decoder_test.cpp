#include "gif/lzw_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "decoder_gif_builder.hpp"

namespace {

using gifsmith::gif::LzwDecoder;
using Status = LzwDecoder::Status;
using namespace gif_test;

Bytes random_indices(size_t count, unsigned colors, uint32_t seed, unsigned run = 1) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < count) {
    const uint8_t index = static_cast<uint8_t>(rng() % colors);
    const size_t n = std::min<size_t>(1 + rng() % run, count - out.size());
    out.insert(out.end(), n, index);
  }
  return out;
}

// LZW data as the decoder reads it: in sub-blocks of `block` bytes, without
// the closing zero-length one.
Bytes chain(const Bytes& data, size_t block = 255) {
  Bytes out = sub_blocks(data, block);
  out.pop_back();
  return out;
}

struct Decoded {
  Status status;
  Bytes indices;
  bool end_code_met;
};

// Decodes `count` indices from `data` in sub-blocks of `block` bytes, in
// pieces of `piece` indices (0: all at once), each into memory of its own
// that held other bytes before and does again after it is copied out.
Decoded decode(const Bytes& data, unsigned min_code_size, size_t count, size_t piece = 0, size_t block = 255) {
  const Bytes blocks = chain(data, block);
  auto lzw = std::make_unique<LzwDecoder>();
  lzw->start(blocks, min_code_size);
  Bytes out(count);
  Status status = Status::Full;
  size_t at = 0;
  if (piece == 0) status = lzw->decode(out.data(), count), at = count;
  Bytes area(piece);
  while (at < count && status == Status::Full) {
    const size_t n = std::min(piece, count - at);
    std::fill(area.begin(), area.end(), uint8_t{0xEE});
    status = lzw->decode(area.data(), n);
    std::copy(area.begin(), area.begin() + n, out.begin() + at);
    at += n;
  }
  if (status == Status::Full) lzw->look_for_end_code();
  return {status, out, lzw->end_code_met()};
}

TEST(LzwDecoderRoundTrip, EveryMinimumCodeSize) {
  for (unsigned size = 1; size <= 11; ++size) {
    const unsigned colors = size >= 8 ? 256 : 1u << size;
    for (unsigned run : {1u, 4u, 300u}) {
      const Bytes indices = random_indices(20000, colors, size * 100 + run, run);
      const Bytes data = lzw_encode(indices, size);
      const Decoded d = decode(data, size, indices.size());
      ASSERT_EQ(d.status, Status::Full) << size << " run " << run;
      EXPECT_EQ(d.indices, indices) << size << " run " << run;
      EXPECT_TRUE(d.end_code_met);
    }
  }
}

TEST(LzwDecoderRoundTrip, PiecesOfAnySizeGiveTheSameIndices) {
  // Long runs make long strings, so pieces often end inside one; one
  // colour alone makes every string the one before and one more.
  for (const Bytes& indices : {random_indices(50000, 16, 7, 2000), Bytes(50000, 3)}) {
    const Bytes data = lzw_encode(indices, 4);
    for (size_t piece : {1, 2, 3, 7, 64, 1000, 4093, 4096, 5000}) {
      const Decoded d = decode(data, 4, indices.size(), piece);
      ASSERT_EQ(d.status, Status::Full) << piece;
      EXPECT_EQ(d.indices, indices) << piece;
    }
  }
}

TEST(LzwDecoderRoundTrip, AnySubBlockSizeGivesTheSameIndices) {
  const Bytes indices = random_indices(30000, 256, 11, 3);
  const Bytes data = lzw_encode(indices, 8);
  for (size_t block : {1, 2, 7, 8, 9, 100, 255}) {
    const Decoded d = decode(data, 8, indices.size(), 0, block);
    ASSERT_EQ(d.status, Status::Full) << block;
    EXPECT_EQ(d.indices, indices) << block;
    EXPECT_TRUE(d.end_code_met) << block;
  }
  // A last sub-block cut short: the bytes that are there are decoded.
  Bytes cut = chain(data);
  cut.resize(cut.size() - 100);
  auto lzw = std::make_unique<LzwDecoder>();
  lzw->start(cut, 8);
  Bytes out(indices.size());
  EXPECT_EQ(lzw->decode(out.data(), out.size()), Status::EndOfData);
  EXPECT_FALSE(lzw->end_code_met());
  const size_t decoded = indices.size() - 200;  // well before the cut
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + decoded, indices.begin()));
}

TEST(LzwDecoderRoundTrip, SingleColourFillsTheTable) {
  // One index repeated: strings 1, 2, 3, ... long, the table fills and is
  // cleared repeatedly.
  const Bytes indices(3'000'000, 5);
  const Bytes data = lzw_encode(indices, 8);
  const Decoded d = decode(data, 8, indices.size());
  ASSERT_EQ(d.status, Status::Full);
  EXPECT_EQ(d.indices, indices);
}

TEST(LzwDecoderRoundTrip, FullTableKeptToTheEnd) {
  // Runs of a few colours: strings of every length up to a few hundred,
  // most of them looked up in a table that stays full.
  const Bytes indices = random_indices(400'000, 6, 11, 40);
  const Bytes data = lzw_encode(indices, 3, {.clear_when_full = false});
  for (size_t piece : {0, 1, 5, 333, 4096}) {
    const Decoded d = decode(data, 3, indices.size(), piece);
    ASSERT_EQ(d.status, Status::Full) << piece;
    EXPECT_EQ(d.indices, indices) << piece;
    EXPECT_TRUE(d.end_code_met) << piece;
  }
}

TEST(LzwDecoderCodes, KwKwKAndDeferredClear) {
  // min code size 2: clear 4, end 5, first free code 6, width 3.
  // 1, then 6 before it is defined ("1 1"), then 7, again the code about
  // to be defined ("1 1 1").
  const Bytes kwkwk = CodeWriter().put(4, 3).put(1, 3).put(6, 3).put(7, 3).put(5, 4).finish();
  Decoded d = decode(kwkwk, 2, 6);
  ASSERT_EQ(d.status, Status::Full);
  EXPECT_EQ(d.indices, (Bytes{1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(d.end_code_met);

  // Without a leading Clear code the stream starts all the same.
  const Bytes no_clear = CodeWriter().put(2, 3).put(3, 3).put(5, 3).finish();
  d = decode(no_clear, 2, 2);
  EXPECT_EQ(d.indices, (Bytes{2, 3}));
  EXPECT_TRUE(d.end_code_met);

  // 4096 codes taken and no Clear: codes stay 12 bits wide and the table
  // keeps its codes (min code size 8, first free code 258).
  CodeWriter writer;
  writer.put(256, 9);
  unsigned width = 9;
  unsigned next = 258;
  Bytes expected;
  for (int i = 0; i < 5000; ++i) {
    const uint8_t index = static_cast<uint8_t>(i % 251);
    writer.put(index, width);
    expected.push_back(index);
    if (i > 0 && next < 4096) ++next;
    if (next >= (1u << width) && width < 12) ++width;
  }
  writer.put(258, 12);  // still "0 1"
  expected.insert(expected.end(), {0, 1});
  writer.put(257, 12);
  d = decode(writer.finish(), 8, expected.size());
  ASSERT_EQ(d.status, Status::Full);
  EXPECT_EQ(d.indices, expected);
  EXPECT_TRUE(d.end_code_met);
}

TEST(LzwDecoderCodes, IndicesAboveTheByteRangeKeepTheirLowByte) {
  // Min code size 11: the single-index codes reach 2047, and an index is
  // written as its low byte, in the strings made from it too (2050 is
  // "1027 1027").
  const Bytes data =
      CodeWriter().put(2048, 12).put(1027, 12).put(1027, 12).put(2050, 12).put(2050, 12).put(2049, 12).finish();
  for (size_t piece : {0, 1, 2}) {
    const Decoded d = decode(data, 11, 6, piece);
    ASSERT_EQ(d.status, Status::Full) << piece;
    EXPECT_EQ(d.indices, (Bytes{3, 3, 3, 3, 3, 3})) << piece;
    EXPECT_TRUE(d.end_code_met) << piece;
  }
}

TEST(LzwDecoderCodes, InvalidCodes) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      // A code not yet defined right after Clear (nothing to build it from).
      {"free code first", CodeWriter().put(4, 3).put(6, 3).finish()},
      // Two past the last defined code.
      {"beyond next", CodeWriter().put(4, 3).put(1, 3).put(7, 3).finish()},
  };
  for (const Case& c : cases) {
    const Bytes blocks = chain(c.data);
    auto lzw = std::make_unique<LzwDecoder>();
    lzw->start(blocks, 2);
    uint8_t out[16];
    EXPECT_EQ(lzw->decode(out, sizeof out), Status::InvalidCode) << c.name;
    EXPECT_EQ(lzw->decode(out, sizeof out), Status::InvalidCode) << c.name;
    EXPECT_FALSE(lzw->end_code_met());
  }
}

TEST(LzwDecoderEnd, EndCodeAndRunningOut) {
  // Data runs out after two indices: no end code. (min code size 7: the
  // codes are 8 bits wide, so no padding bits make up further codes.)
  Decoded d = decode(CodeWriter().put(128, 8).put(1, 8).put(2, 8).finish(), 7, 5);
  EXPECT_EQ(d.status, Status::EndOfData);
  EXPECT_FALSE(d.end_code_met);
  EXPECT_EQ(d.indices, (Bytes{1, 2, 0, 0, 0}));

  // The end code before the last pixel.
  d = decode(CodeWriter().put(4, 3).put(1, 3).put(5, 3).put(2, 3).finish(), 2, 2);
  EXPECT_EQ(d.status, Status::EndOfData);
  EXPECT_TRUE(d.end_code_met);

  // Empty data.
  d = decode({}, 2, 1);
  EXPECT_EQ(d.status, Status::EndOfData);
  EXPECT_FALSE(d.end_code_met);
}

TEST(LzwDecoderEnd, LookingPastTheLastPixel) {
  struct Case {
    const char* name;
    Bytes data;
    bool met;
  };
  const Case cases[] = {
      {"end code next", CodeWriter().put(4, 3).put(1, 3).put(5, 3).finish(), true},
      {"clear codes, then end", CodeWriter().put(4, 3).put(1, 3).put(4, 3).put(4, 3).put(5, 3).finish(), true},
      {"more data first", CodeWriter().put(4, 3).put(1, 3).put(2, 3).put(5, 3).finish(), false},
      {"data ends", CodeWriter().put(4, 3).put(1, 3).finish(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.data, 2, 1).end_code_met, c.met) << c.name;
  }
}

TEST(LzwDecoderBound, MaxOutputIsNeverExceeded) {
  // A single colour gives the longest strings per code.
  for (unsigned size : {1u, 2u, 8u, 11u}) {
    for (size_t count : {1, 10, 1000, 100000}) {
      const Bytes data = lzw_encode(Bytes(count, 0), size, {.end_code = false});
      EXPECT_GE(LzwDecoder::max_output(data.size(), size), count) << size << " " << count;
    }
  }
  EXPECT_EQ(LzwDecoder::max_output(0, 2), 0u);
  EXPECT_EQ(LzwDecoder::max_output(UINT64_MAX, 2), UINT64_MAX);
}

TEST(LzwDecoderDiscard, SameOutcomeAsDecoding) {
  const Bytes indices = random_indices(10000, 4, 3, 10);
  const Bytes blocks = chain(lzw_encode(indices, 2));
  auto lzw = std::make_unique<LzwDecoder>();
  lzw->start(blocks, 2);
  EXPECT_EQ(lzw->discard(indices.size() + 1), Status::EndOfData);
  EXPECT_TRUE(lzw->end_code_met());
  lzw->start(blocks, 2);
  EXPECT_EQ(lzw->discard(indices.size()), Status::Full);
}

}  // namespace
