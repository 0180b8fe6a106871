#include "quant/neuquant.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <queue>

#include "core/cpu.hpp"
#include "core/simd.hpp"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(GIFSMITH_NO_SIMD)
#include <emmintrin.h>
#define GIFSMITH_QUANT_SSE2 1
#endif

// The fast and the reference kernels must round identically, so no multiply
// may be fused into a following add behind our back.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace gifsmith::quant {
namespace detail {
namespace {

// Learning schedule of the published algorithm.
constexpr size_t kCycles = 100;          // learning cycles over the samples
constexpr int kRadiusBiasShift = 6;      // radius kept with 6 fraction bits
constexpr int64_t kRadiusDecrease = 30;  // radius shrinks by 1/30 per cycle
constexpr int64_t kInitAlpha = 1024;     // learning rate 1.0 with 10 fraction bits
constexpr float kBeta = 1.0f / 1024.0f;  // frequency learning rate
constexpr float kGamma = 1024.0f;        // bias scale
constexpr float kBetaGamma = kBeta * kGamma;
// The contests rely on both being powers of two (see contest_avx512).
static_assert(kBeta == 1.0f / 1024.0f && kGamma == 1024.0f);
// Sampling strides in pixels: the first that does not divide the pixel count,
// so the walk through the image visits pixels all over it before repeating.
constexpr std::array<size_t, 4> kPrimes{499, 491, 487, 503};

// Padding neurons sit this far out on every channel: their distance dwarfs
// any real one, so they never win a contest.
constexpr float kFarAway = 1e30f;

// Sentinel entries around the search planes have this green, whose squared
// difference to any pixel green exceeds every real distance (at most
// 4 * 255^2), so a walk direction always ends on reaching one.
constexpr float kSentinelGreen = 1e4f;
constexpr size_t kSearchPad = 4;

// Learning mixes in float values that shrink geometrically (frequencies of
// neurons that never win, channels pulled towards 0); subnormal operands
// would slow every contest by orders of magnitude on x86. Flushing them to
// zero for the duration of the learning keeps the arithmetic fast and is
// identical for the fast and the reference kernels, which run under it alike.
class FlushSubnormals {
 public:
#if defined(GIFSMITH_QUANT_SSE2)
  FlushSubnormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~FlushSubnormals() { _mm_setcsr(saved_); }
#else
  FlushSubnormals() noexcept = default;
#endif
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

#if defined(GIFSMITH_QUANT_SSE2)
 private:
  unsigned saved_;
#endif
};

#if defined(GIFSMITH_QUANT_SSE2)
inline float horizontal_min(__m128 v) noexcept {
  v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(v);
}

inline __m128 squared_difference(const float* entries, __m128 pixel) noexcept {
  const __m128 d = _mm_sub_ps(_mm_loadu_ps(entries), pixel);
  return _mm_mul_ps(d, d);
}
#endif

// Learning steps over the pixels, one per sampled pixel: each moves the
// contest's winner and its neighbours in the network towards the sample.
void train(Network& net, int32_t sample_factor, std::span<const uint8_t> rgba) {
  const size_t pixels = rgba.size() / 4;
  const size_t samples = pixels / static_cast<size_t>(sample_factor);
  if (samples == 0) return;

  const int64_t alpha_decrease = 30 + (sample_factor - 1) / 3;
  const size_t cycle = std::max<size_t>(samples / kCycles, 1);
  size_t step = kPrimes.back();
  for (size_t prime : kPrimes) {
    if (pixels % prime != 0) {
      step = prime;
      break;
    }
  }

  int64_t alpha = kInitAlpha;
  int64_t radius = static_cast<int64_t>(net.size() >> 3) << kRadiusBiasShift;
  // Neighbourhood weights indexed by kPullPad + neuron offset + reach - 1:
  // the learning rate scaled by (rad^2 - d^2) / rad^2 for offsets d below
  // the radius, with kPullPad zeros on either side for the pull kernels. A
  // radius of 0 or 1 moves only the winner, at the full learning rate.
  std::vector<float> weights;
  size_t reach = 1;
  auto schedule = [&] {
    int64_t rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    const float rate = static_cast<float>(alpha) / static_cast<float>(kInitAlpha);
    reach = rad == 0 ? 1 : static_cast<size_t>(rad);
    weights.assign(2 * reach - 1 + 2 * kPullPad, 0.0f);
    float* centre = weights.data() + kPullPad + reach - 1;
    const float rad2 = static_cast<float>(rad * rad);
    for (size_t d = 0; d < reach; ++d) {
      const int64_t id = static_cast<int64_t>(d);
      const float w = rad == 0 ? rate : rate * (static_cast<float>(rad * rad - id * id) / rad2);
      centre[d] = w;
      centre[-static_cast<ptrdiff_t>(d)] = w;
    }
  };
  schedule();

  [[maybe_unused]] const FlushSubnormals flush;
  const ContestKernel contest = contest_kernels().front();
  const PullKernel pull = pull_kernels().front();
  const size_t size = net.size();
  // The walk jumps through the image, so every sample is a cache miss that
  // would stall its contest; it is fetched a few steps ahead.
  constexpr size_t kAhead = 4;
  size_t ahead = 0;
  for (size_t k = 0; k < kAhead; ++k) {
    ahead += step;
    if (ahead >= pixels) ahead %= pixels;
  }
  size_t pos = 0;
  for (size_t i = 1; i <= samples; ++i) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(rgba.data() + 4 * ahead);
#endif
    ahead += step;
    if (ahead >= pixels) ahead %= pixels;
    const uint8_t* p = rgba.data() + 4 * pos;
    const Sample sample{static_cast<float>(p[0]), static_cast<float>(p[1]),
                        static_cast<float>(p[2]), static_cast<float>(p[3])};
    const size_t winner = contest(net, sample);

    // Neurons winner - reach + 1 .. winner + reach - 1 that exist.
    const size_t lo = winner + 1 > reach ? winner + 1 - reach : 0;
    const size_t hi = std::min(winner + reach, size);
    pull(net, sample, lo, hi, weights.data() + kPullPad + (lo + reach - 1 - winner));

    pos += step;
    if (pos >= pixels) pos %= pixels;

    if (i % cycle == 0) {
      alpha -= alpha / alpha_decrease;
      radius -= radius / kRadiusDecrease;
      schedule();
    }
  }
}

uint8_t to_channel(float value) noexcept {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

Network::Network(uint32_t size) : size_(size) {
  constexpr size_t kLanes = 16;
  if (size == 0 || uint64_t{size} + kLanes > std::numeric_limits<size_t>::max()) {
    throw std::bad_alloc();
  }
  stride_ = (static_cast<size_t>(size) + kLanes - 1) / kLanes * kLanes;
  if (stride_ > (planes_.max_size() - 15) / PlaneCount) throw std::bad_alloc();
  // 15 floats of slack let the planes start on a 64-byte boundary.
  planes_.assign(stride_ * PlaneCount + 15, 0.0f);
  const auto address = reinterpret_cast<uintptr_t>(planes_.data());
  base_ = planes_.data() + ((64 - address % 64) % 64) / sizeof(float);

  float* r = plane(Red);
  float* g = plane(Green);
  float* b = plane(Blue);
  float* a = plane(Alpha);
  float* freq = plane(Freq);
  const double n = static_cast<double>(size);
  for (size_t i = 0; i < size; ++i) {
    const float grey = static_cast<float>(static_cast<double>(i) * 256.0 / n);
    r[i] = g[i] = b[i] = grey;
    a[i] = i < 16 ? static_cast<float>(16 * i) : 255.0f;
    freq[i] = static_cast<float>(1.0 / n);
  }
  for (size_t i = size; i < stride_; ++i) r[i] = g[i] = b[i] = a[i] = kFarAway;
}

uint32_t contest_reference(Network& net, const Sample& sample) noexcept {
  const float* r = net.plane(Network::Red);
  const float* g = net.plane(Network::Green);
  const float* b = net.plane(Network::Blue);
  const float* a = net.plane(Network::Alpha);
  float* bias = net.plane(Network::Bias);
  float* freq = net.plane(Network::Freq);

  float best = std::numeric_limits<float>::max();
  float best_biased = best;
  uint32_t best_pos = 0;
  uint32_t best_biased_pos = 0;
  for (uint32_t i = 0; i < net.size(); ++i) {
    const float dist = ((std::fabs(r[i] - sample[0]) + std::fabs(g[i] - sample[1])) +
                        std::fabs(b[i] - sample[2])) +
                       std::fabs(a[i] - sample[3]);
    if (dist < best) {
      best = dist;
      best_pos = i;
    }
    const float biased = dist - bias[i];
    if (biased < best_biased) {
      best_biased = biased;
      best_biased_pos = i;
    }
    const float beta_freq = freq[i] * kBeta;
    freq[i] -= beta_freq;
    bias[i] += beta_freq * kGamma;
  }
  freq[best_pos] += kBeta;
  bias[best_pos] -= kBetaGamma;
  return best_biased_pos;
}

void pull_reference(Network& net, const Sample& sample, size_t lo, size_t hi,
                    const float* weights) noexcept {
  // One plane at a time keeps each loop a plain elementwise update.
  for (size_t c = 0; c < 4; ++c) {
    float* v = net.plane(static_cast<Network::Plane>(c)) + lo;
    const float target = sample[c];
    for (size_t j = 0; j < hi - lo; ++j) v[j] -= weights[j] * (v[j] - target);
  }
}

namespace {

// The fast contests make one pass over the neurons, several at a time. Each
// lane keeps the position of its first smallest distance and of its first
// smallest biased distance (a later neuron takes over only when strictly
// nearer); at the end the smallest value wins and, among lanes holding it,
// the lowest position, which is the neuron the sequential loop keeps. Every
// float operation is the reference's, in the same order, so the results are
// bit-identical.
#if defined(GIFSMITH_QUANT_SSE2)
// The first position among four lanes holding the smallest of `best`.
inline uint32_t first_minimum(__m128 best, __m128i at) noexcept {
  const __m128 least = _mm_set1_ps(horizontal_min(best));
  alignas(16) int32_t pos[4];
  alignas(16) int32_t equal[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(pos), at);
  _mm_store_si128(reinterpret_cast<__m128i*>(equal), _mm_castps_si128(_mm_cmpeq_ps(best, least)));
  uint32_t first = std::numeric_limits<uint32_t>::max();
  for (size_t k = 0; k < 4; ++k) {
    if (equal[k] != 0) first = std::min(first, static_cast<uint32_t>(pos[k]));
  }
  return first;
}

inline __m128i select_si128(__m128 mask, __m128i if_set, __m128i otherwise) noexcept {
  const __m128i m = _mm_castps_si128(mask);
  return _mm_or_si128(_mm_and_si128(m, if_set), _mm_andnot_si128(m, otherwise));
}

uint32_t contest_sse2(Network& net, const Sample& sample) noexcept {
  const float* r = net.plane(Network::Red);
  const float* g = net.plane(Network::Green);
  const float* b = net.plane(Network::Blue);
  const float* a = net.plane(Network::Alpha);
  float* bias = net.plane(Network::Bias);
  float* freq = net.plane(Network::Freq);

  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 sr = _mm_set1_ps(sample[0]);
  const __m128 sg = _mm_set1_ps(sample[1]);
  const __m128 sb = _mm_set1_ps(sample[2]);
  const __m128 sa = _mm_set1_ps(sample[3]);
  const __m128 beta = _mm_set1_ps(kBeta);
  const __m128 gamma = _mm_set1_ps(kGamma);
  __m128 best = _mm_set1_ps(std::numeric_limits<float>::max());
  __m128 best_biased = best;
  __m128i best_at = _mm_setzero_si128();
  __m128i best_biased_at = best_at;
  __m128i at = _mm_set_epi32(3, 2, 1, 0);
  const __m128i four = _mm_set1_epi32(4);

  const size_t stride = net.stride();
  for (size_t j = 0; j < stride; j += 4) {
    const __m128 dr = _mm_and_ps(_mm_sub_ps(_mm_load_ps(r + j), sr), abs_mask);
    const __m128 dg = _mm_and_ps(_mm_sub_ps(_mm_load_ps(g + j), sg), abs_mask);
    const __m128 db = _mm_and_ps(_mm_sub_ps(_mm_load_ps(b + j), sb), abs_mask);
    const __m128 da = _mm_and_ps(_mm_sub_ps(_mm_load_ps(a + j), sa), abs_mask);
    const __m128 dist = _mm_add_ps(_mm_add_ps(_mm_add_ps(dr, dg), db), da);
    const __m128 old_bias = _mm_load_ps(bias + j);
    const __m128 biased = _mm_sub_ps(dist, old_bias);
    best_at = select_si128(_mm_cmplt_ps(dist, best), at, best_at);
    best_biased_at = select_si128(_mm_cmplt_ps(biased, best_biased), at, best_biased_at);
    best = _mm_min_ps(dist, best);
    best_biased = _mm_min_ps(biased, best_biased);
    at = _mm_add_epi32(at, four);

    const __m128 f = _mm_load_ps(freq + j);
    const __m128 beta_freq = _mm_mul_ps(f, beta);
    _mm_store_ps(freq + j, _mm_sub_ps(f, beta_freq));
    _mm_store_ps(bias + j, _mm_add_ps(old_bias, _mm_mul_ps(beta_freq, gamma)));
  }

  const uint32_t best_pos = first_minimum(best, best_at);
  const uint32_t best_biased_pos = first_minimum(best_biased, best_biased_at);
  freq[best_pos] += kBeta;
  bias[best_pos] -= kBetaGamma;
  return best_biased_pos;
}
#endif

#if defined(GIFSMITH_X86_SIMD)
#define GIFSMITH_AVX2_FN __attribute__((target("avx2")))

GIFSMITH_AVX2_FN inline uint32_t first_minimum_avx2(__m256 best, __m256i at) noexcept {
  const __m128 lo = _mm_min_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
  const __m256 least = _mm256_set1_ps(horizontal_min(lo));
  const __m256i equal = _mm256_castps_si256(_mm256_cmp_ps(best, least, _CMP_EQ_OQ));
  // Lanes not at the minimum become all ones and lose an unsigned minimum.
  const __m256i pos = _mm256_or_si256(at, _mm256_xor_si256(equal, _mm256_set1_epi32(-1)));
  __m128i p = _mm_min_epu32(_mm256_castsi256_si128(pos), _mm256_extracti128_si256(pos, 1));
  p = _mm_min_epu32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(1, 0, 3, 2)));
  p = _mm_min_epu32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(p));
}

