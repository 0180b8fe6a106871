#include "gif/lzw_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <thread>
#include <vector>

#include "lzw_test_support.hpp"

namespace gifsmith::gif {
namespace {

using test::all_pairs_sequence;
using test::noise;
using test::strict_lzw_decode;

// Runs of one index with lengths from 1 to `longest`, cycling through the
// indices below `limit`.
std::vector<uint8_t> runs(size_t count, unsigned limit, unsigned longest, uint64_t seed) {
  const auto lengths = noise(count, longest, seed);
  const auto values = noise(count, limit, seed + 1);
  std::vector<uint8_t> out;
  out.reserve(count);
  for (size_t k = 0; out.size() < count; ++k) out.insert(out.end(), std::min<size_t>(lengths[k] + 1, count - out.size()), values[k]);
  return out;
}

// Smooth image-like content: diagonal bands with a little noise, `width`
// indices per row.
std::vector<uint8_t> bands(size_t width, size_t height, unsigned limit, uint64_t seed) {
  const auto grain = noise(width * height, 3, seed);
  std::vector<uint8_t> out(width * height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const size_t i = y * width + x;
      out[i] = static_cast<uint8_t>(((x + 2 * y) / 9 + grain[i]) % limit);
    }
  }
  return out;
}

// Screen-like content: runs of a background index up to `longest` long,
// broken by short spans of noise, as text and a pointer break a page.
std::vector<uint8_t> screen(size_t count, unsigned limit, unsigned longest, uint64_t seed) {
  const auto lengths = noise(count, longest, seed);
  const auto marks = noise(count, limit, seed + 1);
  std::vector<uint8_t> out;
  out.reserve(count);
  for (size_t k = 0; out.size() < count; k += 2) {
    out.insert(out.end(), std::min<size_t>(lengths[k] + 1, count - out.size()), static_cast<uint8_t>(seed % limit));
    for (size_t i = lengths[k + 1] % 13; i > 0 && out.size() < count; --i) out.push_back(marks[out.size()]);
  }
  return out;
}

// The coder at its plainest: a map from string and index to code, one index
// at a time.
std::vector<uint8_t> plain_encode(std::span<const uint8_t> indices, unsigned m, LzwFull full) {
  const uint32_t clear = 1u << m;
  std::map<uint32_t, uint32_t> table;
  uint32_t next = clear + 2;
  unsigned width = m + 1;
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  unsigned count = 0;
  const auto put = [&](uint32_t code) {
    bits |= uint64_t{code} << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) out.push_back(static_cast<uint8_t>(bits));
  };
  put(clear);
  if (!indices.empty()) {
    uint32_t cur = indices[0];
    for (size_t i = 1; i < indices.size(); ++i) {
      const uint32_t key = cur << 8 | indices[i];
      if (const auto found = table.find(key); found != table.end()) {
        cur = found->second;
        continue;
      }
      put(cur);
      if (next < 4096) {
        table[key] = next;
        if (next == (1u << width)) ++width;
        ++next;
      } else if (full == LzwFull::Clear) {
        put(clear);
        table.clear();
        next = clear + 2;
        width = m + 1;
      }
      cur = indices[i];
    }
    put(cur);
    if (next == (1u << width) && width < 12) ++width;
  }
  put(clear + 1);
  if (count > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

std::vector<uint8_t> encoded(LzwEncoder& encoder, std::span<const uint8_t> indices, uint8_t min_code_size) {
  EXPECT_EQ(encoder.encode(indices, min_code_size), LzwError::None);
  const auto out = encoder.output();
  return {out.begin(), out.end()};
}

std::vector<uint8_t> encoded(std::span<const uint8_t> indices, uint8_t min_code_size, LzwFull full = LzwFull::Clear) {
  LzwEncoder encoder;
  EXPECT_EQ(encoder.encode(indices, min_code_size, full), LzwError::None);
  const auto out = encoder.output();
  return {out.begin(), out.end()};
}

TEST(LzwMinCodeSize, IsTheBitCountOfTheLargestIndexAtLeastTwo) {
  struct Case {
    std::vector<uint8_t> indices;
    uint8_t expected;
  };
  const Case cases[] = {
      {{}, 2},         {{0}, 2},           {{3, 1}, 2},    {{4}, 3},      {{7}, 3},
      {{8}, 4},        {{15}, 4},          {{16}, 5},      {{31}, 5},     {{32}, 6},
      {{63}, 6},       {{64}, 7},          {{127, 3}, 7},  {{128}, 8},    {{255}, 8},
      {{1, 200, 5}, 8}, {{0, 129, 255}, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(lzw_min_code_size(c.indices), c.expected) << int(c.indices.empty() ? -1 : c.indices[0]);

  // The largest index may sit anywhere, also past the first blocks.
  std::vector<uint8_t> late(5000, 1);
  late[4999] = 100;
  EXPECT_EQ(lzw_min_code_size(late), 7);
  late[3000] = 130;
  EXPECT_EQ(lzw_min_code_size(late), 8);
}

TEST(LzwEncoder, ExactBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> indices;
    uint8_t min_code_size;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      // Clear (4) and End-of-Information (5) at 3 bits.
      {"no pixels", {}, 2, {0x2C}},
      // Clear, 0, End-of-Information at 3 bits: 100 000 101.
      {"one pixel", {0}, 2, {0x44, 0x01}},
      // The same at 9 bits: Clear 256, 0, End-of-Information 257.
      {"one pixel, 8-bit codes", {0}, 8, {0x00, 0x01, 0x04, 0x04}},
      // Eleven single-index codes: 3 at 3 bits, 8 at 4 bits. The last one
      // makes the decoder's table reach 16 entries, so it reads
      // End-of-Information with 5 bits, and that 49th bit needs a 7th byte.
      {"end code after the width grows",
       {0, 0, 1, 0, 2, 0, 3, 1, 1, 2, 1},
       2,
       {0x04, 0x02, 0x02, 0x13, 0x21, 0x51, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.indices, c.min_code_size), c.expected) << c.name;
}

TEST(LzwEncoder, RefusesCodeSizesAndIndicesOutsideTheRange) {
  LzwEncoder encoder;
  const std::vector<uint8_t> small = {0, 1, 2, 3};
  EXPECT_EQ(encoder.encode(small, 1), LzwError::InvalidCodeSize);
  EXPECT_EQ(encoder.encode(small, 9), LzwError::InvalidCodeSize);
  const std::vector<uint8_t> too_large = {0, 1, 4};
  EXPECT_EQ(encoder.encode(too_large, 2), LzwError::IndexTooLarge);
  EXPECT_TRUE(encoder.output().empty());
  const std::vector<uint8_t> byte = {255};
  EXPECT_EQ(encoder.encode(byte, 7), LzwError::IndexTooLarge);
  EXPECT_EQ(encoder.encode(byte, 8), LzwError::None);
}

// Every prefix length at which the table reaches a power of two with the
// last code, and its neighbours, for every minimum code size. On the
// all-pairs sequence each index is one code, so a prefix of n indices gives
// exactly n codes and the table's size after them is known.
TEST(LzwEncoder, EndOfInformationIsWrittenAtTheDecodersWidth) {
  for (unsigned m = 2; m <= 8; ++m) {
    const auto sequence = all_pairs_sequence(1u << m);
    const size_t first = (size_t{1} << m) + 2;
    LzwEncoder encoder;
    for (size_t power = size_t{2} << m; power <= 4096; power *= 2) {
      // After n codes the decoder's table holds first + n - 1 entries.
      const size_t crossing = power - first + 1;
      for (size_t n = crossing - 1; n <= crossing + 1 && n <= sequence.size(); ++n) {
        const std::span<const uint8_t> prefix(sequence.data(), n);
        const auto data = encoded(encoder, prefix, static_cast<uint8_t>(m));
        const auto decoded = strict_lzw_decode(data, m);
        const std::string where = "m=" + std::to_string(m) + " n=" + std::to_string(n);
        ASSERT_EQ(decoded.fault, "") << where;
        EXPECT_EQ(decoded.indices, std::vector<uint8_t>(prefix.begin(), prefix.end())) << where;
        // Past a full table the last code starts a new one, read at m + 1.
        const size_t table = first + n - 1;
        const unsigned width = table > 4096 ? m + 1 : std::min(12u, static_cast<unsigned>(std::bit_width(table)));
        EXPECT_EQ(decoded.end_width, width) << where;
      }
    }
  }
}

// Once code 4095 is assigned, the next code written is followed at once by
// Clear; the all-pairs sequence makes that count exact.
TEST(LzwEncoder, ClearFollowsTheFirstCodeAfterTheTableFills) {
  for (unsigned m = 6; m <= 8; ++m) {
    const auto sequence = all_pairs_sequence(1u << m);
    const size_t first = (size_t{1} << m) + 2;
    const auto decoded = strict_lzw_decode(encoded(sequence, static_cast<uint8_t>(m)), m);
    ASSERT_EQ(decoded.fault, "") << m;
    EXPECT_EQ(decoded.indices, sequence);
    ASSERT_GE(decoded.codes_per_table.size(), 2u) << m;
    // Codes first..4095 are assigned by the first 4096 - first codes; one
    // more code is written before Clear.
    EXPECT_EQ(decoded.codes_per_table[0], 4096 - first + 1) << m;
  }
}

TEST(LzwEncoder, RoundTripsThroughAStrictDecoder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> indices;
    size_t min_tables;  // Clear-separated tables the data must need
  };
  std::vector<uint8_t> ramp(70000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i % 7);
  std::vector<uint8_t> runs;
  for (unsigned run = 1; runs.size() < 100000; ++run) runs.insert(runs.end(), run % 300, static_cast<uint8_t>(run % 16));
  const Case cases[] = {
      {"constant", std::vector<uint8_t>(300000, 3), 1},
      {"two colours", noise(50000, 2, 1), 2},
      {"four colours", noise(50000, 4, 2), 2},
      {"sixteen colours", noise(100000, 16, 3), 4},
      {"noise, 8-bit", noise(300000, 256, 4), 20},
      {"noise, 7-bit", noise(20000, 128, 5), 2},
      {"ramp", ramp, 1},
      {"runs", runs, 1},
  };
  LzwEncoder encoder;
  for (const auto& c : cases) {
    const uint8_t m = lzw_min_code_size(c.indices);
    const auto decoded = strict_lzw_decode(encoded(encoder, c.indices, m), m);
    ASSERT_EQ(decoded.fault, "") << c.name;
    EXPECT_EQ(decoded.indices, c.indices) << c.name;
    EXPECT_GE(decoded.codes_per_table.size(), c.min_tables) << c.name;
  }
}

// A full table kept: one table to the end, every code at 12 bits once it
// filled, the same indices back; an image that never fills the table codes
// exactly as with Clear.
TEST(LzwEncoder, KeepingTheFullTableWritesNoClear) {
  std::vector<uint8_t> ramp(70000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i % 7);
  const std::vector<uint8_t> cases[] = {
      all_pairs_sequence(64), all_pairs_sequence(128), all_pairs_sequence(256),
      noise(50000, 2, 1), noise(100000, 16, 3), noise(300000, 256, 4), ramp,
  };
  for (const auto& indices : cases) {
    const uint8_t m = lzw_min_code_size(indices);
    const std::string where = std::to_string(indices.size()) + " indices, code size " + std::to_string(m);
    const auto kept = encoded(indices, m, LzwFull::Keep);
    const auto decoded = strict_lzw_decode(kept, m);
    ASSERT_EQ(decoded.fault, "") << where;
    EXPECT_EQ(decoded.indices, indices) << where;
    EXPECT_EQ(decoded.codes_per_table.size(), 1u) << where;
    const auto cleared = encoded(indices, m);
    if (strict_lzw_decode(cleared, m).codes_per_table.size() == 1) {
      EXPECT_EQ(kept, cleared) << where;
    } else {
      EXPECT_EQ(decoded.end_width, 12u) << where;
    }
  }
}

// A byte budget stops the coder only when the data is sure to be longer:
// data that fits comes out as without one, data far past it stops with
// OverBudget and no output, and the next encode is unharmed by the strings
// the stopped one left. filled() tells the images where the ways can differ.
TEST(LzwEncoder, ABudgetStopsOnlyLongerData) {
  std::vector<uint8_t> ramp(70000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i % 7);
  const std::vector<uint8_t> cases[] = {
      noise(3000, 16, 2), noise(100000, 16, 3), noise(200000, 256, 4), noise(300000, 256, 5), ramp,
  };
  for (const auto& indices : cases) {
    const uint8_t m = lzw_min_code_size(indices);
    const bool tables = strict_lzw_decode(encoded(indices, m), m).codes_per_table.size() > 1;
    for (const LzwFull full : {LzwFull::Clear, LzwFull::Keep}) {
      const std::string where = std::to_string(indices.size()) + " indices, code size " + std::to_string(m) +
                                (full == LzwFull::Keep ? ", kept" : ", cleared");
      const auto plain = encoded(indices, m, full);
      LzwEncoder encoder;
      ASSERT_EQ(encoder.encode(indices, m, full, plain.size()), LzwError::None) << where;
      EXPECT_EQ(std::vector<uint8_t>(encoder.output().begin(), encoder.output().end()), plain) << where;
      EXPECT_EQ(encoder.filled(), tables) << where;
      if (indices.size() < 50000) continue;  // one chunk: nothing to stop early
      EXPECT_EQ(encoder.encode(indices, m, full, plain.size() / 3), LzwError::OverBudget) << where;
      EXPECT_TRUE(encoder.output().empty()) << where;
      EXPECT_EQ(encoded(indices, m, full), plain) << where;
    }
  }
}

// Long runs are coded a longest repeat at a time; the bytes are those of
// the plain coder, either way of going on with a full table, with or
// without a budget (which codes in shorter chunks), in both 8-bit tables.
TEST(LzwEncoder, RunsCodeAsThePlainCoder) {
  const std::vector<uint8_t> cases[] = {
      screen(300000, 4, 3000, 1),   screen(300000, 8, 3000, 2),   screen(200000, 16, 300, 3),
      screen(200000, 256, 3000, 4), screen(300000, 256, 300, 5), runs(300000, 128, 3000, 6),
      runs(300000, 256, 40, 7),     std::vector<uint8_t>(100000, 9),
  };
  LzwEncoder encoder;
  for (const auto& indices : cases) {
    const uint8_t m = lzw_min_code_size(indices);
    for (const LzwFull full : {LzwFull::Clear, LzwFull::Keep}) {
      const std::string where = std::to_string(indices.size()) + " indices, code size " + std::to_string(m) +
                                (full == LzwFull::Keep ? ", kept" : ", cleared");
      const auto plain = plain_encode(indices, m, full);
      EXPECT_EQ(encoded(indices, m, full), plain) << where;
      ASSERT_EQ(encoder.encode(indices, m, full, plain.size()), LzwError::None) << where;
      EXPECT_TRUE(std::ranges::equal(encoder.output(), plain)) << where;
    }
  }
}

// recode() starts the other way where the table filled: its bytes are
// encode()'s that way, also after a first coding stopped by its budget, in
// both 8-bit tables; and it is encode() itself when it cannot start there.
TEST(LzwEncoder, RecodingTheOtherWayGivesItsBytes) {
  const std::vector<uint8_t> cases[] = {
      screen(300000, 8, 200, 2), screen(200000, 256, 300, 4), screen(300000, 256, 300, 5),
      runs(300000, 128, 3000, 6), noise(100000, 16, 3),
  };
  for (const auto& indices : cases) {
    const uint8_t m = lzw_min_code_size(indices);
    for (const LzwFull first : {LzwFull::Clear, LzwFull::Keep}) {
      const LzwFull second = first == LzwFull::Clear ? LzwFull::Keep : LzwFull::Clear;
      const std::string where = std::to_string(indices.size()) + " indices, code size " + std::to_string(m) +
                                (first == LzwFull::Keep ? ", kept first" : ", cleared first");
      const auto other = encoded(indices, m, second);
      for (const bool stopped : {false, true}) {
        LzwEncoder encoder;
        const size_t budget = stopped ? encoded(indices, m, first).size() / 2 : SIZE_MAX;
        EXPECT_EQ(encoder.encode(indices, m, first, budget), stopped ? LzwError::OverBudget : LzwError::None) << where;
        ASSERT_TRUE(encoder.filled()) << where;
        ASSERT_EQ(encoder.recode(indices, m, second), LzwError::None) << where;
        EXPECT_TRUE(std::ranges::equal(encoder.output(), other)) << where << (stopped ? ", stopped" : "");
      }
      // Another coding in between, or other indices: coded from the start.
      LzwEncoder encoder, between;
      ASSERT_EQ(encoder.encode(indices, m, first), LzwError::None);
      ASSERT_EQ(between.encode(noise(5000, 4, 9), 2), LzwError::None);
      ASSERT_EQ(encoder.recode(indices, m, second), LzwError::None) << where;
      EXPECT_TRUE(std::ranges::equal(encoder.output(), other)) << where << ", after another coding";
      const std::vector<uint8_t> copy = indices;
      ASSERT_EQ(encoder.encode(indices, m, first), LzwError::None);
      ASSERT_EQ(encoder.recode(copy, m, second), LzwError::None) << where;
      EXPECT_TRUE(std::ranges::equal(encoder.output(), other)) << where << ", other indices";
    }
  }
  // Indices changed in place past the fill are checked again.
  auto changed = screen(300000, 8, 200, 2);
  LzwEncoder encoder;
  ASSERT_EQ(encoder.encode(changed, 3), LzwError::None);
  ASSERT_TRUE(encoder.filled());
  changed.back() = 8;
  EXPECT_EQ(encoder.recode(changed, 3, LzwFull::Keep), LzwError::IndexTooLarge);
}

// Each thread numbers its codings from one: the encoder's last coding, made
// on another thread, is not the coding this thread made last, even with the
// same number, indices and code size.
TEST(LzwEncoder, RecodingOnAnotherThreadCodesFromTheStart) {
  const auto indices = screen(300000, 8, 200, 2);
  const uint8_t m = lzw_min_code_size(indices);
  const auto kept = encoded(indices, m, LzwFull::Keep);
  LzwEncoder encoder;
  std::thread([&] { EXPECT_EQ(encoder.encode(indices, m, LzwFull::Clear), LzwError::None); }).join();
  ASSERT_TRUE(encoder.filled());
  std::vector<uint8_t> out;
  std::thread([&] {
    LzwEncoder other;
    EXPECT_EQ(other.encode(indices, m, LzwFull::Keep), LzwError::None);
    EXPECT_EQ(encoder.recode(indices, m, LzwFull::Keep), LzwError::None);
    out.assign(encoder.output().begin(), encoder.output().end());
  }).join();
  EXPECT_EQ(out, kept);
}

// Fixed inputs whose code streams are pinned by length and hash, so that a
// change to the encoder's internals cannot change a single output bit
// unnoticed. They cover every minimum code size, table restarts, long runs,
// image-like content and one-index images.
TEST(LzwEncoder, KnownStreams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> indices;
    uint8_t min_code_size;
    size_t size;
    uint64_t hash;
  };
  const Case cases[] = {
      {"one index", {1}, 2, 2, 0x9199f07b5afc51eull},
      {"one index, 8-bit", {200}, 8, 4, 0x6537c57cd6753e1bull},
      {"noise, 2 colours", noise(300000, 4, 11), 2, 86470, 0xfa821fff24a99927ull},
      {"noise, 3 bits", noise(200000, 8, 12), 3, 87886, 0x850c9476550c022aull},
      {"noise, 16 colours", noise(500000, 16, 13), 4, 303630, 0x3fc4634f7413c69cull},
      {"noise, 5 bits", noise(200000, 32, 14), 5, 154503, 0xbfa6e125daf7e407ull},
      {"noise, 6 bits", noise(200000, 64, 15), 6, 203524, 0x1d8cad36ff4ca3dfull},
      {"noise, 7 bits", noise(400000, 128, 16), 7, 502338, 0x70fbc6c0119e4ba5ull},
      {"noise, 8 bits", noise(1000000, 256, 17), 8, 1369145, 0xf4e3f036b2cf8a15ull},
      {"noise, few colours at 8 bits", noise(200000, 5, 18), 8, 69274, 0xf4a301b3ddead5dbull},
      {"short runs, 16 colours", runs(400000, 16, 8, 19), 4, 108080, 0x757676e5103b4783ull},
      {"short runs, 8 bits", runs(1000000, 256, 6, 20), 8, 562999, 0x2cc97f28d453077eull},
      {"long runs, 7 bits", runs(2000000, 128, 3000, 21), 7, 181510, 0x9750e99904860a1aull},
      {"one index throughout", std::vector<uint8_t>(3000000, 77), 7, 3261, 0x49472d53df4fdd55ull},
      {"bands, 8 bits", bands(1920, 1080, 256, 22), 8, 1491717, 0x8cf0a575a2e334e2ull},
      {"bands, 16 colours", bands(1000, 700, 16, 23), 4, 263528, 0xb1fb89e99be0649dull},
      {"bands, 3 bits", bands(640, 480, 8, 24), 3, 101818, 0x6b1d60d7ca718da5ull},
      {"all pairs, 8 bits", all_pairs_sequence(256), 8, 92256, 0xb79d85ec2d9ad2bull},
  };
  LzwEncoder encoder;
  for (const auto& c : cases) {
    ASSERT_EQ(encoder.encode(c.indices, c.min_code_size), LzwError::None) << c.name;
    const auto out = encoder.output();
    EXPECT_EQ(out.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a(out), c.hash) << c.name << std::hex << " 0x" << fnv1a(out);
    // The pinned streams are also valid ones.
    const auto decoded = strict_lzw_decode(out, c.min_code_size);
    EXPECT_EQ(decoded.fault, "") << c.name;
    EXPECT_TRUE(decoded.indices == c.indices) << c.name;
  }
}

// The scratch and the code table are kept between images; whatever came
// before, the output is the one a fresh encoder gives.
TEST(LzwEncoder, ReuseGivesTheSameBytesAsAFreshEncoder) {
  const std::vector<std::vector<uint8_t>> inputs = {
      noise(200000, 256, 7), noise(1000, 4, 8), {}, noise(30000, 32, 9), std::vector<uint8_t>(10, 1),
      noise(200000, 256, 7),
      // Small and large images of 8-bit indices keep their strings in
      // different tables.
      noise(300000, 256, 10), noise(5000, 256, 11), noise(300000, 256, 10),
  };
  LzwEncoder reused;
  size_t capacity = 0;
  for (const auto& input : inputs) {
    const uint8_t m = lzw_min_code_size(input);
    EXPECT_EQ(encoded(reused, input, m), encoded(input, m));
    EXPECT_GE(reused.capacity(), input.size() / 4);
    EXPECT_GE(reused.capacity(), capacity);
    capacity = reused.capacity();
  }
}

}  // namespace
}  // namespace gifsmith::gif
