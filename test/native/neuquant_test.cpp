#include "quant/neuquant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "quant/cell_mapper.hpp"
#include "quant_test_images.hpp"

namespace gifsmith::quant {
namespace {

using detail::Network;
using detail::SearchTable;
using test::Random;

uint32_t distance(const Rgba& a, const Rgba& b) {
  uint32_t sum = 0;
  for (size_t c = 0; c < 4; ++c) {
    const int d = a[c] - b[c];
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

// What the green-indexed walk must return, found the slow way: the smallest
// distance, and of equal ones the entry the walk meets first (start + t is
// the 2t-th, start - 1 - t the (2t + 1)-th).
uint32_t brute_nearest(const std::vector<Rgba>& entries, uint32_t start, const Rgba& pixel) {
  auto walk_order = [start](uint64_t k) { return k >= start ? 2 * (k - start) : 2 * (start - 1 - k) + 1; };
  uint32_t best = 0;
  for (uint32_t k = 1; k < entries.size(); ++k) {
    const uint32_t d = distance(entries[k], pixel);
    const uint32_t best_d = distance(entries[best], pixel);
    if (d < best_d || (d == best_d && walk_order(k) < walk_order(best))) best = k;
  }
  return best;
}

std::vector<Rgba> entries_of(const NeuQuant& quantiser) {
  const std::vector<uint8_t> rgba = quantiser.colour_map_rgba();
  std::vector<Rgba> entries(rgba.size() / 4);
  for (size_t k = 0; k < entries.size(); ++k) std::copy_n(&rgba[4 * k], 4, entries[k].begin());
  return entries;
}

NeuQuant learnt(int32_t factor, uint32_t colours, std::span<const uint8_t> rgba) {
  Result<NeuQuant> result = NeuQuant::learn(factor, colours, rgba);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().reason);
  return std::move(result).value();
}

Rgba random_pixel(Random& random) { return {random.byte(), random.byte(), random.byte(), random.byte()}; }

// A colour map full of ties: few distinct values per channel, so many entries
// share a green and many pixels are equally near to several entries.
std::vector<Rgba> tied_map(Random& random, size_t size) {
  std::vector<Rgba> entries(size);
  for (Rgba& e : entries) {
    for (uint8_t& c : e) c = static_cast<uint8_t>(random.between(0, 4) * 60);
  }
  detail::sort_by_green(entries);
  return entries;
}

TEST(NeuQuant, RefusesArgumentsOutsideItsDomain) {
  const std::vector<uint8_t> pixels(400, 7);
  struct Case {
    int32_t factor;
    uint32_t colours;
    ErrorStatus status;
    const char* reason;
  };
  const Case cases[] = {
      {0, 256, ErrorStatus::InvalidArg, "sampleFactor must be at least 1"},
      {-3, 256, ErrorStatus::InvalidArg, "sampleFactor must be at least 1"},
      {std::numeric_limits<int32_t>::min(), 0, ErrorStatus::InvalidArg, "sampleFactor must be at least 1"},
      {10, 0, ErrorStatus::InvalidArg, "colorCount must be at least 1"},
  };
  for (const Case& c : cases) {
    const Result<NeuQuant> result = NeuQuant::learn(c.factor, c.colours, pixels);
    ASSERT_FALSE(result.ok()) << c.factor << " " << c.colours;
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().reason, c.reason);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define GIFSMITH_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GIFSMITH_UNDER_ASAN 1
#endif
#endif

TEST(NeuQuant, StateTooLargeForMemoryIsAnError) {
#if defined(GIFSMITH_UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large instead of failing it";
#endif
  const std::vector<uint8_t> pixels(400, 7);
  const Result<NeuQuant> result = NeuQuant::learn(10, std::numeric_limits<uint32_t>::max(), pixels);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, ErrorStatus::GenericFailure);
  EXPECT_EQ(result.error().reason, "out of memory");
}

TEST(NeuQuant, ColourMapsHoldEveryEntryInAscendingGreen) {
  const std::vector<uint8_t> photo = test::photo_like(64, 48);
  for (uint32_t colours : {1u, 2u, 15u, 16u, 17u, 100u, 256u, 300u}) {
    const NeuQuant quantiser = learnt(3, colours, photo);
    ASSERT_EQ(quantiser.size(), colours);
    const std::vector<uint8_t> rgb = quantiser.colour_map_rgb();
    const std::vector<uint8_t> rgba = quantiser.colour_map_rgba();
    ASSERT_EQ(rgb.size(), 3 * size_t{colours});
    ASSERT_EQ(rgba.size(), 4 * size_t{colours});
    for (uint32_t k = 0; k < colours; ++k) {
      EXPECT_TRUE(std::equal(&rgb[3 * k], &rgb[3 * k + 3], &rgba[4 * k])) << k;
      if (k > 0) {
        EXPECT_LE(rgba[4 * (k - 1) + 1], rgba[4 * k + 1]) << colours << " colours, entry " << k;
      }
    }
  }
}

TEST(NeuQuant, EntryReadsTheColourMapWithinBounds) {
  const NeuQuant quantiser = learnt(1, 40, test::photo_like(20, 20));
  const std::vector<uint8_t> rgba = quantiser.colour_map_rgba();
  for (uint32_t k = 0; k < 40; ++k) {
    const std::optional<Rgba> entry = quantiser.entry(k);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(std::equal(entry->begin(), entry->end(), &rgba[4 * k])) << k;
  }
  EXPECT_FALSE(quantiser.entry(40).has_value());
  EXPECT_FALSE(quantiser.entry(std::numeric_limits<uint32_t>::max()).has_value());
}

// Neuron i starts on the grey diagonal at i * 256 / n, the first 16 with alpha
// 16 * i and the rest opaque; untrained, that is the colour map.
TEST(NeuQuant, WithoutLearningStepsTheColourMapIsTheStartingNetwork) {
  struct Case {
    int32_t factor;
    size_t bytes;
  };
  const Case cases[] = {{1, 0}, {10, 0}, {10, 39}, {5, 19}, {std::numeric_limits<int32_t>::max(), 4000}};
  for (uint32_t colours : {1u, 3u, 16u, 20u, 256u, 512u}) {
    std::vector<Rgba> expected(colours);
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t grey = static_cast<uint8_t>(std::min(255.0, std::round(i * 256.0 / colours)));
      expected[i] = {grey, grey, grey, static_cast<uint8_t>(i < 16 ? 16 * i : 255)};
    }
    for (const Case& c : cases) {
      const std::vector<uint8_t> pixels(c.bytes, 200);
      EXPECT_EQ(entries_of(learnt(c.factor, colours, pixels)), expected)
          << colours << " colours, factor " << c.factor << ", " << c.bytes << " bytes";
    }
  }
}

// With one neuron and two samples the colour map shows which pixel the stride
// reached second and how far the learning rate had decayed by then: the
// first sample, at full rate, puts the neuron on pixel 0 (black), the second
// pulls it towards white by 1 - 1 / (30 + (factor - 1) / 3) in 10-bit steps.
TEST(NeuQuant, SamplesWithThePrimeStrideAndDecaysTheRate) {
  struct Case {
    size_t pixels;
    int32_t factor;
    size_t second;  // the stride: the first of 499, 491, 487, 503 not dividing the pixel count
    uint8_t grey;   // 255 * (1024 - 1024 / decrease) / 1024, rounded
  };
  const Case cases[] = {
      {1000, 500, 499, 254},                // decrease 196: 1019 / 1024
      {998, 499, 491, 254},                 // 998 = 2 * 499
      {499 * 491, 499 * 491 / 2, 487, 255}, // decrease 40864: no decay at all
      {200, 100, 499 % 200, 251},           // decrease 63: 1008 / 1024; the stride wraps
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels(4 * c.pixels, 0);
    for (size_t i = 0; i < c.pixels; ++i) pixels[4 * i + 3] = 255;
    std::fill_n(&pixels[4 * c.second], 3, uint8_t{255});
    const Rgba expected{c.grey, c.grey, c.grey, 255};
    EXPECT_EQ(learnt(c.factor, 1, pixels).entry(0), expected) << c.pixels << " pixels";
  }
}

// A single sample on neuron 128 of the starting 256: the winner moves onto it
// at the full learning rate, each neuron d < 32 away by (32^2 - d^2) / 32^2
// of its distance, so neuron 128 + d ends at 128 + d^3 / 1024; the rest stay.
TEST(NeuQuant, OneSampleMovesTheWinnerAndItsNeighbourhood) {
  const std::vector<uint8_t> pixel{128, 128, 128, 255};
  std::vector<Rgba> expected(256);
  for (int i = 0; i < 256; ++i) {
    const int d = i - 128;
    const double grey = std::abs(d) < 32 ? std::round(128 + d * d * d / 1024.0) : i;
    const uint8_t g = static_cast<uint8_t>(grey);
    expected[static_cast<size_t>(i)] = {g, g, g, static_cast<uint8_t>(i < 16 ? 16 * i : 255)};
  }
  EXPECT_EQ(entries_of(learnt(1, 256, pixel)), expected);
}

TEST(NeuQuant, IgnoresTrailingBytesOfAnIncompletePixel) {
  std::vector<uint8_t> pixels = test::photo_like(30, 30);
  const std::vector<Rgba> whole = entries_of(learnt(2, 64, pixels));
  for (uint8_t extra : {1, 2, 3}) {
    pixels.push_back(extra * 70);
    EXPECT_EQ(entries_of(learnt(2, 64, pixels)), whole) << int{extra};
  }
}

TEST(NeuQuant, LearningIsDeterministic) {
  const std::vector<uint8_t> photo = test::photo_like(100, 80, 7);
  EXPECT_EQ(entries_of(learnt(4, 256, photo)), entries_of(learnt(4, 256, photo)));
}

TEST(NeuQuant, IndexOfIsInRangeAndStable) {
  Random random(3);
  for (uint32_t colours : {1u, 5u, 256u}) {
    const NeuQuant quantiser = learnt(2, colours, test::photo_like(40, 40));
    for (int i = 0; i < 2000; ++i) {
      const Rgba pixel = random_pixel(random);
      const uint32_t index = quantiser.index_of(pixel);
      ASSERT_LT(index, colours);
      ASSERT_EQ(quantiser.index_of(pixel), index);
    }
  }
}

// The walk ends a direction as soon as the green difference alone rules the
// rest of it out, so it must still find a nearest entry, and among equally
// near ones the one it meets first.
TEST(NeuQuant, IndexOfFindsTheNearestEntryTheWalkMeetsFirst) {
  Random random(11);
  const std::vector<uint8_t> photo = test::photo_like(80, 60);
  for (uint32_t colours : {1u, 7u, 16u, 256u}) {
    const NeuQuant quantiser = learnt(1, colours, photo);
    const std::vector<Rgba> entries = entries_of(quantiser);
    const SearchTable& table = quantiser.search_table();
    for (int i = 0; i < 20000; ++i) {
      const Rgba pixel = i % 2 == 0 ? random_pixel(random)
                                    : Rgba{photo[4 * (i % 4800)], photo[4 * (i % 4800) + 1],
                                           photo[4 * (i % 4800) + 2], photo[4 * (i % 4800) + 3]};
      const uint32_t index = quantiser.index_of(pixel);
      ASSERT_EQ(index, brute_nearest(entries, table.start(pixel[1]), pixel)) << colours << " colours";
    }
  }
}

TEST(NeuQuant, FastSearchAgreesWithTheWalkOnTies) {
  Random random(5);
  for (size_t size : {1, 2, 3, 4, 5, 8, 9, 31, 200, 256, 600}) {
    const SearchTable table(tied_map(random, size));
    for (int i = 0; i < 3000; ++i) {
      const Rgba pixel = i % 3 == 0 ? random_pixel(random)
                                    : Rgba{static_cast<uint8_t>(random.between(0, 8) * 30),
                                           static_cast<uint8_t>(random.between(0, 8) * 30),
                                           static_cast<uint8_t>(random.between(0, 8) * 30),
                                           static_cast<uint8_t>(random.between(0, 8) * 30)};
      const uint32_t expected = brute_nearest(table.entries(), table.start(pixel[1]), pixel);
      ASSERT_EQ(table.nearest_walk(pixel), expected) << size << " entries";
      ASSERT_EQ(table.nearest(pixel), expected) << size << " entries";
    }
  }
}

TEST(NeuQuant, GreenIndexStartsInTheRunOfEachGreen) {
  // Greens 10, 10, 10, 20, 30, 30: a present green starts mid-run, one
  // between runs at the first entry above, one above all at the last entry.
  const SearchTable table({{0, 10, 0, 0}, {1, 10, 0, 0}, {2, 10, 0, 0}, {0, 20, 0, 0}, {0, 30, 0, 0}, {1, 30, 0, 0}});
  const std::pair<uint8_t, uint32_t> cases[] = {{0, 0}, {9, 0}, {10, 1}, {11, 3}, {20, 3},
                                                {25, 4}, {30, 4}, {31, 5}, {255, 5}};
  for (const auto& [green, start] : cases) EXPECT_EQ(table.start(green), start) << int{green};
}

// The order a selection sort on green that swaps the first smallest remaining
// entry into place leaves.
std::vector<Rgba> selection_sorted(std::vector<Rgba> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t smallest = i;
    for (size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j][1] < entries[smallest][1]) smallest = j;
    }
    std::swap(entries[i], entries[smallest]);
  }
  return entries;
}