GIFSMITH_AVX2_FN uint32_t contest_avx2(Network& net, const Sample& sample) noexcept {
  const float* r = net.plane(Network::Red);
  const float* g = net.plane(Network::Green);
  const float* b = net.plane(Network::Blue);
  const float* a = net.plane(Network::Alpha);
  float* bias = net.plane(Network::Bias);
  float* freq = net.plane(Network::Freq);

  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 sr = _mm256_set1_ps(sample[0]);
  const __m256 sg = _mm256_set1_ps(sample[1]);
  const __m256 sb = _mm256_set1_ps(sample[2]);
  const __m256 sa = _mm256_set1_ps(sample[3]);
  const __m256 beta = _mm256_set1_ps(kBeta);
  const __m256 gamma = _mm256_set1_ps(kGamma);
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 best_biased = best;
  __m256i best_at = _mm256_setzero_si256();
  __m256i best_biased_at = best_at;
  __m256i at = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);

  const size_t stride = net.stride();
  for (size_t j = 0; j < stride; j += 8) {
    const __m256 dr = _mm256_and_ps(_mm256_sub_ps(_mm256_load_ps(r + j), sr), abs_mask);
    const __m256 dg = _mm256_and_ps(_mm256_sub_ps(_mm256_load_ps(g + j), sg), abs_mask);
    const __m256 db = _mm256_and_ps(_mm256_sub_ps(_mm256_load_ps(b + j), sb), abs_mask);
    const __m256 da = _mm256_and_ps(_mm256_sub_ps(_mm256_load_ps(a + j), sa), abs_mask);
    const __m256 dist = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(dr, dg), db), da);
    const __m256 old_bias = _mm256_load_ps(bias + j);
    const __m256 biased = _mm256_sub_ps(dist, old_bias);
    const __m256 nearer = _mm256_cmp_ps(dist, best, _CMP_LT_OQ);
    const __m256 nearer_biased = _mm256_cmp_ps(biased, best_biased, _CMP_LT_OQ);
    best = _mm256_min_ps(dist, best);
    best_biased = _mm256_min_ps(biased, best_biased);
    best_at = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(best_at), _mm256_castsi256_ps(at), nearer));
    best_biased_at = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(best_biased_at), _mm256_castsi256_ps(at), nearer_biased));
    at = _mm256_add_epi32(at, eight);

    const __m256 f = _mm256_load_ps(freq + j);
    const __m256 beta_freq = _mm256_mul_ps(f, beta);
    _mm256_store_ps(freq + j, _mm256_sub_ps(f, beta_freq));
    _mm256_store_ps(bias + j, _mm256_add_ps(old_bias, _mm256_mul_ps(beta_freq, gamma)));
  }

  const uint32_t best_pos = first_minimum_avx2(best, best_at);
  const uint32_t best_biased_pos = first_minimum_avx2(best_biased, best_biased_at);
  freq[best_pos] += kBeta;
  bias[best_pos] -= kBetaGamma;
  return best_biased_pos;
}

