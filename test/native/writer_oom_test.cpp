// Allocation failures inside the writer. This file replaces the global
// operator new for the test program with one that can be told to fail; it is
// disarmed except around the call under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "gif/writer.hpp"
#include "lzw_test_support.hpp"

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

}  // namespace
}  // namespace gifsmith::gif