TEST(NeuQuant, SortByGreenLeavesTheSelectionSortOrder) {
  Random random(17);
  for (size_t size : {0, 1, 2, 3, 10, 64, 255, 256, 1000}) {
    for (int greens : {1, 3, 40, 256}) {
      std::vector<Rgba> entries(size);
      for (size_t k = 0; k < size; ++k) {
        entries[k] = {static_cast<uint8_t>(k), static_cast<uint8_t>(random.between(0, greens - 1)),
                      static_cast<uint8_t>(k >> 8), random.byte()};
      }
      const std::vector<Rgba> expected = selection_sorted(entries);
      detail::sort_by_green(entries);
      ASSERT_EQ(entries, expected) << size << " entries, " << greens << " greens";
    }
  }
}

// A network in the middle of learning: channels, biases and frequencies all
// over the place, and some neurons duplicated so distances tie.
Network scrambled_network(Random& random, uint32_t size) {
  Network net(size);
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t source = i % 5 == 4 ? i - 1 : i;
    for (auto plane : {Network::Red, Network::Green, Network::Blue, Network::Alpha}) {
      net.plane(plane)[i] = source == i ? static_cast<float>(random.next() % 25600) / 100.0f
                                        : net.plane(plane)[source];
    }
    net.plane(Network::Bias)[i] = static_cast<float>(random.between(-3000, 400)) / 100.0f;
    // Some frequencies tiny, as those of neurons that have not won for long.
    net.plane(Network::Freq)[i] =
        i % 7 == 3 ? std::ldexp(1.0f, -100 - static_cast<int>(i % 30)) : static_cast<float>(random.next() % 1000) / 65536.0f;
  }
  return net;
}