// Eight neurons per step over the aligned blocks that hold lo .. hi - 1;
// lanes outside that range keep their values as they are.
GIFSMITH_AVX2_FN void pull_avx2(Network& net, const Sample& sample, size_t lo, size_t hi,
                                const float* weights) noexcept {
  std::array<float*, 4> planes{net.plane(Network::Red), net.plane(Network::Green),
                               net.plane(Network::Blue), net.plane(Network::Alpha)};
  __m256 targets[4];
  for (size_t c = 0; c < 4; ++c) targets[c] = _mm256_set1_ps(sample[c]);
  // Lane positions relative to lo; a lane is inside while 0 <= offset < hi - lo.
  const size_t first = lo & ~size_t{7};
  const __m256i count = _mm256_set1_epi32(static_cast<int32_t>(hi - lo));
  __m256i offset = _mm256_sub_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                    _mm256_set1_epi32(static_cast<int32_t>(lo - first)));
  const __m256i eight = _mm256_set1_epi32(8);
  const __m256i minus_one = _mm256_set1_epi32(-1);
  for (size_t j = first; j < hi; j += 8) {
    const __m256 inside = _mm256_castsi256_ps(
        _mm256_and_si256(_mm256_cmpgt_epi32(offset, minus_one), _mm256_cmpgt_epi32(count, offset)));
    const __m256 w = _mm256_loadu_ps(weights + (static_cast<ptrdiff_t>(j) - static_cast<ptrdiff_t>(lo)));
    for (size_t c = 0; c < 4; ++c) {
      const __m256 v = _mm256_load_ps(planes[c] + j);
      const __m256 moved = _mm256_sub_ps(v, _mm256_mul_ps(w, _mm256_sub_ps(v, targets[c])));
      _mm256_store_ps(planes[c] + j, _mm256_blendv_ps(v, moved, inside));
    }
    offset = _mm256_add_epi32(offset, eight);
  }
}
#endif

