/*
 * Checks the kernels that turn rows of palette indices into four-byte pixels against a plain
 * lookup loop. Seeded generators supply a table and index rows, which go through each kernel at
 * many widths, in place, into a separate buffer, and with one index value left undrawn. Guard
 * bytes next to the output expose writes past its ends. The last test sends one row through the
 * dispatching function instead of a chosen kernel.
 */
#include "gif/expand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace gifsmith::gif {
namespace {

// A table whose 256 words all differ, with every byte value in each of the
// four byte positions.
std::vector<uint32_t> distinct_table(std::mt19937& rng) {
  std::vector<uint32_t> lut(256);
  std::vector<uint8_t> bytes[4];
  for (auto& b : bytes) {
    for (unsigned i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    // Each byte position gets its own permutation of 0 to 255, so two different words differ in
    // all four bytes and a single misplaced byte shows up.
    std::shuffle(b.begin(), b.end(), rng);
  }
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t word[4] = {bytes[0][i], bytes[1][i], bytes[2][i], bytes[3][i]};
    std::memcpy(&lut[i], word, 4);
  }
  return lut;
}

// Each index value in turn, then random ones.
std::vector<uint8_t> indices_of(size_t count, std::mt19937& rng) {
  std::vector<uint8_t> indices(count);
  // Counting down puts the high values into short rows too: width 3 gives 255, 254, 253.
  for (size_t i = 0; i < count; ++i) indices[i] = i < 256 ? static_cast<uint8_t>(255 - i) : rng() & 0xFF;
  return indices;
}

std::vector<uint8_t> reference(const std::vector<uint8_t>& indices, const std::vector<uint32_t>& lut) {
  std::vector<uint8_t> rgba(indices.size() * 4);
  // Copying the word whole keeps its bytes in memory order, so the expected pixels are the same on
  // either endianness.
  for (size_t i = 0; i < indices.size(); ++i) std::memcpy(&rgba[4 * i], &lut[indices[i]], 4);
  return rgba;
}

std::vector<size_t> widths() {
  std::vector<size_t> list;
  // Width 0 is included: a kernel must then write nothing, which the guard bytes check.
  for (size_t w = 0; w <= 100; ++w) list.push_back(w);
  for (size_t w : {127, 128, 129, 255, 256, 257, 1000, 1920, 4095, 65535}) list.push_back(w);
  return list;
}

TEST(Expand, EveryKernelMatchesTheReferenceInPlaceAndApart) {
  std::mt19937 rng(7);
  const std::vector<uint32_t> lut = distinct_table(rng);
  for (const ExpandKernel& kernel : expand_kernels()) {
    for (size_t width : widths()) {
      SCOPED_TRACE(std::string(kernel.name) + " width " + std::to_string(width));
      const std::vector<uint8_t> indices = indices_of(width, rng);
      const std::vector<uint8_t> expected = reference(indices, lut);

      // In place: the indices in the last quarter, a guard byte after.
      std::vector<uint8_t> row(4 * width + 1, 0xA5);
      // Pixel x fills bytes 4x to 4x+3 and its index sits at 3*width+x, so going forward no unread
      // index is overwritten. At width 4, pixel 2 writes bytes 8 to 11 while its index is at 14;
      // pixel 3 writes 12 to 15, over its own index at 15, which must be read first.
      std::copy(indices.begin(), indices.end(), row.begin() + 3 * width);
      kernel.run(row.data(), row.data() + 3 * width, width, lut.data());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), row.begin()));
      EXPECT_EQ(row.back(), 0xA5);

      // Separate buffers, the output at an odd offset.
      std::vector<uint8_t> out(4 * width + 2, 0x5A);
      kernel.run(out.data() + 1, indices.data(), width, lut.data());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 1));
      EXPECT_EQ(out.front(), 0x5A);
      EXPECT_EQ(out.back(), 0x5A);
    }
  }
}

TEST(Expand, EveryKeyedKernelLeavesThePixelsOfTheKey) {
  std::mt19937 rng(9);
  const std::vector<uint32_t> lut = distinct_table(rng);
  for (const ExpandKernel& kernel : expand_kernels()) {
    for (size_t width : widths()) {
      // The key in runs of every length and alone: blocks of nothing
      // else, of none of it and of both.
      std::vector<uint8_t> indices = indices_of(width, rng);
      const uint8_t key = static_cast<uint8_t>(rng());
      for (size_t x = 0; x < width;) {
        const size_t run = rng() % 150;
        if (rng() % 2) std::fill(indices.begin() + x, indices.begin() + std::min(width, x + run), key);
        // The extra step leaves at least one index between runs as generated, though that index
        // may equal the key by chance.
        x += run + 1;
      }
      std::vector<uint8_t> out(4 * width + 2), expected(4 * width + 2);
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      // Copied after the random fill, so pixels of the key must keep their old bytes, and the full
      // comparison covers both guard bytes too.
      expected = out;
      for (size_t x = 0; x < width; ++x) {
        if (indices[x] != key) std::memcpy(&expected[1 + 4 * x], &lut[indices[x]], 4);
      }
      kernel.run_keyed(out.data() + 1, indices.data(), width, lut.data(), key);
      EXPECT_EQ(out, expected) << kernel.name << " width " << width;
    }
  }
}

TEST(Expand, DispatchUsesOneOfTheKernels) {
  // Must stop the test here, since the next line reads the first element.
  ASSERT_FALSE(expand_kernels().empty());
  EXPECT_STREQ(expand_kernels()[0].name, "scalar");
  std::mt19937 rng(11);
  const std::vector<uint32_t> lut = distinct_table(rng);
  const std::vector<uint8_t> indices = indices_of(777, rng);
  std::vector<uint8_t> row(4 * indices.size());
  std::copy(indices.begin(), indices.end(), row.begin() + 3 * indices.size());
  expand_indices(row.data(), row.data() + 3 * indices.size(), indices.size(), lut.data());
  EXPECT_EQ(row, reference(indices, lut));
}

}  // namespace
}  // namespace gifsmith::gif