std::vector<uint32_t> bits_of(const Network& net, Network::Plane plane) {
  std::vector<uint32_t> bits(net.size());
  for (uint32_t i = 0; i < net.size(); ++i) bits[i] = std::bit_cast<uint32_t>(net.plane(plane)[i]);
  return bits;
}

TEST(NeuQuant, EveryContestKernelMatchesTheReferenceBitForBit) {
  const auto kernels = detail::contest_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back(), &detail::contest_reference);
  for (size_t kernel = 0; kernel < kernels.size(); ++kernel) {
    for (uint32_t size : {1u, 5u, 8u, 9u, 256u, 301u}) {
      Random random(size);
      Network reference = scrambled_network(random, size);
      Random same(size);
      Network fast = scrambled_network(same, size);
      for (int step = 0; step < 300; ++step) {
        // Samples on neurons make exact distance ties.
        const uint32_t on = random.next() % size;
        const detail::Sample sample =
            step % 2 == 0 ? detail::Sample{reference.plane(Network::Red)[on], reference.plane(Network::Green)[on],
                                           reference.plane(Network::Blue)[on], reference.plane(Network::Alpha)[on]}
                          : detail::Sample{static_cast<float>(random.byte()), static_cast<float>(random.byte()),
                                           static_cast<float>(random.byte()), static_cast<float>(random.byte())};
        ASSERT_EQ(kernels[kernel](fast, sample), detail::contest_reference(reference, sample))
            << "kernel " << kernel << ", " << size << " neurons, step " << step;
      }
      for (auto plane : {Network::Bias, Network::Freq}) {
        EXPECT_EQ(bits_of(fast, plane), bits_of(reference, plane)) << "kernel " << kernel << ", " << size;
      }
    }
  }
}