#if defined(GIFSMITH_X86_SIMD)
// At this width the processor has its own fused multiply-add, so contraction
// is switched off for these functions explicitly.
#if defined(__clang__)
#define GIFSMITH_AVX512_FN __attribute__((target("avx512f")))
#else
#define GIFSMITH_AVX512_FN __attribute__((target("avx512f"), optimize("fp-contract=off")))
#endif

GIFSMITH_AVX512_FN inline uint32_t first_minimum_avx512(__m512 best, __m512i at) noexcept {
  __m512 m = _mm512_min_ps(best, _mm512_shuffle_f32x4(best, best, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm512_min_ps(m, _mm512_shuffle_f32x4(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
  m = _mm512_min_ps(m, _mm512_permute_ps(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm512_min_ps(m, _mm512_permute_ps(m, _MM_SHUFFLE(2, 3, 0, 1)));
  const __mmask16 equal = _mm512_cmp_ps_mask(best, m, _CMP_EQ_OQ);
  // Usually one lane holds the minimum.
  if ((equal & (equal - 1)) == 0) {
    return static_cast<uint32_t>(
        _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_maskz_compress_epi32(equal, at))));
  }
  return _mm512_mask_reduce_min_epu32(equal, at);
}

GIFSMITH_AVX512_FN uint32_t contest_avx512(Network& net, const Sample& sample) noexcept {
  const float* r = net.plane(Network::Red);
  const float* g = net.plane(Network::Green);
  const float* b = net.plane(Network::Blue);
  const float* a = net.plane(Network::Alpha);
  float* bias = net.plane(Network::Bias);
  float* freq = net.plane(Network::Freq);

  const __m512 sr = _mm512_set1_ps(sample[0]);
  const __m512 sg = _mm512_set1_ps(sample[1]);
  const __m512 sb = _mm512_set1_ps(sample[2]);
  const __m512 sa = _mm512_set1_ps(sample[3]);
  const __m512 beta = _mm512_set1_ps(kBeta);
  const __m512 gamma = _mm512_set1_ps(kGamma);
  __m512 best = _mm512_set1_ps(std::numeric_limits<float>::max());
  __m512 best_biased = best;
  __m512i best_at = _mm512_setzero_si512();
  __m512i best_biased_at = best_at;
  __m512i at = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i sixteen = _mm512_set1_epi32(16);

  const size_t stride = net.stride();
  for (size_t j = 0; j < stride; j += 16) {
    const __m512 dr = _mm512_abs_ps(_mm512_sub_ps(_mm512_load_ps(r + j), sr));
    const __m512 dg = _mm512_abs_ps(_mm512_sub_ps(_mm512_load_ps(g + j), sg));
    const __m512 db = _mm512_abs_ps(_mm512_sub_ps(_mm512_load_ps(b + j), sb));
    const __m512 da = _mm512_abs_ps(_mm512_sub_ps(_mm512_load_ps(a + j), sa));
    const __m512 dist = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(dr, dg), db), da);
    const __m512 old_bias = _mm512_load_ps(bias + j);
    const __m512 biased = _mm512_sub_ps(dist, old_bias);
    const __mmask16 nearer = _mm512_cmp_ps_mask(dist, best, _CMP_LT_OQ);
    const __mmask16 nearer_biased = _mm512_cmp_ps_mask(biased, best_biased, _CMP_LT_OQ);
    best = _mm512_min_ps(dist, best);
    best_biased = _mm512_min_ps(biased, best_biased);
    best_at = _mm512_mask_mov_epi32(best_at, nearer, at);
    best_biased_at = _mm512_mask_mov_epi32(best_biased_at, nearer_biased, at);
    at = _mm512_add_epi32(at, sixteen);

    const __m512 f = _mm512_load_ps(freq + j);
    const __m512 beta_freq = _mm512_mul_ps(f, beta);
    _mm512_store_ps(freq + j, _mm512_sub_ps(f, beta_freq));
    // beta and gamma are powers of two, so beta_freq * gamma is exact (it is
    // the frequency, or 0 where beta_freq flushed to 0), and fusing it into
    // the add rounds once, as the add alone does.
    _mm512_store_ps(bias + j, _mm512_fmadd_ps(beta_freq, gamma, old_bias));
  }

  const uint32_t best_pos = first_minimum_avx512(best, best_at);
  const uint32_t best_biased_pos = first_minimum_avx512(best_biased, best_biased_at);
  // The reward as a whole-line update, so the next contest's loads of the
  // line are served from this store.
  const size_t line = best_pos & ~uint32_t{15};
  const __mmask16 winner = static_cast<__mmask16>(1u << (best_pos & 15));
  const __m512 f = _mm512_load_ps(freq + line);
  _mm512_store_ps(freq + line, _mm512_mask_add_ps(f, winner, f, _mm512_set1_ps(kBeta)));
  const __m512 old_bias = _mm512_load_ps(bias + line);
  _mm512_store_ps(bias + line, _mm512_mask_sub_ps(old_bias, winner, old_bias, _mm512_set1_ps(kBetaGamma)));
  return best_biased_pos;
}

// Sixteen neurons per step over the aligned blocks that hold lo .. hi - 1;
// lanes outside that range keep their values as they are.
GIFSMITH_AVX512_FN void pull_avx512(Network& net, const Sample& sample, size_t lo, size_t hi,
                                    const float* weights) noexcept {
  std::array<float*, 4> planes{net.plane(Network::Red), net.plane(Network::Green),
                               net.plane(Network::Blue), net.plane(Network::Alpha)};
  __m512 targets[4];
  for (size_t c = 0; c < 4; ++c) targets[c] = _mm512_set1_ps(sample[c]);
  const size_t first = lo & ~size_t{15};
  for (size_t j = first; j < hi; j += 16) {
    __mmask16 inside = 0xFFFF;
    if (j < lo) inside &= static_cast<__mmask16>(0xFFFFu << (lo - j));
    if (hi - j < 16) inside &= static_cast<__mmask16>(0xFFFFu >> (16 - (hi - j)));
    const __m512 w = _mm512_loadu_ps(weights + (static_cast<ptrdiff_t>(j) - static_cast<ptrdiff_t>(lo)));
    for (size_t c = 0; c < 4; ++c) {
      const __m512 v = _mm512_load_ps(planes[c] + j);
      const __m512 moved = _mm512_mask_sub_ps(v, inside, v, _mm512_mul_ps(w, _mm512_sub_ps(v, targets[c])));
      _mm512_store_ps(planes[c] + j, moved);
    }
  }
}
#endif

// A list of kernels found at run time, fastest first.
template <typename Kernel>
struct Kernels {
  std::array<Kernel, 4> list{};
  size_t count = 0;
  void add(Kernel kernel) noexcept { list[count++] = kernel; }
  std::span<const Kernel> span() const noexcept { return {list.data(), count}; }
};

}  // namespace

std::span<const ContestKernel> contest_kernels() noexcept {
  static const Kernels<ContestKernel> kernels = [] {
    Kernels<ContestKernel> found;
#if defined(GIFSMITH_X86_SIMD)
    if (cpu::avx512f()) found.add(contest_avx512);
    if (cpu::avx2()) found.add(contest_avx2);
#endif
#if defined(GIFSMITH_QUANT_SSE2)
    found.add(contest_sse2);
#endif
    found.add(contest_reference);
    return found;
  }();
  return kernels.span();
}

std::span<const PullKernel> pull_kernels() noexcept {
  static const Kernels<PullKernel> kernels = [] {
    Kernels<PullKernel> found;
#if defined(GIFSMITH_X86_SIMD)
    if (cpu::avx512f()) found.add(pull_avx512);
    if (cpu::avx2()) found.add(pull_avx2);
#endif
    found.add(pull_reference);
    return found;
  }();
  return kernels.span();
}

void sort_by_green(std::span<Rgba> entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  // The positions still unsorted that hold each green value, smallest on top.
  // A selection sort step takes the first position of the smallest green
  // present and swaps it with the first unsorted position, whose own green
  // then lives at the vacated position.
  using Positions = std::priority_queue<size_t, std::vector<size_t>, std::greater<>>;
  std::array<Positions, 256> holding;
  for (size_t p = 0; p < n; ++p) holding[entries[p][1]].push(p);

  size_t green = 0;
  for (size_t i = 0; i < n; ++i) {
    while (holding[green].empty()) ++green;
    const size_t smallest = holding[green].top();
    holding[green].pop();
    if (smallest != i) {
      // i is the first unsorted position, so it tops its own green's heap.
      Positions& moved = holding[entries[i][1]];
      moved.pop();
      moved.push(smallest);
      std::swap(entries[i], entries[smallest]);
    }
  }
}

SearchTable::SearchTable(std::vector<Rgba> entries) : entries_(std::move(entries)) {
  const size_t n = entries_.size();
  if (n == 0) return;

  // Each green value present starts the walk in the middle of its run of
  // entries; a green value between two present ones starts at the first entry
  // above it, one above all of them at the last entry.
  size_t previous = 0;
  size_t run_start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t green = entries_[i][1];
    if (green != previous) {
      green_index_[previous] = static_cast<uint32_t>((run_start + i) >> 1);
      for (size_t j = previous + 1; j < green; ++j) green_index_[j] = static_cast<uint32_t>(i);
      previous = green;
      run_start = i;
    }
  }
  green_index_[previous] = static_cast<uint32_t>((run_start + n - 1) >> 1);
  for (size_t j = previous + 1; j < 256; ++j) green_index_[j] = static_cast<uint32_t>(n - 1);

  if (n > std::numeric_limits<size_t>::max() - 2 * kSearchPad) throw std::bad_alloc();
  plane_stride_ = n + 2 * kSearchPad;
  if (plane_stride_ > planes_.max_size() / 4) throw std::bad_alloc();
  planes_.assign(4 * plane_stride_, 0.0f);
  for (size_t c = 0; c < 4; ++c) {
    float* plane = planes_.data() + c * plane_stride_;
    if (c == 1) std::fill(plane, plane + plane_stride_, kSentinelGreen);
    for (size_t i = 0; i < n; ++i) plane[kSearchPad + i] = entries_[i][c];
  }
}

