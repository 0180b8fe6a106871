// Building blocks of the NeuQuant quantiser, kept apart so the tests can hold
// the fast kernels against their plain reference forms. Functions here report
// a failed allocation by throwing std::bad_alloc; NeuQuant::learn is the
// boundary that turns it into an Error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gifsmith::quant {

using Rgba = std::array<uint8_t, 4>;

namespace detail {

// Learning state of the network: per neuron four channel values, a bias and a
// frequency, stored as separate float planes (structure of arrays) so the
// contest can run over 4, 8 or 16 neurons per instruction. Each plane is
// padded to a multiple of 16 with neurons placed so far away that they never
// win.
class Network {
 public:
  enum Plane : size_t { Red, Green, Blue, Alpha, Bias, Freq, PlaneCount };

  // The starting network of `size` neurons (size >= 1): neuron i on the grey
  // diagonal at i * 256 / size, the first 16 with rising alpha 16 * i and the
  // rest opaque; every frequency 1 / size, every bias 0.
  explicit Network(uint32_t size);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  Network(Network&&) noexcept = default;
  Network& operator=(Network&&) noexcept = default;

  uint32_t size() const noexcept { return size_; }
  // Plane length: size() rounded up to a multiple of 16, a 64-byte line.
  size_t stride() const noexcept { return stride_; }
  // Every plane starts on a 64-byte boundary.
  float* plane(Plane p) noexcept { return base_ + p * stride_; }
  const float* plane(Plane p) const noexcept { return base_ + p * stride_; }

 private:
  uint32_t size_;
  size_t stride_;
  std::vector<float> planes_;
  float* base_;
};

using Sample = std::array<float, 4>;

// One contest for `sample` (red, green, blue, alpha): finds the neuron with
// the smallest distance (sum of absolute channel differences) and the one with
// the smallest distance minus bias, ages every frequency and bias, rewards the
// closest neuron and returns the biased winner. Ties go to the lowest index.
// contest_reference() is the plain loop; every other kernel must match it bit
// for bit.
uint32_t contest_reference(Network& net, const Sample& sample) noexcept;

using ContestKernel = uint32_t (*)(Network& net, const Sample& sample) noexcept;

// The contest kernels this build can run on this processor, fastest first;
// the reference is always last.
std::span<const ContestKernel> contest_kernels() noexcept;

// Moves neurons lo .. hi - 1 (lo < hi <= size) towards `sample`: every
// channel value v of neuron j becomes v - w[j - lo] * (v - sample value).
// Reads of `weights` may reach kPullPad entries before and after
// weights[0 .. hi - lo - 1], so the caller keeps them readable (and zero).
// pull_reference() is the plain loop; every other kernel matches it bit for
// bit.
constexpr size_t kPullPad = 16;
void pull_reference(Network& net, const Sample& sample, size_t lo, size_t hi,
                    const float* weights) noexcept;

using PullKernel = void (*)(Network& net, const Sample& sample, size_t lo, size_t hi,
                            const float* weights) noexcept;

// The pull kernels this build can run on this processor, fastest first; the
// reference is always last.
std::span<const PullKernel> pull_kernels() noexcept;

// Orders `entries` by ascending green exactly as a selection sort that swaps
// the first smallest remaining entry into place would, in O(n log n).
void sort_by_green(std::span<Rgba> entries);

// A green-sorted colour map with its 256-entry green index, ready for the
// nearest-entry search.
class SearchTable {
 public:
  // `entries` must be sorted by ascending green and not empty.
  explicit SearchTable(std::vector<Rgba> entries);

  const std::vector<Rgba>& entries() const noexcept { return entries_; }

  // Heap bytes held: the entries and their float planes.
  size_t footprint() const noexcept {
    return entries_.capacity() * sizeof(Rgba) + planes_.capacity() * sizeof(float);
  }

  // Where the search for a pixel of this green starts.
  uint32_t start(uint8_t green) const noexcept { return green_index_[green]; }

  // The entry with the smallest sum of squared differences over the four
  // channels, as the green-indexed walk finds it: from start(green) the walk
  // alternates one step up and one step down, a direction ends once its squared
  // green difference alone is not below the best distance, and of equal
  // distances the first met wins. nearest() is the fast form, nearest_walk()
  // the walk itself; they always agree.
  uint32_t nearest(Rgba pixel) const noexcept;
  uint32_t nearest_walk(Rgba pixel) const noexcept;

 private:
  std::vector<Rgba> entries_;
  std::array<uint32_t, 256> green_index_{};
  // The entries again as four float planes with sentinel entries around them,
  // so the fast search reads four entries at a time without bounds checks.
  std::vector<float> planes_;
  size_t plane_stride_ = 0;
};

}  // namespace detail
}  // namespace gifsmith::quant