TEST(NeuQuant, EveryPullKernelMatchesTheReferenceBitForBit) {
  const auto kernels = detail::pull_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back(), &detail::pull_reference);
  for (size_t kernel = 0; kernel < kernels.size(); ++kernel) {
    for (uint32_t size : {1u, 5u, 16u, 17u, 256u, 301u}) {
      Random random(size + 7);
      Network reference = scrambled_network(random, size);
      Random same(size + 7);
      Network fast = scrambled_network(same, size);
      for (int step = 0; step < 200; ++step) {
        // Ranges at either end, in the middle, of one neuron and of all.
        const size_t lo = step % 5 == 0 ? 0 : random.next() % size;
        const size_t hi = step % 7 == 0 ? size : lo + 1 + random.next() % (size - lo);
        std::vector<float> weights(hi - lo + 2 * detail::kPullPad, 0.0f);
        for (size_t j = 0; j < hi - lo; ++j) {
          weights[detail::kPullPad + j] = static_cast<float>(1 + random.next() % 1024) / 1024.0f;
        }
        const detail::Sample sample{static_cast<float>(random.byte()), static_cast<float>(random.byte()),
                                    static_cast<float>(random.byte()), static_cast<float>(random.byte())};
        kernels[kernel](fast, sample, lo, hi, weights.data() + detail::kPullPad);
        detail::pull_reference(reference, sample, lo, hi, weights.data() + detail::kPullPad);
      }
      for (auto plane : {Network::Red, Network::Green, Network::Blue, Network::Alpha}) {
        EXPECT_EQ(bits_of(fast, plane), bits_of(reference, plane)) << "kernel " << kernel << ", " << size;
      }
    }
  }
}