uint32_t SearchTable::nearest_walk(Rgba pixel) const noexcept {
  const size_t n = entries_.size();
  if (n == 0) return 0;
  auto distance_beyond_green = [&](const Rgba& e) {
    const int dr = e[0] - pixel[0];
    const int db = e[2] - pixel[2];
    const int da = e[3] - pixel[3];
    return static_cast<uint32_t>(dr * dr + db * db + da * da);
  };

  const size_t start = green_index_[pixel[1]];
  uint32_t best_dist = std::numeric_limits<uint32_t>::max();
  size_t best = start;
  size_t up = start;    // next entry upwards
  size_t down = start;  // one above the next entry downwards
  bool up_open = true;
  bool down_open = down > 0;
  while (up_open || down_open) {
    if (up_open) {
      const Rgba& e = entries_[up];
      const int dg = e[1] - pixel[1];
      const uint32_t green_dist = static_cast<uint32_t>(dg * dg);
      if (green_dist >= best_dist) {
        up_open = false;
      } else {
        const uint32_t dist = green_dist + distance_beyond_green(e);
        if (dist < best_dist) {
          best_dist = dist;
          best = up;
        }
        up_open = ++up < n;
      }
    }
    if (down_open) {
      const Rgba& e = entries_[down - 1];
      const int dg = e[1] - pixel[1];
      const uint32_t green_dist = static_cast<uint32_t>(dg * dg);
      if (green_dist >= best_dist) {
        down_open = false;
      } else {
        const uint32_t dist = green_dist + distance_beyond_green(e);
        if (dist < best_dist) {
          best_dist = dist;
          best = down - 1;
        }
        down_open = --down > 0;
      }
    }
  }
  return static_cast<uint32_t>(best);
}

