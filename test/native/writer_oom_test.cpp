// Allocation failures inside the writer. This file replaces the global
// operator new for the test program with one that can be told to fail; it is
// disarmed except around the call under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "gif/lzw_encoder.hpp"
#include "gif/optimizer.hpp"
#include "gif/writer.hpp"
#include "lzw_test_support.hpp"
#include "quant/conversion.hpp"

namespace {

// Allocations left before the next one fails; negative means never. Only
// one allocation fails per arming.
thread_local long allocations_until_failure = -1;
thread_local bool failure_injected = false;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure == 0) {
    allocations_until_failure = -1;
    failure_injected = true;
    throw std::bad_alloc();
  }
  if (allocations_until_failure > 0) --allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace gifsmith::gif {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::span<const uint8_t> span) { return {span.begin(), span.end()}; }

// Runs `call` with the n-th allocation failing, for n = 0, 1, ... until the
// call gets through without meeting the failure. Every failure must be
// reported as OutOfMemory and leave the stream as it was.
template <class Call>
void fail_each_allocation(const Writer& writer, Call call) {
  for (long n = 0;; ++n) {
    const Bytes before = bytes_of(writer.stream());
    failure_injected = false;
    allocations_until_failure = n;
    const WriteError error = call();
    allocations_until_failure = -1;
    if (!failure_injected) {
      EXPECT_EQ(error, WriteError::None);
      return;
    }
    ASSERT_EQ(error, WriteError::OutOfMemory) << "allocation " << n;
    ASSERT_EQ(bytes_of(writer.stream()), before) << "allocation " << n;
  }
}

TEST(WriterOutOfMemory, EveryFailureLeavesTheStreamAsItWas) {
  const Bytes palette(768, 9);
  // Noise grows the LZW scratch several times on the way.
  const Bytes first = test::noise(120000, 256, 3);
  const Bytes second = test::noise(50000, 16, 4);
  OutputImage a;
  a.width = 400;
  a.height = 300;
  a.indices = first;
  OutputImage b;
  b.width = 250;
  b.height = 200;
  b.indices = second;
  b.palette = std::span<const uint8_t>(palette);

  Writer reference;
  ASSERT_EQ(reference.start(400, 300, palette), WriteError::None);
  ASSERT_EQ(reference.write_image(a), WriteError::None);
  ASSERT_EQ(reference.write_loop_extension(3), WriteError::None);
  ASSERT_EQ(reference.write_image(b), WriteError::None);

  Writer writer;
  fail_each_allocation(writer, [&] { return writer.start(400, 300, palette); });
  fail_each_allocation(writer, [&] { return writer.write_image(a); });
  fail_each_allocation(writer, [&] { return writer.write_loop_extension(3); });
  fail_each_allocation(writer, [&] { return writer.write_image(b); });
  // The failures left no trace in the coder's tables either.
  EXPECT_EQ(bytes_of(writer.stream()), bytes_of(reference.stream()));

  fail_each_allocation(writer, [&] { return writer.snapshot() ? WriteError::None : WriteError::OutOfMemory; });
}