TEST(NeuQuant, CellMapperAnswersAsIndexOf) {
  Random random(23);
  const std::vector<uint8_t> photo = test::photo_like(120, 90, 4);
  std::vector<SearchTable> tables;
  for (uint32_t colours : {1u, 16u, 256u}) tables.push_back(learnt(2, colours, photo).search_table());
  for (size_t size : {1, 3, 50, 256, 257}) tables.emplace_back(tied_map(random, size));
  for (const SearchTable& table : tables) {
    detail::CellMapper mapper(table);
    for (int i = 0; i < 40000; ++i) {
      const size_t at = 4 * (random.next() % (photo.size() / 4));
      const Rgba pixel = i % 4 == 0   ? random_pixel(random)
                         : i % 4 == 1 ? Rgba{static_cast<uint8_t>(random.between(0, 8) * 30),
                                             static_cast<uint8_t>(random.between(0, 8) * 30),
                                             static_cast<uint8_t>(random.between(0, 8) * 30),
                                             static_cast<uint8_t>(random.between(0, 1) * 255)}
                                      : Rgba{photo[at], photo[at + 1], photo[at + 2], photo[at + 3]};
      ASSERT_EQ(mapper.nearest(pixel), table.nearest(pixel)) << table.entries().size() << " entries";
    }
  }
}