#if defined(GIFSMITH_QUANT_SSE2)
// The walk four entries per direction at a time. Entry values are integers
// and every distance is below 2^24, so float arithmetic is exact and the
// distances equal the walk's. The walk's answer is the entry of smallest
// distance that comes first in walk order (entry start + t is the 2t-th
// visited, start - 1 - t the (2t + 1)-th); a direction may end only once its
// farthest entry's squared green difference is not below the best distance,
// and every entry past that point is no nearer and comes later. Each lane
// keeps its first smallest distance; the lanes are compared by distance and
// walk order at the end.
uint32_t SearchTable::nearest(Rgba pixel) const noexcept {
  const size_t n = entries_.size();
  if (n == 0 || n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 2 * kSearchPad) {
    return nearest_walk(pixel);
  }
  const float* r = planes_.data() + kSearchPad;
  const float* g = r + plane_stride_;
  const float* b = g + plane_stride_;
  const float* a = b + plane_stride_;
  const __m128 pr = _mm_set1_ps(pixel[0]);
  const __m128 pg = _mm_set1_ps(pixel[1]);
  const __m128 pb = _mm_set1_ps(pixel[2]);
  const __m128 pa = _mm_set1_ps(pixel[3]);
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0);

  const ptrdiff_t start = green_index_[pixel[1]];
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 best_up = inf;
  __m128 best_down = inf;
  __m128i pos_up = _mm_setzero_si128();
  __m128i pos_down = _mm_setzero_si128();
  ptrdiff_t up = start;        // first entry of the next upward block
  ptrdiff_t down = start - 4;  // first entry of the next downward block
  bool up_open = true;
  bool down_open = start > 0;

  auto block = [&](ptrdiff_t first, __m128& best, __m128i& pos) {
    const __m128 dg2 = squared_difference(g + first, pg);
    const __m128 dist = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(dg2, squared_difference(r + first, pr)), squared_difference(b + first, pb)),
        squared_difference(a + first, pa));
    const __m128i nearer = _mm_castps_si128(_mm_cmplt_ps(dist, best));
    const __m128i here = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(first)), lanes);
    pos = _mm_or_si128(_mm_and_si128(nearer, here), _mm_andnot_si128(nearer, pos));
    best = _mm_min_ps(dist, best);
    return dg2;
  };

  while (up_open || down_open) {
    float up_green = 0.0f;
    float down_green = 0.0f;
    if (up_open) {
      const __m128 dg2 = block(up, best_up, pos_up);
      up_green = _mm_cvtss_f32(_mm_shuffle_ps(dg2, dg2, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    if (down_open) down_green = _mm_cvtss_f32(block(down, best_down, pos_down));
    const float best = horizontal_min(_mm_min_ps(best_up, best_down));
    if (up_open) {
      up_open = up_green < best;
      up += 4;
    }
    if (down_open) {
      down_open = down_green < best;
      down -= 4;
    }
  }

  alignas(16) float dists[8];
  alignas(16) int32_t positions[8];
  _mm_store_ps(dists, best_up);
  _mm_store_ps(dists + 4, best_down);
  _mm_store_si128(reinterpret_cast<__m128i*>(positions), pos_up);
  _mm_store_si128(reinterpret_cast<__m128i*>(positions + 4), pos_down);
  auto walk_order = [start](ptrdiff_t pos) {
    return pos >= start ? 2 * (pos - start) : 2 * (start - 1 - pos) + 1;
  };
  size_t winner = 0;
  for (size_t k = 1; k < 8; ++k) {
    if (dists[k] < dists[winner] ||
        (dists[k] == dists[winner] && walk_order(positions[k]) < walk_order(positions[winner]))) {
      winner = k;
    }
  }
  return static_cast<uint32_t>(positions[winner]);
}
#else
uint32_t SearchTable::nearest(Rgba pixel) const noexcept { return nearest_walk(pixel); }
#endif

}  // namespace detail

Status NeuQuant::check_arguments(int32_t sample_factor, uint32_t colour_count) noexcept {
  if (sample_factor < 1) return invalid_arg("sampleFactor must be at least 1");
  if (colour_count == 0) return invalid_arg("colorCount must be at least 1");
  return {};
}

Result<NeuQuant> NeuQuant::learn(int32_t sample_factor, uint32_t colour_count,
                                 std::span<const uint8_t> rgba) noexcept {
  try {
    if (auto checked = check_arguments(sample_factor, colour_count); !checked) {
      return std::move(checked).error();
    }
    // Beyond this the state runs to gigabytes: refused before anything is
    // allocated, so the outcome does not hang on whether the system
    // overcommits memory (where a huge allocation succeeds and touching it
    // gets the process killed).
    constexpr uint32_t kMaxColours = uint32_t{1} << 24;
    if (colour_count > kMaxColours) return generic_failure("out of memory");
    std::vector<Rgba> map;
    {
      detail::Network net(colour_count);
      detail::train(net, sample_factor, rgba);
      map.resize(colour_count);
      for (size_t i = 0; i < colour_count; ++i) {
        for (size_t c = 0; c < 4; ++c) {
          map[i][c] = detail::to_channel(net.plane(static_cast<detail::Network::Plane>(c))[i]);
        }
      }
    }
    detail::sort_by_green(map);
    return NeuQuant(detail::SearchTable(std::move(map)));
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory");
  }
}

// The state of a trained quantiser holds more than 4 bytes per entry, so
// these sizes cannot overflow.
std::vector<uint8_t> NeuQuant::colour_map_rgb() const {
  std::vector<uint8_t> out;
  out.reserve(3 * table_.entries().size());
  for (const Rgba& e : table_.entries()) out.insert(out.end(), e.begin(), e.begin() + 3);
  return out;
}

std::vector<uint8_t> NeuQuant::colour_map_rgba() const {
  std::vector<uint8_t> out;
  out.reserve(4 * table_.entries().size());
  for (const Rgba& e : table_.entries()) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::optional<Rgba> NeuQuant::entry(uint32_t index) const noexcept {
  if (index >= table_.entries().size()) return std::nullopt;
  return table_.entries()[index];
}

}  // namespace gifsmith::quant