// The optimiser filling an empty global table: whichever allocation fails
// in a frame, the frame reports OutOfMemory, and adding it again gives the
// stream of a run that never failed (a failed write leaves no bytes lost).
TEST(OptimizerOutOfMemory, AFrameAddedAgainAfterAFailureGivesTheSameStream) {
  constexpr uint16_t w = 24, h = 16;
  Bytes first(4 * w * h), second;
  for (size_t i = 0; i < first.size() / 4; ++i) {
    const uint8_t c = static_cast<uint8_t>(i * 7 % 5 * 50);
    first[4 * i] = c, first[4 * i + 1] = 255 - c, first[4 * i + 2] = 9, first[4 * i + 3] = 255;
  }
  second = first;
  for (size_t i = 0; i < second.size() / 4; i += 3) second[4 * i + 2] = static_cast<uint8_t>(100 + i % 7);
  auto start = [] {
    Writer writer;
    EXPECT_EQ(writer.start(w, h, {}), WriteError::None);
    return bytes_of(writer.stream());
  };
  Bytes reference = start();
  {
    VectorOutput output(reference);
    Bytes memory(Optimizer::memory_bytes(w, h));
    Optimizer optimizer(w, h, w, h, {}, memory, true);
    ASSERT_EQ(optimizer.add(first, 5, false, output), OptimizeError::None);
    ASSERT_EQ(optimizer.add(second, 5, false, output), OptimizeError::None);
  }
  for (size_t frame = 0; frame < 2; ++frame) {
    for (long n = 0;; ++n) {
      Bytes out = start();
      out.shrink_to_fit();
      VectorOutput output(out);
      Bytes memory(Optimizer::memory_bytes(w, h));
      Optimizer optimizer(w, h, w, h, {}, memory, true);
      if (frame == 1) {
        ASSERT_EQ(optimizer.add(first, 5, false, output), OptimizeError::None);
      }
      out.shrink_to_fit();
      failure_injected = false;
      allocations_until_failure = n;
      const OptimizeError error = optimizer.add(frame == 0 ? first : second, 5, false, output);
      allocations_until_failure = -1;
      if (!failure_injected) break;
      ASSERT_EQ(error, OptimizeError::OutOfMemory) << "frame " << frame << ", allocation " << n;
      if (frame == 0) {
        ASSERT_EQ(optimizer.add(first, 5, false, output), OptimizeError::None) << "allocation " << n;
      }
      ASSERT_EQ(optimizer.add(second, 5, false, output), OptimizeError::None) << "frame " << frame << ", allocation " << n;
      ASSERT_EQ(out, reference) << "frame " << frame << ", allocation " << n;
    }
  }
}

// Runs `body` on a thread of its own, whose thread-local tables start empty.
template <class Body>
void on_new_thread(Body body) {
  std::thread(body).join();
}

// Runs `call(n)`, which fails the n-th allocation of the call under test
// (none for -1), on a new thread for n = 0, 1, ... until that call gets
// through: whichever allocation fails there, it is reported, and the call
// again on that thread gives what it gives on a thread that never failed.
// The tables a thread keeps between calls are made at its first one, so
// each of their allocations fails in turn.
template <class Call, class Same>
void fail_on_new_threads(Call call, Same same) {
  auto reference = decltype(call(-1)){};
  on_new_thread([&] { reference = call(-1); });
  for (long n = 0;; ++n) {
    bool injected = false;
    on_new_thread([&] {
      failure_injected = false;
      auto failed = call(n);
      injected = failure_injected;
      if (!injected) return;
      EXPECT_FALSE(same(failed, reference)) << "allocation " << n;
      EXPECT_TRUE(same(call(-1), reference)) << "allocation " << n;
    });
    if (!injected) return;
  }
}

TEST(LzwOutOfMemory, AThreadsFirstCodingFailingLeavesItsTablesWhole) {
  // Enough noise to fill the table, few enough indices for the hashed one.
  const Bytes indices = test::noise(20000, 256, 5);
  struct Coded {
    LzwError error = LzwError::None;
    Bytes bytes;
  };
  fail_on_new_threads(
      [&](long n) {
        LzwEncoder lzw;
        allocations_until_failure = n;
        const LzwError error = lzw.encode(indices, 8);
        allocations_until_failure = -1;
        return Coded{error, bytes_of(lzw.output())};
      },
      [](const Coded& a, const Coded& b) { return a.error == b.error && a.bytes == b.bytes; });
}

TEST(QuantiserOutOfMemory, AThreadsFirstMappingFailingLeavesItsTablesWhole) {
  // Opaque colours, more than 256 of them.
  Bytes rgba = test::noise(4 * 4096, 256, 6);
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  using Converted = std::optional<quant::IndexedImage>;
  fail_on_new_threads(
      [&](long n) -> Converted {
        allocations_until_failure = n;
        auto result = quant::to_indexed(rgba, quant::PixelLayout::Rgba, 10);
        allocations_until_failure = -1;
        if (!result) return std::nullopt;
        return std::move(result).value();
      },
      [](const Converted& a, const Converted& b) {
        if (!a || !b) return !a && !b;
        return a->indices == b->indices && a->palette == b->palette && a->transparent == b->transparent;
      });
}

}  // namespace
}  // namespace gifsmith::gif