// Whole frames through the bulk mapping: opaque pixels as index_of finds
// them, transparent ones to the given index. The maps cover learnt ones, ties
// on every channel, entries a little short of opaque (which the opaque cells
// must still weigh by alpha) and a crowd of entries close together (cells
// with long lists).
TEST(NeuQuant, CellMapperMapsFramesAsIndexOf) {
  Random random(29);
  const std::vector<uint8_t> photo = test::photo_like(160, 120, 6);
  std::vector<SearchTable> tables;
  for (uint32_t colours : {1u, 16u, 256u}) tables.push_back(learnt(3, colours, photo).search_table());
  for (size_t size : {1, 3, 50, 256}) tables.emplace_back(tied_map(random, size));
  for (int spread : {255, 24}) {
    std::vector<Rgba> entries(256);
    for (Rgba& e : entries) {
      for (size_t c = 0; c < 3; ++c) e[c] = static_cast<uint8_t>(100 + random.between(0, spread) * 155 / 255);
      e[3] = static_cast<uint8_t>(random.between(200, 255));
    }
    detail::sort_by_green(entries);
    tables.emplace_back(std::move(entries));
  }
  for (const SearchTable& table : tables) {
    // The photo twice in pixel order, so its cells fill up and get answers,
    // with a transparent pixel here and there; then pixels from all over.
    std::vector<uint8_t> pixels = photo;
    pixels.insert(pixels.end(), photo.begin(), photo.end());
    for (size_t i = 0; i < pixels.size() / 4; i += 97) pixels[4 * i + 3] = 0;
    for (int i = 0; i < 60000; ++i) {
      const size_t at = 4 * (random.next() % (photo.size() / 4));
      Rgba pixel = i % 3 == 0   ? random_pixel(random)
                   : i % 3 == 1 ? Rgba{static_cast<uint8_t>(100 + random.between(0, 155)),
                                       static_cast<uint8_t>(100 + random.between(0, 155)),
                                       static_cast<uint8_t>(100 + random.between(0, 155)), 255}
                                : Rgba{photo[at], photo[at + 1], photo[at + 2], photo[at + 3]};
      pixel[3] = random.next() % 9 == 0 ? 0 : 255;
      pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    }
    // The whole of it, and its last 12,000 pixels alone: a small frame,
    // whose cells see few pixels each.
    for (size_t from : {size_t{0}, pixels.size() - 4 * 12000}) {
      const std::span<const uint8_t> frame = std::span<const uint8_t>(pixels).subspan(from);
      std::vector<uint8_t> indices(frame.size() / 4);
      detail::CellMapper(table).map(frame, 7, indices.data());
      for (size_t i = 0; i < indices.size(); ++i) {
        const Rgba pixel{frame[4 * i], frame[4 * i + 1], frame[4 * i + 2], frame[4 * i + 3]};
        ASSERT_EQ(indices[i], pixel[3] == 0 ? 7 : table.nearest(pixel))
            << table.entries().size() << " entries, " << indices.size() << " pixels, pixel " << i;
      }
    }
  }
}

// The far corners of the colour space, where the squared distances and the
// sums the vector paths build from them are largest: entries on the corners
// of the cube (some with alpha 0), pixels on its corners and just inside
// them, each many times over so their cells also get answers.
TEST(NeuQuant, CellMapperMapsTheCornersOfTheColourSpace) {
  std::vector<Rgba> corners;
  for (uint32_t bits = 0; bits < 16; ++bits) {
    Rgba e;
    for (size_t c = 0; c < 4; ++c) e[c] = (bits >> c & 1) != 0 ? 255 : 0;
    corners.push_back(e);
  }
  std::vector<Rgba> near_corners = corners;
  for (Rgba& e : near_corners) {
    for (uint8_t& v : e) v = v == 0 ? 1 : 254;
  }
  near_corners.insert(near_corners.end(), corners.begin(), corners.end());
  std::vector<uint8_t> pixels;
  const uint8_t values[] = {0, 1, 127, 128, 254, 255};
  for (int round = 0; round < 80; ++round) {
    for (uint8_t r : values) {
      for (uint8_t g : values) {
        for (uint8_t b : values) pixels.insert(pixels.end(), {r, g, b, 255});
      }
    }
  }
  for (std::vector<Rgba> entries : {corners, near_corners}) {
    detail::sort_by_green(entries);
    const SearchTable table(entries);
    std::vector<uint8_t> indices(pixels.size() / 4);
    detail::CellMapper(table).map(pixels, 0, indices.data());
    for (size_t i = 0; i < indices.size(); ++i) {
      const Rgba pixel{pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], 255};
      ASSERT_EQ(indices[i], table.nearest(pixel)) << entries.size() << " entries, pixel " << i;
    }
  }
}

// Each thread keeps the mappers' tables for the next mapper: one made while
// another is alive on the same thread, and one made after a large frame
// (whose tables are given back), map as index_of does.
TEST(NeuQuant, CellMappersAliveTogetherAndAfterALargeFrame) {
  const std::vector<uint8_t> large = test::photo_like(640, 600, 11);
  const std::vector<uint8_t> small = test::photo_like(90, 80, 12);
  const SearchTable first = learnt(10, 256, large).search_table();
  const SearchTable second = learnt(10, 256, small).search_table();
  auto expect_mapped = [](const SearchTable& table, const std::vector<uint8_t>& pixels,
                          const std::vector<uint8_t>& indices, const char* what) {
    for (size_t i = 0; i < indices.size(); ++i) {
      const Rgba pixel{pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], pixels[4 * i + 3]};
      ASSERT_EQ(indices[i], table.nearest(pixel)) << what << ", pixel " << i;
    }
  };
  std::vector<uint8_t> indices(large.size() / 4);
  {
    detail::CellMapper outer(first);
    outer.map(large, 0, indices.data());
    std::vector<uint8_t> inner_indices(small.size() / 4);
    {
      detail::CellMapper inner(second);
      inner.map(small, 0, inner_indices.data());
    }
    expect_mapped(second, small, inner_indices, "inner mapper");
    // The outer mapper's cells are still its own.
    std::vector<uint8_t> again(small.size() / 4);
    outer.map(small, 0, again.data());
    expect_mapped(first, small, again, "outer mapper after the inner one");
  }
  expect_mapped(first, large, indices, "large frame");
  std::vector<uint8_t> after(small.size() / 4);
  detail::CellMapper(second).map(small, 0, after.data());
  expect_mapped(second, small, after, "small frame after the large one");
}

// Learning moves the alpha channel as it moves the colours: transparent
// pixels get an entry of their own and map to it.
TEST(NeuQuant, LearnsAlpha) {
  std::vector<uint8_t> pixels = test::photo_like(64, 64, 9);
  for (size_t i = 0; i < pixels.size() / 4; i += 3) std::fill_n(&pixels[4 * i], 4, uint8_t{0});
  const NeuQuant quantiser = learnt(1, 64, pixels);
  const std::optional<Rgba> entry = quantiser.entry(quantiser.index_of({0, 0, 0, 0}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_LE(distance(*entry, {0, 0, 0, 0}), 3u);
  EXPECT_EQ(quantiser.entry(quantiser.index_of({200, 120, 60, 255})).value()[3], 255);
}

TEST(NeuQuant, PhotoLikeImageKeepsItsDetail) {
  const std::vector<uint8_t> photo = test::photo_like(512, 384, 2);
  for (int32_t factor : {1, 10}) {
    const NeuQuant quantiser = learnt(factor, 256, photo);
    std::vector<uint8_t> indices(photo.size() / 4);
    for (size_t i = 0; i < indices.size(); ++i) {
      indices[i] = static_cast<uint8_t>(
          quantiser.index_of({photo[4 * i], photo[4 * i + 1], photo[4 * i + 2], photo[4 * i + 3]}));
    }
    EXPECT_GT(test::psnr(photo, indices, quantiser.colour_map_rgb()), 30.0) << "factor " << factor;
  }
}

// With neurons to spare every one of a few colours gets a neuron of its own.
// (With exactly as many neurons as colours some neurons can stay behind: the
// bias that lets a neuron that never wins catch up is capped at
// gamma / neurons, too little for colours far from the grey diagonal.)
TEST(NeuQuant, FewColoursComeBackExact) {
  for (uint32_t neurons : {32u, 64u, 256u}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      Random random(seed);
      std::vector<Rgba> colours(16);
      for (Rgba& c : colours) c = {random.byte(), random.byte(), random.byte(), seed == 3 ? random.byte() : uint8_t{255}};
      std::vector<uint8_t> pixels;
      for (int i = 0; i < 64 * 64; ++i) {
        const Rgba& c = colours[random.next() % 16];
        pixels.insert(pixels.end(), c.begin(), c.end());
      }
      const NeuQuant quantiser = learnt(1, neurons, pixels);
      for (const Rgba& c : colours) {
        const Rgba mapped = quantiser.entry(quantiser.index_of(c)).value();
        for (size_t ch = 0; ch < 4; ++ch) {
          EXPECT_NEAR(mapped[ch], c[ch], 1) << neurons << " neurons, seed " << seed << ", channel " << ch;
        }
      }
    }
  }
}

}  // namespace
}  // namespace gifsmith::quant
