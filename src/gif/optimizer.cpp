#include "gif/optimizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/cpu.hpp"
#include "core/simd.hpp"
#include "gif/lzw_decoder.hpp"
#include "gif/image_data.hpp"
#include "gif/lzw_encoder.hpp"
#include "gif/optimizer_detail.hpp"
#include "gif/writer.hpp"

namespace gifsmith::gif {

using namespace detail;

namespace {

constexpr size_t kPaletteBytes = 768;
constexpr uint8_t kKeep = 1;
constexpr uint8_t kClear = 2;

inline uint32_t target_key(const uint8_t* target, size_t i) noexcept { return key_of(load(target + 4 * i)); }

// `n` pixels (RGBA bytes) in the compared form; a loop the compiler
// vectorises.
inline void keys_of(const uint8_t* __restrict pixels, uint32_t* __restrict keys, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) keys[i] = key_of(load(pixels + 4 * i));
}

// The per-pixel working memory of add(), cut from one block (so that one
// frame's memory is one allocation): `keys`, `slot`, `a`, `b`, `indices`
// and `tried`, each on a 64-byte boundary; all null when it cannot grow.
struct WorkRuns {
  uint32_t* keys = nullptr;
  int16_t *slot = nullptr, *a = nullptr, *b = nullptr;
  uint8_t *indices = nullptr, *tried = nullptr;
};
WorkRuns hold(OptimizerScratch& work, size_t n) noexcept {
  const size_t room = (n + 63) & ~size_t{63};
  if (work.pixels < room) {
    work.block.reset();
    work.pixels = 0;
    work.block.reset(new (std::nothrow) uint8_t[12 * room + 64]);
    if (!work.block) return {};
    work.pixels = room;
  }
  const size_t held = work.pixels;
  uint8_t* at = work.block.get();
  at += (64 - reinterpret_cast<uintptr_t>(at) % 64) % 64;
  WorkRuns runs;
  runs.keys = reinterpret_cast<uint32_t*>(at);
  runs.slot = reinterpret_cast<int16_t*>(at + 4 * held);
  runs.a = reinterpret_cast<int16_t*>(at + 6 * held);
  runs.b = reinterpret_cast<int16_t*>(at + 8 * held);
  runs.indices = at + 10 * held;
  runs.tried = at + 11 * held;
  return runs;
}

// A run of that memory, read and written as add() did its vectors.
template <class T>
struct WorkRun {
  T* run;
  T* data() const noexcept { return run; }
  T* begin() const noexcept { return run; }
  T& operator[](size_t i) const noexcept { return run[i]; }
};

// The slots of the pixels of a rectangle's rows: -1 for a pixel left as it
// is (its key equal to the canvas after disposal), else its colour's
// position in `colours`, added in the order met. The four colours met last
// are remembered (a colour already in the set gives the same position
// whenever it is looked up), so that runs of them, and of pixels left as
// they are, go eight at a time.
struct Painter {
  static constexpr int kRemembered = 4;
  explicit Painter(ColourSet& set) noexcept : colours(set) {}
  ColourSet& colours;
  uint32_t key[kRemembered] = {1, 1, 1, 1};  // 1 is no key: keys are 0 or opaque
  int16_t slot[kRemembered] = {-1, -1, -1, -1};
  bool full = false;  // a colour found no room
  // With a hint: each index's slot as last found (-1 before), taken when
  // the slot's colour is the pixel's.
  int16_t slot_of_index[256];
};

// One pixel's slot (`base` the key after disposal); false once the colour
// set is full.
inline bool paint_one(Painter& p, uint32_t t, uint32_t base, int16_t& slot, size_t& left) noexcept {
  if (t == base) {
    slot = -1;
    ++left;
    return true;
  }
  for (int c = 0; c < Painter::kRemembered; ++c) {
    if (t == p.key[c]) {
      slot = p.slot[c];
      return true;
    }
  }
  const int s = p.colours.add(t);
  if (s < 0) {
    p.full = true;
    return false;
  }
  slot = static_cast<int16_t>(s);
  if (t != 0) {
    for (int c = Painter::kRemembered - 1; c > 0; --c) p.key[c] = p.key[c - 1], p.slot[c] = p.slot[c - 1];
    p.key[0] = t, p.slot[0] = static_cast<int16_t>(s);
  }
  return true;
}

// The slots of `n` pixels whose keys after disposal are `base` (null:
// transparent). Returns how many are left as they are; stops with
// `p.full` set at a colour the set has no room for.
inline size_t paint(Painter& p, const uint32_t* __restrict keys, const uint32_t* __restrict base,
                    int16_t* __restrict slots, size_t n) noexcept {
  size_t left = 0, i = 0;
#ifdef GIFSMITH_X86_SIMD
  // Eight pixels at a time while each is left as it is or has one of the
  // colours remembered; the others one by one.
  const __m128i zero = _mm_setzero_si128(), none = _mm_set1_epi32(-1);
  __m128i counted = zero;
  while (i + 8 <= n) {
    __m128i k[Painter::kRemembered], s[Painter::kRemembered];
    for (int c = 0; c < Painter::kRemembered; ++c) {
      k[c] = _mm_set1_epi32(static_cast<int>(p.key[c]));
      s[c] = _mm_set1_epi32(p.slot[c]);
    }
    size_t end = i;
    for (; end + 8 <= n; end += 8) {
      const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + end));
      const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + end + 4));
      const __m128i b0 = base != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + end)) : zero;
      const __m128i b1 = base != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + end + 4)) : zero;
      const __m128i same0 = _mm_cmpeq_epi32(t0, b0), same1 = _mm_cmpeq_epi32(t1, b1);
      counted = _mm_sub_epi32(_mm_sub_epi32(counted, same0), same1);
      if (_mm_movemask_epi8(_mm_packs_epi32(same0, same1)) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(slots + end), none);
        continue;
      }
      __m128i known0 = same0, known1 = same1, v0 = same0, v1 = same1;
      for (int c = 0; c < Painter::kRemembered; ++c) {
        const __m128i m0 = _mm_cmpeq_epi32(t0, k[c]), m1 = _mm_cmpeq_epi32(t1, k[c]);
        known0 = _mm_or_si128(known0, m0), known1 = _mm_or_si128(known1, m1);
        v0 = _mm_or_si128(v0, _mm_and_si128(m0, s[c])), v1 = _mm_or_si128(v1, _mm_and_si128(m1, s[c]));
      }
      if (_mm_movemask_epi8(_mm_packs_epi32(known0, known1)) != 0xFFFF) {
        // (This block's pixels left as they are are counted again below.)
        counted = _mm_add_epi32(_mm_add_epi32(counted, same0), same1);
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(slots + end), _mm_packs_epi32(v0, v1));
    }
    i = end;
    if (i + 8 > n) break;
    for (const size_t stop = i + 8; i < stop; ++i) {
      if (!paint_one(p, keys[i], base != nullptr ? base[i] : 0, slots[i], left)) return left;
    }
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), counted);
  left += size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; i < n; ++i) {
    if (!paint_one(p, keys[i], base != nullptr ? base[i] : 0, slots[i], left)) return left;
  }
  return left;
}

// paint() of pixels whose palette indices are `indices`: a pixel's slot is
// its index's, when that slot holds its colour, so that a colour is looked
// up once an index instead of once a pixel.
inline size_t paint_indexed(Painter& p, const uint32_t* __restrict keys, const uint32_t* __restrict base,
                            const uint8_t* __restrict indices, int16_t* __restrict slots, size_t n) noexcept {
  size_t left = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t t = keys[i];
    if (t == (base != nullptr ? base[i] : 0)) {
      slots[i] = -1;
      ++left;
      continue;
    }
    const int16_t known = p.slot_of_index[indices[i]];
    if (known >= 0 && p.colours.order[known] == t) {
      slots[i] = known;
      continue;
    }
    const int s = p.colours.add(t);
    if (s < 0) {
      p.full = true;
      return left;
    }
    slots[i] = static_cast<int16_t>(s);
    p.slot_of_index[indices[i]] = static_cast<int16_t>(s);
  }
  return left;
}

inline uint32_t colour_key(const uint8_t* rgb) noexcept {
  uint8_t px[4] = {rgb[0], rgb[1], rgb[2], 0xFF};
  return load(px);
}
uint16_t table_entries(size_t colours) noexcept {
  uint16_t n = 2;
  while (n < colours) n = static_cast<uint16_t>(n * 2);
  return n;
}

bool inside(const Rect& r, size_t x, size_t y) noexcept {
  return x >= r.left && x < size_t{r.left} + r.width && y >= r.top && y < size_t{r.top} + r.height;
}

bool contains(const Rect& outer, const Rect& inner) noexcept {
  if (inner.empty()) return true;
  return inner.left >= outer.left && inner.top >= outer.top &&
         size_t{inner.left} + inner.width <= size_t{outer.left} + outer.width &&
         size_t{inner.top} + inner.height <= size_t{outer.top} + outer.height;
}

size_t data_bytes(size_t lzw) noexcept { return 1 + lzw + (lzw + 254) / 255 + 1; }

// Chooses the index of every pixel that may take either of two (a pixel
// left as it is: transparent, or its own colour where the table has it) as
// the LZW coder goes: the choice that extends the string matched so far
// wins, so that those pixels cost no codes of their own; where neither
// does, the choice whose new string reaches further. The coder's table
// is followed exactly (a new string after every code, Clear when 4096
// codes are taken), so the standard coder run on the chosen indices with
// the same minimum code size makes the same strings and the same codes,
// which resolve() counts (and writes, when asked) as it goes (an image then
// coded with the full table kept gets choices made for the cleared one past
// that point: as valid, less apt). `first`/`second` hold each pixel's
// options, the preferred one first (-1 for none, in either but not both).
// Out of line and not cloned: GCC's clones of a member function for the
// thread's own object find it through the thread's storage at every call.
// (Clang makes no such clones.)
#if defined(__clang__)
#define GIFSMITH_NOT_CLONED __attribute__((noinline))
#else
#define GIFSMITH_NOT_CLONED __attribute__((noinline, noclone))
#endif

class WildcardCoder {
 public:
  // The LZW data of the chosen indices, as LzwEncoder codes them clearing
  // a full table.
  struct Data {
    size_t bytes = 0;     // its length
    bool filled = false;  // a string ended with all codes taken
    bool over = false;    // stopped: sure to be longer than the budget
  };

  // How a run goes: `codes` (room for 3 * count + 16 bytes) takes the LZW
  // data when given. With a `budget`, the run stops once the data is sure
  // to be longer than that many bytes (`out` then holds only the choices
  // made so far), coded with any minimum code size from `floor` (the
  // narrowest the chosen indices may need, at most the options' own; 0 for
  // that) up. With `keep_before`, the run keeps its state before the first
  // pixel whose choice may depend on the options from that pixel on (at
  // most there), for a run over more pixels with the same options before
  // it to go on from (`go_on`, once keep_last() made it the one): the
  // choices follow only which strings the table holds, so that run's
  // minimum code size may differ as long as no table filled.
  struct Settings {
    uint8_t* codes = nullptr;
    size_t budget = SIZE_MAX;
    unsigned floor = 0;
    size_t keep_before = 0;
    bool go_on = false;
  };

  // Writes the chosen indices to `out`.
  Data resolve(const int16_t* first, const int16_t* second, size_t count, unsigned min_code_size, uint8_t* out,
               Settings settings) {
    if (settings.floor == 0) settings.floor = min_code_size;
    kept_[0].state.at = 0;
    // (Kept at most before the last pixel: a look ahead that runs out
    // tells it looked at that one.)
    const size_t keep_before = count > 0 ? std::min(settings.keep_before, count - 1) : 0;
    settings.keep_before = keep_before > 1 ? keep_before : SIZE_MAX;
    // (A run that does not write its data notes its codes, which a state
    // kept takes along: at most a code a pixel and a Clear code for every
    // table filled.)
    const size_t most = count + count / 1024 + 2;
    if (settings.codes == nullptr && noted_.size() < most) noted_.resize(most);
    const State* from = nullptr;
    const State& kept = kept_[1].state;
    if (settings.go_on && kept.at != 0 && kept.at < count && !kept.filled &&
        (1u << min_code_size) + 2 + kept.used_count < 4096) {
      from = &kept;
    }
    return settings.codes != nullptr ? run<true>(first, second, count, min_code_size, out, settings, from)
                                     : run<false>(first, second, count, min_code_size, out, settings, from);
  }

  // The last run's kept state becomes the one to go on from; forget()
  // leaves none.
  void keep_last() noexcept { std::swap(kept_[0], kept_[1]); }
  void forget() noexcept { kept_[1].state.at = 0; }

  // The LZW data of the last run's chosen indices (`out`, `count` of them,
  // minimum code size `m`), which filled the table, as LzwEncoder codes them
  // keeping the full table: the run's own data up to where the table
  // filled, then the strings of that table alone, 12 bits each. Its bytes
  // go to kept_codes() when `clear_codes` (the run's data, whose first
  // bytes it shares) is given. Over once sure to be longer than `budget`.
  Data kept_way(const uint8_t* out, size_t count, unsigned m, const uint8_t* clear_codes, size_t budget) {
    if (clear_codes != nullptr && kept_room_ < 3 * count + 16) {
      kept_codes_.reset(new uint8_t[3 * count + 16]);
      kept_room_ = 3 * count + 16;
    }
    // The table as it stood when it filled.
    clear();
    const uint32_t first_code = (1u << m) + 2;
    for (size_t k = 0; k < fill_.used_count; ++k) {
      const uint32_t slot = fill_used_[k];
      child_[slot] = static_cast<uint16_t>(first_code + k);
      used_[k] = slot;
    }
    used_count_ = fill_.used_count;
    const uint64_t budget_bits = budget >= SIZE_MAX / 8 ? UINT64_MAX : uint64_t{budget} * 8;
    if (clear_codes != nullptr) {
      std::memcpy(kept_codes_.get(), clear_codes, fill_.bytes);
      return kept_codes<true>(out, count, m, budget_bits);
    }
    return kept_codes<false>(out, count, m, budget_bits);
  }
  const uint8_t* kept_codes() const noexcept { return kept_codes_.get(); }

 private:
  // The coder's state before pixel `at` (0: none).
  struct State {
    size_t at = 0;
    unsigned min_code_size = 0;
    uint32_t cur = 0, next = 0, grow_at = 0;
    int previous = 0;
    unsigned width = 0, bit_count = 0;
    uint64_t bits = 0, total = 0;  // bits not yet written, bits in all
    size_t bytes = 0;              // of data written whole
    size_t noted = 0;              // codes noted (after the first Clear)
    size_t used_count = 0;         // strings in the table
    bool filled = false;
  };
  // With the strings of the table in the order they came (string k has
  // code 2^min_code_size + 2 + k), the indices chosen and the codes.
  struct Kept {
    State state;
    std::vector<uint32_t> used;
    std::vector<uint8_t> out;
    std::vector<uint16_t> codes;
  };

  // Where the last run's table first filled: the pixel whose choice starts
  // the first string after that, the bits and bytes written before its
  // Clear, and the table's strings then (in fill_used_, as in used_).
  struct Fill {
    size_t at = 0;
    uint64_t total = 0, bits = 0;
    unsigned bit_count = 0;
    size_t bytes = 0;
    size_t used_count = 0;
  };
  // (Out of line and given values, so that the coder's stay in registers.)
  [[gnu::noinline]] void note_fill(size_t at, uint64_t total, uint64_t bits, unsigned bit_count, size_t bytes,
                                   const uint32_t* used, size_t used_count) noexcept {
    fill_ = Fill{at, total, bits, bit_count, bytes, used_count};
    std::memcpy(fill_used_.data(), used, used_count * sizeof *used);
  }

  // kept_way() from the table put back: every string matched in it ends
  // with its code; no string is added.
  template <bool kEmit>
  [[gnu::noinline]] Data kept_codes(const uint8_t* out, size_t count, unsigned m, uint64_t budget_bits) noexcept {
    const uint16_t* const child = child_.data();
    constexpr unsigned kWidth = 12;
    uint64_t total = fill_.total, bits = fill_.bits;
    unsigned bit_count = fill_.bit_count;
    uint8_t* op = kEmit ? kept_codes_.get() + fill_.bytes : nullptr;
    auto put = [&](uint32_t code) {
      total += kWidth;
      if constexpr (kEmit) {
        bits |= uint64_t{code} << bit_count;
        bit_count += kWidth;
        std::memcpy(op, &bits, 8);
        op += bit_count >> 3;
        bits >>= bit_count & ~7u;
        bit_count &= 7;
      }
    };
    Data data;
    data.filled = true;
    uint32_t cur = out[fill_.at];
    for (size_t i = fill_.at + 1; i < count; ++i) {
      const uint32_t v = out[i];
      const uint16_t code = child[v << 12 | cur];
      if (code != 0) {
        cur = code;
        continue;
      }
      put(cur);
      cur = v;
      if (total > budget_bits) [[unlikely]] {
        data.over = true;
        return data;
      }
    }
    // (The table full, End-of-Information stays at 12 bits.)
    put(cur);
    put((1u << m) + 1);
    if constexpr (kEmit) {
      if (bit_count != 0) *op = static_cast<uint8_t>(bits);
    }
    data.bytes = static_cast<size_t>((total + 7) / 8);
    data.over = total > budget_bits;
    return data;
  }

  // The bits of a Clear code and `codes` codes after it with minimum code
  // size `m`, none of them filling the table: each code is as wide as the
  // entry the string before it takes (from 2^m + 2) needs, at least m + 1.
  static uint64_t bits_of(unsigned m, uint64_t codes) noexcept {
    uint64_t total = m + 1;
    uint64_t entry = (uint64_t{1} << m) + 2;
    for (unsigned width = m + 1; codes > 0; ++width) {
      const uint64_t last = uint64_t{1} << width;  // the last entry coded at this width
      const uint64_t here = entry <= last ? std::min(codes, last - entry + 1) : 0;
      total += here * width;
      codes -= here;
      entry += here;
    }
    return total;
  }

  // (Without the memory for it, no state is kept: the run itself must go
  // on, its strings still to be freed.)
  void keep(const State& state, const uint8_t* out) noexcept {
    Kept& kept = kept_[0];
    try {
      kept.used.assign(used_.begin(), used_.begin() + static_cast<ptrdiff_t>(state.used_count));
      kept.out.assign(out, out + state.at);
      kept.codes.assign(noted_.begin(), noted_.begin() + static_cast<ptrdiff_t>(state.noted));
    } catch (...) {
      return;
    }
    kept.state = state;
  }

  // `kept_[1]` with minimum code size `m`: its table (the strings' codes
  // moved along with the first code), the chosen indices and its codes
  // (every one of them took a string) coded again.
  template <bool kEmit>
  State restore(unsigned m, uint8_t* out, uint8_t* codes) {
    const Kept& kept = kept_[1];
    const uint32_t first_was = (1u << kept.state.min_code_size) + 2, first_code = (1u << m) + 2;
    auto moved = [&](uint32_t code) { return code >= first_was ? code - first_was + first_code : code; };
    for (size_t k = 0; k < kept.used.size(); ++k) {
      const uint32_t slot = (kept.used[k] & ~0xFFFu) | moved(kept.used[k] & 0xFFF);
      child_[slot] = static_cast<uint16_t>(first_code + k);
      used_[k] = slot;
    }
    used_count_ = kept.used.size();
    std::memcpy(out, kept.out.data(), kept.state.at);
    State state = kept.state;
    state.min_code_size = m;
    state.cur = moved(state.cur);
    state.width = m + 1;
    state.grow_at = 1u << state.width;
    state.next = first_code;
    state.bits = state.total = 0;
    state.bit_count = 0;
    state.bytes = state.noted = 0;
    put<kEmit>(state, codes, 1u << m);
    for (const uint16_t code : kept.codes) {
      put<kEmit>(state, codes, moved(code));
      if (state.next == state.grow_at) {
        ++state.width;
        state.grow_at <<= 1;
      }
      ++state.next;
    }
    return state;
  }

  template <bool kEmit>
  Data run(const int16_t* first, const int16_t* second, size_t count, unsigned min_code_size, uint8_t* out,
           const Settings& settings, const State* from) {
    const uint32_t clear_code = 1u << min_code_size;
    clear();
    Data data;
    uint8_t* const codes = settings.codes;
    State state;
    if (from != nullptr) {
      state = restore<kEmit>(min_code_size, out, codes);
    } else {
      // Codes go out least significant bit first through a 64-bit
      // accumulator, as the coder packs them; `total` counts every bit.
      state.min_code_size = min_code_size;
      state.width = min_code_size + 1;
      state.grow_at = 1u << state.width;
      state.next = clear_code + 2;
      put<kEmit>(state, codes, clear_code);
      if (count == 0) {
        put<kEmit>(state, codes, clear_code + 1);
        data.bytes = static_cast<size_t>((state.total + 7) / 8);
        return data;
      }
      state.cur = static_cast<uint32_t>(first[0] >= 0 ? first[0] : second[0]);
      out[0] = static_cast<uint8_t>(state.cur);
      state.previous = static_cast<int>(state.cur);
      state.at = 1;
    }
    const Limits limits{settings.budget >= SIZE_MAX / 8 ? UINT64_MAX : uint64_t{settings.budget} * 8,
                        settings.floor};
    // The state is kept before pixel `stop` (at most the last one), or
    // before the first one whose look ahead reaches it.
    size_t stop = std::min(count, settings.keep_before);
    for (;;) {
      if (!code_pixels<kEmit>(first, second, count, stop, out, codes, noted_.data(), limits, state)) {
        used_count_ = state.used_count;
        data.filled = state.filled;
        data.over = true;
        return data;
      }
      if (state.at >= count) break;
      keep(state, out);
      stop = count;
    }
    used_count_ = state.used_count;
    // The last string, then End-of-Information, at the width a decoder has
    // grown to on reading that string.
    put<kEmit>(state, codes, state.cur);
    if (state.next == (1u << state.width) && state.width < 12) ++state.width;
    put<kEmit>(state, codes, clear_code + 1);
    if constexpr (kEmit) {
      if (state.bit_count != 0) codes[state.bytes] = static_cast<uint8_t>(state.bits);
    }
    data.filled = state.filled;
    data.bytes = static_cast<size_t>((state.total + 7) / 8);
    data.over = settings.floor == min_code_size && data.bytes > settings.budget;
    return data;
  }

  // Codes go out least significant bit first through a 64-bit accumulator,
  // as the coder packs them; `total` counts every bit.
  template <bool kEmit>
  static void put(State& state, uint8_t* codes, uint32_t code) noexcept {
    state.total += state.width;
    if constexpr (kEmit) {
      state.bits |= uint64_t{code} << state.bit_count;
      state.bit_count += state.width;
      std::memcpy(codes + state.bytes, &state.bits, 8);
      state.bytes += state.bit_count >> 3;
      state.bits >>= state.bit_count & ~7u;
      state.bit_count &= 7;
    }
  }

  struct Limits {
    uint64_t budget_bits;
    unsigned floor;
  };

  // The choices and codes of pixels `state.at` to `stop`, or up to the
  // first before `stop` whose look ahead reaches it (`state` then as
  // before that pixel). False when over the budget. A loop of its own,
  // with its values in locals, so that they stay in registers.
  template <bool kEmit>
  [[gnu::noinline]] bool code_pixels(const int16_t* first, const int16_t* second, size_t count, size_t stop,
                                     uint8_t* out, uint8_t* codes, uint16_t* noted, const Limits limits,
                                     State& state) noexcept {
    const unsigned min_code_size = state.min_code_size;
    const uint32_t clear_code = 1u << min_code_size;
    const uint32_t first_code = clear_code + 2;
    const uint64_t budget_bits = limits.budget_bits;
    const unsigned floor = limits.floor;
    uint16_t* const child = child_.data();
    uint32_t* const used = used_.data();
    size_t used_count = state.used_count;
    uint32_t next = state.next, grow_at = state.grow_at;
    int cur = static_cast<int>(state.cur), previous = state.previous;
    unsigned width = state.width, bit_count = state.bit_count;
    uint64_t bits = state.bits, total = state.total;
    uint8_t* op = codes + state.bytes;
    uint16_t* np = noted + state.noted;
    bool filled = state.filled, within = true;
    auto put = [&](uint32_t code) {
      total += width;
      if constexpr (kEmit) {
        bits |= uint64_t{code} << bit_count;
        bit_count += width;
        std::memcpy(op, &bits, 8);
        op += bit_count >> 3;
        bits >>= bit_count & ~7u;
        bit_count &= 7;
      } else {
        *np++ = static_cast<uint16_t>(code);
      }
    };
    auto find = [child](uint32_t prefix, uint32_t value) -> int {
      const uint16_t code = child[value << 12 | prefix];
      return code == 0 ? -1 : code;
    };
    size_t i = state.at;
    for (; i < stop; ++i) {
      const int a = first[i], b = second[i];
      // Extend when one of the options continues a known string, the
      // previous pixel's value first.
      int chosen = -1;
      int extended = -1;
      if ((a | b) < 0) {
        // One option (-1 has every bit set, so `a & b` is the other): it
        // extends the string or starts the next one.
        chosen = a & b;
        extended = find(static_cast<uint32_t>(cur), static_cast<uint32_t>(chosen));
      } else {
        const int try_first = previous == b ? b : a, try_second = previous == b ? a : b;
        extended = find(static_cast<uint32_t>(cur), static_cast<uint32_t>(try_first));
        if (extended >= 0) {
          chosen = try_first;
        } else {
          extended = find(static_cast<uint32_t>(cur), static_cast<uint32_t>(try_second));
          if (extended >= 0) {
            chosen = try_second;
          } else {
            chosen = pick(a, b, previous);
            // Either option starts the next string: the one whose string
            // (followed as this loop will follow it) reaches further.
            const int other = chosen == a ? b : a;
            const size_t further = reaches_further(first, second, count, i, other, chosen, cur, next);
            if (further >> 1 >= stop) [[unlikely]] break;  // (nothing changed yet for this pixel)
            if (further & 1) chosen = other;
          }
        }
      }
      if (extended >= 0) {
        cur = extended;
      } else {
        put(static_cast<uint32_t>(cur));
        if (next < 4096) {
          const uint32_t slot = static_cast<uint32_t>(chosen) << 12 | static_cast<uint32_t>(cur);
          child[slot] = static_cast<uint16_t>(next);
          used[used_count++] = slot;
          if (next == grow_at) {
            ++width;
            grow_at <<= 1;
          }
          ++next;
        } else {
          if (!filled) {
            note_fill(i, total, bits, bit_count, kEmit ? static_cast<size_t>(op - codes) : 0, used, used_count);
          }
          filled = true;
          put(clear_code);
          for (size_t k = 0; k < used_count; ++k) child[used[k]] = 0;
          used_count = 0;
          forget_repeats();
          next = first_code;
          width = min_code_size + 1;
          grow_at = 1u << width;
        }
        // Over the budget at this code size, or at every one from `floor`
        // (narrower codes make the same strings until the table fills, each
        // code at least as wide as at `floor`).
        if (total > budget_bits &&
            (floor == min_code_size || (!filled && bits_of(floor, next - first_code) > budget_bits))) [[unlikely]] {
          within = false;
          ++i;
          break;
        }
        cur = chosen;
        out[i] = static_cast<uint8_t>(chosen);
        previous = chosen;
        // A string starts with an index the next pixels offer too: its
        // repeats, which extend it first, at once (where the next eight
        // pixels likely offer it, sampled, so that the call costs less than
        // it spares).
        if (i + 8 < stop && (first[i + 1] == chosen || second[i + 1] == chosen) &&
            (first[i + 2] == chosen || second[i + 2] == chosen) &&
            (first[i + 4] == chosen || second[i + 4] == chosen) &&
            (first[i + 8] == chosen || second[i + 8] == chosen)) {
          i += take_repeats(first, second, i + 1, stop, chosen, out, cur);
        }
        continue;
      }
      out[i] = static_cast<uint8_t>(chosen);
      previous = chosen;
    }
    state.at = i;
    state.used_count = used_count;
    state.next = next;
    state.grow_at = grow_at;
    state.cur = static_cast<uint32_t>(cur);
    state.previous = previous;
    state.width = width;
    state.bit_count = bit_count;
    state.bits = bits;
    state.total = total;
    state.bytes = static_cast<size_t>(op - codes);
    state.noted = static_cast<size_t>(np - noted);
    state.filled = filled;
    return within;
  }

  // The pixels from `from` on that the string `v` started just before
  // `from` covers while each offers `v` and the table lists `v` repeated
  // once more: the loop above, which tries the previous index first,
  // chooses `v` there. Their choices go to `out`, the string's code to
  // `cur`; returns their count (before `stop`). The repeats of `v` come from
  // repeat_codes_, and those past the longest known from the table.
  GIFSMITH_NOT_CLONED size_t take_repeats(const int16_t* first, const int16_t* second, size_t from, size_t stop, int v,
                                        uint8_t* out, int& cur) noexcept {
    uint16_t* const codes = repeat_codes_.get();
    const uint16_t* const child = child_.data();
    const uint32_t index = static_cast<uint32_t>(v);
    size_t length = repeat_lengths_[index];  // v repeated 1 to `length` times is listed
    const size_t end = stop - from;
    const int16_t* const a = first + from;
    const int16_t* const b = second + from;
    // (Either option may be `v`, and which one changes from pixel to
    // pixel: both are tested without a branch on it, eight at a time.)
    auto offers = [&](size_t k) { return (a[k] == v) | (b[k] == v); };
    const size_t known = std::min(end, length - 1);
    size_t run = 0;
#ifdef GIFSMITH_X86_SIMD
    const __m128i value = _mm_set1_epi16(static_cast<int16_t>(v));
    for (; run + 8 <= known; run += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + run));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + run));
      const unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(x, value), _mm_cmpeq_epi16(y, value))));
      if (mask != 0xFFFF) {
        run += static_cast<size_t>(std::countr_one(mask)) >> 1;
        break;
      }
    }
#endif
    while (run < known && offers(run)) ++run;
    if (run + 1 == length) {
      while (run < end && offers(run)) {
        const uint16_t c = child[index << 12 | codes[length << 8 | index]];
        if (c == 0) break;
        ++length;
        codes[length << 8 | index] = c;
        ++run;
      }
      repeat_lengths_[index] = static_cast<uint16_t>(length);
    }
    // (Stored 16 at a time, also past the run while before `stop`: those
    // pixels' choices come later and replace them. Most runs are short,
    // for which a call of memset costs more than the stores.)
    size_t k = 0;
#ifdef GIFSMITH_X86_SIMD
    const __m128i repeated = _mm_set1_epi8(static_cast<char>(v));
    for (; k < run && k + 16 <= end; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + from + k), repeated);
#endif
    for (; k < run; ++k) out[from + k] = static_cast<uint8_t>(v);
    cur = codes[(run + 1) << 8 | index];
    return run;
  }

  // Whether the string starting with `v` at pixel `i` covers more pixels
  // than the one starting with `w` there, both extended as resolve()
  // extends them (followed side by side, until one ends); the string `cur`
  // and the first index is added first when the table has room.
  // Above the answer's bit, the last pixel it looked at (the last one when
  // it ran out).
  GIFSMITH_NOT_CLONED size_t reaches_further(const int16_t* first, const int16_t* second, size_t count, size_t i, int v,
                                           int w, int cur, uint32_t next) const noexcept {
    const uint16_t* const child = child_.data();
    const bool added = next < 4096;
    constexpr uint32_t kJustAdded = 0xFFFF;  // nothing extends the string just added yet
    struct Walk {
      uint32_t node;
      int start, previous;
    } walks[2] = {{static_cast<uint32_t>(v), v, v}, {static_cast<uint32_t>(w), w, w}};
    for (size_t j = i + 1; j < count; ++j) {
      bool on[2] = {false, false};
      for (int k = 0; k < 2; ++k) {
        Walk& walk = walks[k];
        if (walk.node == kJustAdded) continue;
        // The previous value first when it is one of the options.
        const bool second_first = walk.previous == second[j];
        const int order[2] = {second_first ? second[j] : first[j], second_first ? first[j] : second[j]};
        for (int t = 0; t < 2 && !on[k]; ++t) {
          const int o = order[t];
          if (o < 0) continue;
          const uint16_t c = child[static_cast<uint32_t>(o) << 12 | walk.node];
          if (c != 0 || (added && walk.node == static_cast<uint32_t>(cur) && o == walk.start)) {
            on[k] = true;
            walk.node = c != 0 ? c : kJustAdded;
            walk.previous = o;
          }
        }
      }
      if (on[0] != on[1] || !on[0]) return j << 1 | (on[0] ? 1 : 0);  // (0 when both end here)
    }
    return (count - 1) << 1;
  }

  static int pick(int a, int b, int previous) {
    if (previous >= 0 && (previous == a || previous == b)) return previous;
    return a >= 0 ? a : b;
  }
  // The string table laid out as the coder's: the child of string `code`
  // by index v at child_[v << 12 | code], 0 for none.
  void clear() {
    for (size_t i = 0; i < used_count_; ++i) child_[used_[i]] = 0;
    used_count_ = 0;
    forget_repeats();
  }
  // Every index's repeats known: itself alone.
  void forget_repeats() noexcept { repeat_lengths_.fill(1); }
  std::vector<uint16_t> child_ = std::vector<uint16_t>(size_t{256} << 12, 0);
  std::vector<uint32_t> used_ = std::vector<uint32_t>(4096, 0);
  size_t used_count_ = 0;
  Kept kept_[2];                 // the last run's state, the one to go on from
  std::vector<uint16_t> noted_;  // the codes of a run that does not write them
  // repeat_codes_[k << 8 | v]: the code of index v repeated k times, for k
  // from 1 to repeat_lengths_[v] (k-major, so that short repeats of all
  // indices share pages; written before read past k = 1).
  std::unique_ptr<uint16_t[]> repeat_codes_ = [] {
    std::unique_ptr<uint16_t[]> codes(new uint16_t[size_t{4097} << 8]);
    for (uint32_t v = 0; v < 256; ++v) codes[256 | v] = static_cast<uint16_t>(v);
    return codes;
  }();
  std::array<uint16_t, 256> repeat_lengths_ = [] {
    std::array<uint16_t, 256> lengths;
    lengths.fill(1);
    return lengths;
  }();
  Fill fill_;
  std::vector<uint32_t> fill_used_ = std::vector<uint32_t>(4096, 0);
  std::unique_ptr<uint8_t[]> kept_codes_;  // kept_way()'s data
  size_t kept_room_ = 0;
};

// The loops over every pixel of a rectangle are functions of their own, so
// that each is compiled for itself rather than within add()'s many live
// values (which left their running values on the stack).

// What the 8 pixels from `slot`/`keys` are: all painted (1), all left as
// they are in the colour `key` (2), else 0.
inline int kind8(const int16_t* slot, const uint32_t* keys, uint32_t key) noexcept {
#if defined(GIFSMITH_X86_SIMD)
  // (A slot below 0 has its high byte's sign set.)
  const int left = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slot))) & 0xAAAA;
  if (left == 0) return 1;
  if (left != 0xAAAA) return 0;
  const __m128i k = _mm_set1_epi32(static_cast<int>(key));
  const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys));
  const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 4));
  const __m128i other = _mm_or_si128(_mm_xor_si128(k0, k), _mm_xor_si128(k1, k));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(other, _mm_setzero_si128())) == 0xFFFF ? 2 : 0;
#else
  uint64_t words[2];
  std::memcpy(words, slot, 16);
  constexpr uint64_t kSigns = 0x8000800080008000u;
  if (((words[0] | words[1]) & kSigns) == 0) return 1;
  if ((words[0] & words[1] & kSigns) != kSigns) return 0;
  uint32_t other = 0;
  for (size_t j = 0; j < 8; ++j) other |= keys[j] ^ key;
  return other == 0 ? 2 : 0;
#endif
}

#if defined(GIFSMITH_X86_SIMD)
// Blocks of 8 pixels of mixed kinds from `k` on, through gathers from the
// tables options_for() keeps (`painted` by slot, `cache`, each entry's key
// and options side by side, and `local_cached` by the key's entry), while
// every pixel left as it is finds its colour in its entry. Returns where it
// stopped: the block there, if any, is of one kind or has a colour to look
// up. `last` follows the key of the last pixel left as it is.
template <bool kLocal, class PaintedOf>
[[gnu::always_inline]] inline __attribute__((target("avx2"))) size_t mixed_body(
    const int16_t* __restrict slot, const uint32_t* __restrict keys, size_t k, size_t count, PaintedOf&& painted_of,
    const uint32_t* cache, const uint32_t* local_cached, uint32_t& last, int16_t* __restrict a, int16_t* __restrict b,
    int16_t* __restrict la, int16_t* __restrict lb) noexcept {
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(2654435761u));
  const __m256i low_bytes = _mm256_set1_epi32(255);
  const __m256i high_half = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const long long* const cache_pairs = reinterpret_cast<const long long*>(cache);
  // The low halves (`a`) and the high halves (`b`) of 8 words, in order.
  auto halves = [](__m256i v, int16_t* to_a, int16_t* to_b) __attribute__((target("avx2"))) {
    const __m256i lows = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16), highs = _mm256_srai_epi32(v, 16);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lows, highs), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to_a), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to_b), _mm256_extracti128_si256(packed, 1));
  };
  for (; k + 8 <= count && kind8(slot + k, keys + k, last) == 0; k += 8) {
    const __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + k)));
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + k));
    const __m256i left = _mm256_srai_epi32(s, 31);
    const __m256i e = _mm256_srli_epi32(_mm256_mullo_epi32(key, multiplier), 24);
    // Each entry's key and options in one read, then the keys and the
    // options apart, in order.
    const __m256i pairs0 = _mm256_i32gather_epi64(cache_pairs, _mm256_castsi256_si128(e), 8);
    const __m256i pairs1 = _mm256_i32gather_epi64(cache_pairs, _mm256_extracti128_si256(e, 1), 8);
    const __m256 p0 = _mm256_castsi256_ps(pairs0), p1 = _mm256_castsi256_ps(pairs1);
    const __m256i found = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0x88)), 0xD8);
    const __m256i entries = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(p0, p1, 0xDD)), 0xD8);
    const __m256i missed = _mm256_andnot_si256(_mm256_cmpeq_epi32(found, key), left);
    if (!_mm256_testz_si256(missed, missed)) break;
    const __m256i own = _mm256_and_si256(s, low_bytes);
    const __m256i v = _mm256_blendv_epi8(painted_of(own), entries, left);
    halves(v, a + k, b + k);
    if constexpr (kLocal) {
      const __m256i painted_local = _mm256_or_si256(_mm256_andnot_si256(high_half, s), high_half);
      const __m256i lv = _mm256_blendv_epi8(
          painted_local, _mm256_i32gather_epi32(reinterpret_cast<const int*>(local_cached), e, 4), left);
      halves(lv, la + k, lb + k);
    }
    const unsigned lefts = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(left)));
    if (lefts != 0) last = keys[k + 31 - static_cast<size_t>(std::countl_zero(lefts))];
  }
  return k;
}

// With AVX2, the painted pixels' options gathered from `painted` by slot.
template <bool kLocal>
__attribute__((target("avx2"))) size_t mixed_blocks(const int16_t* __restrict slot, const uint32_t* __restrict keys,
                                                    size_t k, size_t count, const uint32_t* painted,
                                                    const int16_t*, const uint32_t* cache,
                                                    const uint32_t* local_cached,
                                                    uint32_t& last, int16_t* __restrict a, int16_t* __restrict b,
                                                    int16_t* __restrict la, int16_t* __restrict lb) noexcept {
  const int* const painted_words = reinterpret_cast<const int*>(painted);
  auto painted_of = [painted_words](__m256i own) __attribute__((target("avx2"))) {
    return _mm256_i32gather_epi32(painted_words, own, 4);
  };
  return mixed_body<kLocal>(slot, keys, k, count, painted_of, cache, local_cached, last, a, b, la, lb);
}

// With AVX-512BW, the painted pixels' indices picked from `index_of_colour`
// held in eight registers (four two-register word permutes and three
// blends by the slot's two high bits), which takes less than a gather.
template <bool kLocal>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) size_t mixed_blocks_bw(
    const int16_t* __restrict slot, const uint32_t* __restrict keys, size_t k, size_t count, const uint32_t*,
    const int16_t* index_of_colour, const uint32_t* cache, const uint32_t* local_cached, uint32_t& last, int16_t* __restrict a, int16_t* __restrict b,
    int16_t* __restrict la, int16_t* __restrict lb) noexcept {
  __m512i t[8];
  for (size_t j = 0; j < 8; ++j) t[j] = _mm512_loadu_si512(index_of_colour + 32 * j);
  const __m256i high_half = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  auto painted_of = [&t, high_half](__m256i own) __attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) {
    const __m512i at = _mm512_castsi128_si512(_mm256_cvtepi32_epi16(own));
    const __m512i r0 = _mm512_permutex2var_epi16(t[0], at, t[1]), r1 = _mm512_permutex2var_epi16(t[2], at, t[3]);
    const __m512i r2 = _mm512_permutex2var_epi16(t[4], at, t[5]), r3 = _mm512_permutex2var_epi16(t[6], at, t[7]);
    const __mmask32 bit6 = _mm512_test_epi16_mask(at, _mm512_set1_epi16(64));
    const __mmask32 bit7 = _mm512_test_epi16_mask(at, _mm512_set1_epi16(128));
    const __m512i r = _mm512_mask_blend_epi16(bit7, _mm512_mask_blend_epi16(bit6, r0, r1),
                                              _mm512_mask_blend_epi16(bit6, r2, r3));
    return _mm256_or_si256(_mm256_cvtepu16_epi32(_mm512_castsi512_si128(r)), high_half);
  };
  return mixed_body<kLocal>(slot, keys, k, count, painted_of, cache, local_cached, last, a, b, la, lb);
}
#endif

// What options_for() found.
struct Options {
  bool ok = true;      // every pixel has an option
  int top = -1;        // the widest index of any option
  int top_fixed = -1;  // the widest index of the pixels with one option
  bool cut = false;    // the cap took some pixel's own colour away
};

// The widest indices of options made, and whether every pixel has one. (The
// widest index starts at the transparent one, which is every `b` that is not
// -1, so only the `a`s need to be looked at; a pixel without any option has
// `a` -1.) A loop the compiler vectorises.
inline void widest_of(const int16_t* __restrict a, const int16_t* __restrict b, size_t count, int transparent,
                      Options& options) noexcept {
  int16_t widest = static_cast<int16_t>(transparent), widest_fixed = -1, lowest = 0;
  for (size_t i = 0; i < count; ++i) {
    widest = std::max(widest, a[i]);
    widest_fixed = std::max(widest_fixed, b[i] < 0 ? a[i] : int16_t{-1});
    lowest = std::min(lowest, a[i]);
  }
  options.ok = lowest >= 0;
  options.top = widest;
  options.top_fixed = widest_fixed;
}

// A local table's options made in the same pass as the global table's: its
// colours' lookup, its transparent index, where its options go and what
// they are.
struct LocalOptions {
  const uint32_t* lookup;
  const uint8_t* values;
  int transparent;
  int16_t* a;
  int16_t* b;
  Options found;
};

// Every pixel's options for one table: `a`, the index it must have (from
// `index_of_colour` by its `slot`), or for a pixel left as it is (slot < 0)
// its own colour's index (looked up in `lookup`/`values`, a 512-slot table
// as ColourSet keeps) when below `cap`, else `transparent`; `b`, for a pixel
// left as it is with its own colour, `transparent` as the other choice (-1
// for none). Not ok when some pixel has no option at all. With kLocal, those
// of the local table too (whose indices are the slots), uncapped.
template <bool kLocal>
[[gnu::always_inline]] inline Options options_body(const int16_t* __restrict slot, const uint32_t* __restrict keys,
                                                   size_t count, const int16_t* index_of_colour,
                                                   int transparent_index, const uint32_t* lookup,
                                                   const uint8_t* values, int cap, int16_t* __restrict a,
                                                   int16_t* __restrict b, LocalOptions* local) noexcept {
  Options options;
  // A pixel's two options as one word: `a` in the low half, `b` in the high.
  auto both = [](int first, int second) {
    return static_cast<uint32_t>(static_cast<uint16_t>(first)) | static_cast<uint32_t>(second) << 16;
  };
  uint32_t painted[256];
  for (size_t i = 0; i < 256; ++i) painted[i] = both(index_of_colour[i], -1);
  // The options of the colours of pixels left as they are, kept by key in a
  // table of 256 entries (a colour is looked up again only once another took
  // its entry). Key 0, transparent, has no own colour: nor has an entry
  // never filled.
  const uint32_t none = both(transparent_index, -1);
  // (Each entry's key and options side by side, 2e and 2e + 1, so that one
  // 64-bit read takes both.)
  alignas(64) uint32_t cache[512];
  for (size_t i = 0; i < 256; ++i) cache[2 * i] = 0, cache[2 * i + 1] = none;
  // The local table's, alike.
  int16_t* __restrict la = nullptr;
  int16_t* __restrict lb = nullptr;
  uint32_t local_none = 0;
  uint32_t local_cached[kLocal ? 256 : 1];
  if constexpr (kLocal) {
    la = local->a;
    lb = local->b;
    local_none = both(local->transparent, -1);
    for (size_t i = 0; i < 256; ++i) local_cached[i] = local_none;
  }
  auto entry = [](uint32_t key) { return static_cast<size_t>((key * 2654435761u) >> 24); };
  // `last`: the key of the last pixel left as it is.
  uint32_t last = 0;
#if defined(GIFSMITH_X86_SIMD)
  const bool wide = cpu::avx2();
  const bool wide_bw = wide && cpu::avx512bw();
#endif
  auto look_up = [&](uint32_t key, size_t e) {
    int own = key != 0 ? find_slot_value(lookup, values, key) : -1;
    if (own >= cap) {
      own = -1;
      options.cut = true;
    }
    cache[2 * e] = key;
    cache[2 * e + 1] = own >= 0 ? both(own, transparent_index) : none;
    if constexpr (kLocal) {
      const int local_own = key != 0 ? find_slot_value(local->lookup, local->values, key) : -1;
      local_cached[e] = local_own >= 0 ? both(local_own, local->transparent) : local_none;
    }
  };
  size_t k = 0;
  while (k < count) {
    // Blocks of 8 pixels painted, or left as they are in the colour of the
    // last such pixel, go at once (loops the compiler vectorises); the
    // others pixel by pixel.
    const int kind = k + 8 <= count ? kind8(slot + k, keys + k, last) : 0;
    if (kind == 2) {
      // Its options from its entry, which holds it (a colour is looked up
      // only as it becomes the last) unless it is transparent, key 0, whose
      // entry another colour may have taken.
      const size_t e = entry(last);
      if (cache[2 * e] != last) look_up(last, e);
      const uint32_t last_v = cache[2 * e + 1];
      const uint32_t last_local = kLocal ? local_cached[e] : 0;
      const int16_t left_a = static_cast<int16_t>(last_v), left_b = static_cast<int16_t>(last_v >> 16);
      const int16_t local_a = static_cast<int16_t>(last_local), local_b = static_cast<int16_t>(last_local >> 16);
      do {
        for (size_t j = 0; j < 8; ++j) {
          a[k + j] = left_a;
          b[k + j] = left_b;
        }
        if constexpr (kLocal) {
          for (size_t j = 0; j < 8; ++j) {
            la[k + j] = local_a;
            lb[k + j] = local_b;
          }
        }
        k += 8;
      } while (k + 8 <= count && kind8(slot + k, keys + k, last) == 2);
      continue;
    }
    if (kind == 1) {
      for (size_t j = 0; j < 8; ++j) {
        a[k + j] = index_of_colour[slot[k + j] & 255];
        b[k + j] = -1;
      }
      if constexpr (kLocal) {
        for (size_t j = 0; j < 8; ++j) {
          la[k + j] = slot[k + j];
          lb[k + j] = -1;
        }
      }
      k += 8;
      continue;
    }
#if defined(GIFSMITH_X86_SIMD)
    if (wide && k + 8 <= count) {
      const size_t reached =
          (wide_bw ? mixed_blocks_bw<kLocal> : mixed_blocks<kLocal>)(slot, keys, k, count, painted, index_of_colour,
                                                                     cache,
                                                                     kLocal ? local_cached : nullptr, last, a, b,
                                                                     la, lb);
      if (reached != k) {
        k = reached;
        continue;
      }
    }
#endif
    // Pixels of dithered content change colour from one to the next, and
    // painted and left alone alternate: selects rather than branches, every
    // pixel's key looked up (a colour seen before is in its entry).
    const size_t end = std::min(count, k + 8);
    for (; k < end; ++k) {
      const int s = slot[k];
      const uint32_t key = keys[k];
      const size_t e = entry(key);
      // (Masks of the slot's sign: the compiler made branches of selects.)
      const uint32_t left = static_cast<uint32_t>(s >> 31);
      if (((cache[2 * e] ^ key) & left) != 0) look_up(key, e);
      const uint32_t v = (painted[s & 255] & ~left) | (cache[2 * e + 1] & left);
      uint32_t lv = 0;
      if constexpr (kLocal) lv = (both(s, -1) & ~left) | (local_cached[e] & left);
      last = (key & left) | (last & ~left);
      a[k] = static_cast<int16_t>(v);
      b[k] = static_cast<int16_t>(v >> 16);
      if constexpr (kLocal) {
        la[k] = static_cast<int16_t>(lv);
        lb[k] = static_cast<int16_t>(lv >> 16);
      }
    }
  }
  widest_of(a, b, count, transparent_index, options);
  if constexpr (kLocal) widest_of(la, lb, count, local->transparent, local->found);
  return options;
}

// options_body() compiled for the build's baseline and, where the processor
// has it, for AVX2: its loops over blocks and its widest indices take twice
// the lanes there.
template <bool kLocal>
[[gnu::noinline]] Options options_base(const int16_t* __restrict slot, const uint32_t* __restrict keys, size_t count,
                                       const int16_t* index_of_colour, int transparent_index, const uint32_t* lookup,
                                       const uint8_t* values, int cap, int16_t* __restrict a, int16_t* __restrict b,
                                       LocalOptions* local) noexcept {
  return options_body<kLocal>(slot, keys, count, index_of_colour, transparent_index, lookup, values, cap, a, b, local);
}
#if defined(GIFSMITH_X86_SIMD)
template <bool kLocal>
[[gnu::noinline]] __attribute__((target("avx2"))) Options options_avx2(
    const int16_t* __restrict slot, const uint32_t* __restrict keys, size_t count, const int16_t* index_of_colour,
    int transparent_index, const uint32_t* lookup, const uint8_t* values, int cap, int16_t* __restrict a,
    int16_t* __restrict b, LocalOptions* local) noexcept {
  return options_body<kLocal>(slot, keys, count, index_of_colour, transparent_index, lookup, values, cap, a, b, local);
}
#endif
template <bool kLocal>
Options options_for(const int16_t* slot, const uint32_t* keys, size_t count, const int16_t* index_of_colour,
                    int transparent_index, const uint32_t* lookup, const uint8_t* values, int cap, int16_t* a,
                    int16_t* b, LocalOptions* local = nullptr) noexcept {
#if defined(GIFSMITH_X86_SIMD)
  if (cpu::avx2()) {
    return options_avx2<kLocal>(slot, keys, count, index_of_colour, transparent_index, lookup, values, cap, a, b,
                                local);
  }
#endif
  return options_base<kLocal>(slot, keys, count, index_of_colour, transparent_index, lookup, values, cap, a, b, local);
}

// The fill that makes every pixel left as it is transparent needs no
// options: a painted pixel's index from its slot, through `index_of`
// (by slot + 1; 0 is a pixel left as it is). Blocks of 8 pixels left as
// they are are stored at once.
[[gnu::noinline]] void fill_painted(const int16_t* __restrict slot, size_t count, const uint8_t* __restrict index_of,
                                    uint8_t* __restrict out) noexcept {
  const uint64_t transparent8 = index_of[0] * 0x0101010101010101u;
  size_t k = 0;
  while (k + 8 <= count) {
    uint64_t left[2];
    std::memcpy(left, slot + k, 16);
    if ((left[0] & left[1]) == ~uint64_t{0}) {
      std::memcpy(out + k, &transparent8, 8);
    } else {
      for (size_t j = k; j < k + 8; ++j) out[j] = index_of[static_cast<unsigned>(slot[j] + 1) & 511u];
    }
    k += 8;
  }
  for (; k < count; ++k) out[k] = index_of[static_cast<unsigned>(slot[k] + 1) & 511u];
}

// The fill in which every pixel takes its first option (its own colour
// where the table has it). A loop the compiler vectorises.
[[gnu::noinline]] void fill_first(const int16_t* __restrict a, size_t count, uint8_t* __restrict out) noexcept {
  for (size_t k = 0; k < count; ++k) out[k] = static_cast<uint8_t>(a[k]);
}

// One row of the fill by neighbours' options: a pixel with two options
// (`b` not -1) whose key (`row`) none of its painted neighbours has (`here`
// from one before the row's start, `above` and `below`: painted keys, 0
// elsewhere) puts its second option first; without neighbours' rows
// (`row` null) every pixel with two options does. Loops the compiler
// vectorises.
[[gnu::always_inline]] inline void swap_alone_row_body(const uint32_t* __restrict row, const uint32_t* __restrict here,
                                                       const uint32_t* __restrict above,
                                                       const uint32_t* __restrict below, int16_t* __restrict a,
                                                       int16_t* __restrict b, size_t width) noexcept {
  // (Swapped through a mask of the bits that differ, which vectorises
  // where selects did not: `keep` is all ones for a pixel that stays.)
  if (row == nullptr) {
    for (size_t x = 0; x < width; ++x) {
      const int16_t keep = static_cast<int16_t>(b[x] >> 15);
      const int16_t differ = static_cast<int16_t>((a[x] ^ b[x]) & ~keep);
      a[x] = static_cast<int16_t>(a[x] ^ differ);
      b[x] = static_cast<int16_t>(b[x] ^ differ);
    }
    return;
  }
  for (size_t x = 0; x < width; ++x) {
    const uint32_t key = row[x];
    const uint32_t near = (here[x] == key) | (here[x + 2] == key) | (above[x] == key) | (below[x] == key);
    const int16_t keep = static_cast<int16_t>((b[x] >> 15) | -static_cast<int16_t>(near));
    const int16_t differ = static_cast<int16_t>((a[x] ^ b[x]) & ~keep);
    a[x] = static_cast<int16_t>(a[x] ^ differ);
    b[x] = static_cast<int16_t>(b[x] ^ differ);
  }
}

// Whether any of a row's pixels is painted (`slot` not -1) and whether
// every one has two options (`b` not -1): bits 1 and 2.
[[gnu::always_inline]] inline unsigned row_kinds_body(const int16_t* __restrict slot, const int16_t* __restrict b,
                                                      size_t width) noexcept {
  int16_t any = -1, none = -1;
  for (size_t x = 0; x < width; ++x) any &= slot[x], none &= b[x];
  return (any >= 0 ? 1u : 0u) | (none >= 0 ? 2u : 0u);
}

// A row's keys where painted, 0 elsewhere.
[[gnu::always_inline]] inline void painted_row_body(const uint32_t* __restrict keys, const int16_t* __restrict slot,
                                                    uint32_t* __restrict out, size_t width) noexcept {
  // (A mask from the slot's sign, as the select did not vectorise.)
  for (size_t x = 0; x < width; ++x) out[x] = keys[x] & ~static_cast<uint32_t>(int32_t{slot[x]} >> 31);
}

// The three row loops of mode 7's swap, compiled for the build's baseline
// and, where the processor has it, for AVX2 (twice the lanes).
[[gnu::noinline]] void swap_alone_row_base(const uint32_t* __restrict row, const uint32_t* __restrict here,
                                           const uint32_t* __restrict above, const uint32_t* __restrict below,
                                           int16_t* __restrict a, int16_t* __restrict b, size_t width) noexcept {
  swap_alone_row_body(row, here, above, below, a, b, width);
}
[[gnu::noinline]] unsigned row_kinds_base(const int16_t* __restrict slot, const int16_t* __restrict b,
                                          size_t width) noexcept {
  return row_kinds_body(slot, b, width);
}
[[gnu::noinline]] void painted_row_base(const uint32_t* __restrict keys, const int16_t* __restrict slot,
                                        uint32_t* __restrict out, size_t width) noexcept {
  painted_row_body(keys, slot, out, width);
}
#if defined(GIFSMITH_X86_SIMD)
[[gnu::noinline]] __attribute__((target("avx2"))) void swap_alone_row_avx2(
    const uint32_t* __restrict row, const uint32_t* __restrict here, const uint32_t* __restrict above,
    const uint32_t* __restrict below, int16_t* __restrict a, int16_t* __restrict b, size_t width) noexcept {
  swap_alone_row_body(row, here, above, below, a, b, width);
}
[[gnu::noinline]] __attribute__((target("avx2"))) unsigned row_kinds_avx2(const int16_t* __restrict slot,
                                                                          const int16_t* __restrict b,
                                                                          size_t width) noexcept {
  return row_kinds_body(slot, b, width);
}
[[gnu::noinline]] __attribute__((target("avx2"))) void painted_row_avx2(const uint32_t* __restrict keys,
                                                                        const int16_t* __restrict slot,
                                                                        uint32_t* __restrict out,
                                                                        size_t width) noexcept {
  painted_row_body(keys, slot, out, width);
}
#endif

struct SwapRows {
  decltype(&swap_alone_row_base) swap_alone_row = swap_alone_row_base;
  decltype(&row_kinds_base) row_kinds = row_kinds_base;
  decltype(&painted_row_base) painted_row = painted_row_base;
};
SwapRows swap_rows() noexcept {
  SwapRows rows;
#if defined(GIFSMITH_X86_SIMD)
  if (cpu::avx2()) rows = SwapRows{swap_alone_row_avx2, row_kinds_avx2, painted_row_avx2};
#endif
  return rows;
}

// Fills that continue the run to the left where a pixel left as it is may,
// with kAbove the pixel above first (rows of `width`). Only a pixel left as
// it is has a second option, so a run goes on through it exactly when the
// value before it is that option: its first option is the pixel's value
// both when the run goes on with it and when the run stops.
template <bool kAbove>
[[gnu::noinline]] void fill_runs(const int16_t* __restrict a, const int16_t* __restrict b, size_t count,
                                 size_t width, uint8_t* __restrict out) noexcept {
  // (-2 equals no option: nothing is before the first pixel or above the
  // first row.)
  int previous = -2;
  size_t k = 0;
  if constexpr (!kAbove) {
    // Blocks where the run cannot go on (no pixel's second option is the
    // first option before it, nor the value before the block) take every
    // first option; blocks of one second option that the run enters keep
    // it (told apart with vector compares); other blocks go pixel by pixel.
    constexpr size_t kBlock = 16;
    if (count > 0) {
      out[0] = static_cast<uint8_t>(a[0]);
      previous = a[0];
      k = 1;
    }
    for (; k + kBlock <= count; k += kBlock) {
      const int16_t* const before = a + k - 1;
      const int16_t* const second = b + k;
#if GIFSMITH_X86_SIMD
      auto load = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      const __m128i b0 = load(second), b1 = load(second + 8);
      if (previous != second[0]) {
        const __m128i goes_on = _mm_or_si128(_mm_cmpeq_epi16(load(before), b0), _mm_cmpeq_epi16(load(before + 8), b1));
        if (_mm_movemask_epi8(goes_on) == 0) {
          const __m128i low = _mm_set1_epi16(0xFF);
          const __m128i first = _mm_packus_epi16(_mm_and_si128(load(before + 1), low),
                                                 _mm_and_si128(load(before + 9), low));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), first);
          previous = before[kBlock];
          continue;
        }
      } else {
        const __m128i run = _mm_set1_epi16(static_cast<int16_t>(previous));
        if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(b0, run), _mm_cmpeq_epi16(b1, run))) == 0xFFFF) {
          std::memset(out + k, previous, kBlock);
          continue;
        }
      }
#else
      if (previous != second[0]) {
        unsigned goes_on = 0;
        for (size_t j = 0; j < kBlock; ++j) goes_on |= before[j] == second[j] ? 1u : 0u;
        if (goes_on == 0) {
          for (size_t j = 0; j < kBlock; ++j) out[k + j] = static_cast<uint8_t>(before[j + 1]);
          previous = before[kBlock];
          continue;
        }
      } else {
        unsigned other = 0;
        for (size_t j = 0; j < kBlock; ++j) other |= second[j] != second[0] ? 1u : 0u;
        if (other == 0) {
          std::memset(out + k, previous, kBlock);
          continue;
        }
      }
#endif
      for (size_t j = k; j < k + kBlock; ++j) {
        const int index = previous == b[j] ? b[j] : a[j];
        out[j] = static_cast<uint8_t>(index);
        previous = index;
      }
    }
  }
  for (; k < count; ++k) {
    const int ak = a[k], bk = b[k];
    int index = previous == bk ? bk : ak;
    if constexpr (kAbove) {
      const int above = k >= width ? out[k - width] : -2;
      index = above == ak ? ak : above == bk ? bk : index;
    }
    out[k] = static_cast<uint8_t>(index);
    previous = index;
  }
}

}  // namespace

std::span<const uint8_t> VectorOutput::bytes() const noexcept { return bytes_; }

bool VectorOutput::replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  try {
    if (bytes.size() == length) {
      if (length != 0) std::memcpy(bytes_.data() + offset, bytes.data(), length);
    } else {
      // Room first: once bytes are erased, nothing may fail. The stream
      // grows by a frame at a time, so its room grows by half at least
      // (room for just the new bytes copied the whole stream each frame).
      const size_t needed = bytes_.size() - length + bytes.size();
      if (needed > bytes_.capacity()) bytes_.reserve(std::max(needed, bytes_.capacity() + bytes_.capacity() / 2));
      bytes_.erase(bytes_.begin() + static_cast<ptrdiff_t>(offset),
                   bytes_.begin() + static_cast<ptrdiff_t>(offset + length));
      bytes_.insert(bytes_.begin() + static_cast<ptrdiff_t>(offset), bytes.begin(), bytes.end());
    }
  } catch (...) {
    return false;
  }
  return true;
}

Rect detail::unite(const Rect& a, const Rect& b) noexcept {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const size_t l = std::min(a.left, b.left), t = std::min(a.top, b.top);
  const size_t r = std::max(size_t{a.left} + a.width, size_t{b.left} + b.width);
  const size_t bo = std::max(size_t{a.top} + a.height, size_t{b.top} + b.height);
  return Rect{static_cast<uint16_t>(l), static_cast<uint16_t>(t), static_cast<uint16_t>(r - l),
              static_cast<uint16_t>(bo - t)};
}

const char* message(OptimizeError error) noexcept {
  switch (error) {
    case OptimizeError::None:
      return "";
    case OptimizeError::OutOfMemory:
      return "out of memory";
    case OptimizeError::TooManyColors:
      return "the change needs more than 256 colors";
  }
  return "";
}

// One planned image: its rectangle, indices and colours.
struct Optimizer::Frame {
  Rect rect;
  std::vector<uint8_t> indices;
  bool local = false;
  std::vector<uint8_t> palette;  // RGB, local tables only
  int transparent = -1;
  uint16_t delay = 0;
  bool needs_user_input = false;
  std::vector<uint8_t> data;  // the LZW data when already coded
  uint8_t code_size = 0;
  std::vector<uint8_t> image;  // the image's bytes from that data, once made
};

size_t Optimizer::memory_bytes(uint16_t width, uint16_t height) noexcept {
  const size_t pixels = size_t{width} * height;
  return pixels * 4 + kPaletteBytes + kLookupSlots * 5;
}

Optimizer::Optimizer(uint16_t width, uint16_t height, uint16_t screen_width, uint16_t screen_height,
                     std::span<const uint8_t> global, std::span<uint8_t> memory, bool grow_global) noexcept
    : memory_(memory), width_(width), height_(height), screen_width_(screen_width),
      screen_height_(screen_height), grow_global_(grow_global) {
  std::memset(memory_.data(), 0, canvas_bytes());
  std::memset(global_lookup(), 0, kLookupSlots * 4);
  uint8_t* table = global_palette();
  std::memset(table, 0, kPaletteBytes);
  if (grow_global) {
    global_entries_ = 2;  // as Writer::start writes an empty palette
    return;
  }
  const size_t colours = std::min<size_t>(global.size() / 3, 256);
  if (colours == 0) return;
  global_entries_ = table_entries(colours);
  global_assigned_ = global_entries_;  // the black padding is there to paint with too
  std::memcpy(table, global.data(), colours * 3);
  for (size_t i = 0; i < global_entries_; ++i) remember_global(i);
}

// Each colour maps to its first entry (keys carry alpha 255, so no key is
// 0, the empty slot).
void Optimizer::remember_global(size_t index) noexcept {
  uint32_t* lookup = global_lookup();
  uint8_t* values = reinterpret_cast<uint8_t*>(lookup + kLookupSlots);
  const uint32_t key = colour_key(global_palette() + 3 * index);
  for (size_t s = slot_of(key);; s = (s + 1) & (kLookupSlots - 1)) {
    if (lookup[s] == key) return;
    if (lookup[s] == 0) {
      lookup[s] = key;
      values[s] = static_cast<uint8_t>(index);
      return;
    }
  }
}

// Gives `colours` the next entries of the global table and rewrites the
// table in the stream (13 bytes in, after the logical screen descriptor,
// whose packed byte at 10 holds the table size).
bool Optimizer::grow_table(std::span<const uint32_t> colours, size_t at_least, OptimizerOutput& out) noexcept {
  const size_t assigned = global_assigned_ + colours.size();
  const uint16_t entries =
      std::max<uint16_t>(std::max(global_entries_, table_entries(assigned)), static_cast<uint16_t>(at_least));
  // The new table is made aside: a replace may move the memory the
  // optimiser's own table lives in.
  uint8_t saved[kPaletteBytes], grown[kPaletteBytes];
  std::memcpy(saved, global_palette(), kPaletteBytes);
  std::memcpy(grown, saved, kPaletteBytes);
  for (size_t i = 0; i < colours.size(); ++i) colour_bytes(colours[i], grown + 3 * (global_assigned_ + i));
  unsigned s = 0;
  while ((2u << s) < entries) ++s;
  const uint8_t packed = static_cast<uint8_t>(0x80 | s << 4 | s);
  if (!out.replace(13, 3 * size_t{global_entries_}, {grown, 3 * size_t{entries}})) return false;
  if (!out.replace(10, 1, {&packed, 1})) {
    // The old table back: the stream only shrinks.
    out.replace(13, 3 * size_t{entries}, {saved, 3 * size_t{global_entries_}});
    return false;
  }
  std::memcpy(global_palette(), grown, kPaletteBytes);
  if (open_) open_start_ += 3 * (size_t{entries} - global_entries_);
  if (first_.sealed) first_.start += 3 * (size_t{entries} - global_entries_);
  for (Painted& painted : painted_) painted.start += 3 * (size_t{entries} - global_entries_);
  for (size_t i = global_assigned_; i < assigned; ++i) remember_global(i);
  global_assigned_ = static_cast<uint16_t>(assigned);
  global_entries_ = entries;
  return true;
}

void Optimizer::resume(std::span<const uint8_t> canvas) noexcept {
  uint32_t* shown = shown_pixels();
  for (size_t i = 0; i < pixels() && 4 * i + 3 < canvas.size(); ++i) shown[i] = target_key(canvas.data(), i);
  open_ = false;
  resumed_ = true;
}

uint32_t* Optimizer::shown_pixels() noexcept { return reinterpret_cast<uint32_t*>(memory_.data()); }

// Memory: the shown canvas, the global table's lookup (keys, then
// indices) and the global table, so that the word-sized parts stay
// aligned. The open and the first frame's indices and local tables are
// read back from the stream on the rare occasions they are needed.
inline uint32_t* Optimizer::global_lookup() noexcept {
  return reinterpret_cast<uint32_t*>(memory_.data() + canvas_bytes());
}
uint8_t* Optimizer::global_palette() noexcept { return memory_.data() + canvas_bytes() + kLookupSlots * 5; }

inline int Optimizer::global_index(uint32_t colour) noexcept {
  if (global_assigned_ == 0) return -1;
  const uint32_t* lookup = global_lookup();
  return find_slot_value(lookup, reinterpret_cast<const uint8_t*>(lookup + kLookupSlots), colour);
}

// A writer for single images, which may use the global table when there
// is one (only its presence matters: the table itself is in the stream).
Writer Optimizer::image_writer() noexcept {
  Writer writer;
  if (global_entries_ != 0) {
    const uint8_t black[3] = {0, 0, 0};
    writer.start(1, 1, black);
    writer.take_stream();
  }
  return writer;
}

bool Optimizer::patch_open(uint8_t disposal, uint16_t delay, OptimizerOutput& out) noexcept {
  const uint8_t bytes[3] = {
      static_cast<uint8_t>(disposal << 2 | (open_user_input_ ? 0x02 : 0) | (open_transparent_ >= 0 ? 0x01 : 0)),
      static_cast<uint8_t>(delay), static_cast<uint8_t>(delay >> 8)};
  if (!out.replace(open_start_ + 3, 3, bytes)) return false;
  open_disposal_ = disposal;
  return true;
}

OutputImage Optimizer::image_of(const Frame& frame) noexcept {
  OutputImage image;
  image.left = frame.rect.left;
  image.top = frame.rect.top;
  image.width = frame.rect.width;
  image.height = frame.rect.height;
  image.delay = frame.delay;
  image.disposal = kKeep;
  image.needs_user_input = frame.needs_user_input;
  if (frame.transparent >= 0) image.transparent = static_cast<uint8_t>(frame.transparent);
  if (frame.local) image.palette = std::span<const uint8_t>(frame.palette);
  image.indices = frame.indices;
  return image;
}

// The memory writing `frame` needs, had before anything of the frame is
// committed: room for its entry in painted_ (nothing may fail once it is
// written), and its image's bytes when its data is coded. Again, it costs
// nothing.
bool Optimizer::prepare_write(Frame& frame) noexcept {
  try {
    if (renaming_ && painted_.size() == painted_.capacity()) {
      painted_.reserve(std::max<size_t>(16, 2 * painted_.size()));
    }
    if (!frame.data.empty() && frame.image.empty()) frame.image = image_bytes(image_of(frame), frame.code_size, frame.data);
  } catch (...) {
    return false;
  }
  return true;
}

OptimizeError Optimizer::write_frame(Frame& frame, OptimizerOutput& out) noexcept {
  const OutputImage image = image_of(frame);
  size_t length = 0;
  const size_t at = out.size();
  if (!prepare_write(frame)) return OptimizeError::OutOfMemory;
  if (!frame.data.empty()) {
    if (!out.replace(at, 0, frame.image)) return OptimizeError::OutOfMemory;
    length = frame.image.size();
  } else {
    Writer writer = image_writer();
    if (writer.write_image(image) != WriteError::None) return OptimizeError::OutOfMemory;
    if (!out.replace(at, 0, writer.stream())) return OptimizeError::OutOfMemory;
    length = writer.stream().size();
  }
  // The frame before, as it ends up (widened, it may have grown).
  if (!refresh_open_painted()) {
    renaming_ = false;
    std::vector<Painted>().swap(painted_);
  }
  if (open_ && open_is_first_) {
    first_.sealed = true;
    first_.global = open_paints_global_;
    first_.start = open_start_;
    first_.length = open_length_;
    first_.rect = open_rect_;
    first_.delay = open_delay_;
    first_.user_input = open_user_input_;
    first_.disposal = open_disposal_;
    first_.transparent = open_transparent_;
  }
  open_is_first_ = !open_ && !resumed_;
  open_disposal_ = kKeep;
  open_ = true;
  open_start_ = at;
  open_length_ = length;
  open_rect_ = frame.rect;
  open_delay_ = frame.delay;
  open_user_input_ = frame.needs_user_input;
  open_local_ = frame.local;
  open_paints_global_ = !frame.local && std::any_of(frame.indices.begin(), frame.indices.end(),
                                                   [&](uint8_t i) { return i != frame.transparent; });
  if (open_paints_global_) ++global_frames_;
  painted_open_ = false;
  budget_bytes_ += 2 * (size_t{frame.rect.width} * frame.rect.height);
  if (open_paints_global_ && renaming_) {
    // The frames a later order renames: the first (whatever its size) and
    // small ones, a bounded number of them.
    constexpr size_t kPaintedFrames = 1024;
    const size_t area = size_t{frame.rect.width} * frame.rect.height;
    if (resumed_ || !grow_global_ || painted_.size() == kPaintedFrames ||
        (!painted_.empty() && area > std::max<size_t>(4096, pixels() / 16))) {
      renaming_ = false;
      std::vector<Painted>().swap(painted_);
    } else {
      Painted painted;
      painted.start = at;
      painted.length = length;
      painted.rect = frame.rect;
      if (area <= 4096) {
        for (uint8_t i : frame.indices) painted.used[i >> 6] |= uint64_t{1} << (i & 63);
      } else {
        // A big first frame counts as having every index its codes allow.
        const size_t below = size_t{1} << lzw_min_code_size(frame.indices);
        for (size_t i = 0; i < below; ++i) painted.used[i >> 6] |= uint64_t{1} << (i & 63);
      }
      painted_.push_back(painted);
      painted_open_ = true;
    }
  }
  open_colors_ = static_cast<uint16_t>(frame.palette.size() / 3);
  open_transparent_ = frame.transparent;
  return OptimizeError::None;
}

OptimizeError Optimizer::write_no_change(uint16_t delay, bool needs_user_input, OptimizerOutput& out) noexcept {
  try {
    Frame frame;
    frame.rect = Rect{0, 0, 1, 1};
    frame.indices.assign(1, 0);
    frame.transparent = 0;
    frame.delay = delay;
    frame.needs_user_input = needs_user_input;
    if (global_entries_ == 0) {
      frame.local = true;
      frame.palette.assign(3, 0);
    }
    return write_frame(frame, out);
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
}

// While the open frame is the only one painting with the global table (the
// first frame, which filled it), the table may still be put in any order:
// the colours `first` (the next frame's) move to the front, so that small
// frames after it use small indices and short codes, and the open frame is
// written again with the new indices.
OptimizeError Optimizer::reorder_global(std::span<const uint32_t> first, Rect near, OptimizerOutput& out) noexcept {
  // Colours the table lacks join it first, so that they can move up too.
  try {
    std::vector<uint32_t> missing;
    for (uint32_t colour : first) {
      if (global_index(colour) < 0) missing.push_back(colour);
    }
    if (!missing.empty() && global_assigned_ + missing.size() <= 256 &&
        !grow_table(missing, 0, out)) {
      return OptimizeError::OutOfMemory;
    }
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
  const size_t assigned = global_assigned_, entries = global_entries_;
  uint8_t perm[256];
  bool placed[256] = {};
  size_t next = 0, old_max = 0;
  for (uint32_t colour : first) {
    const int gi = global_index(colour);
    if (gi < 0 || placed[gi]) continue;
    old_max = std::max<size_t>(old_max, static_cast<size_t>(gi));
    perm[gi] = static_cast<uint8_t>(next++);
    placed[gi] = true;
  }
  auto bits = [](size_t v) {
    unsigned b = 1;
    while ((size_t{1} << b) <= v) ++b;
    return b;
  };
  // Worth it only when the next frame's codes get shorter (its transparent
  // entry comes right after its colours).
  if (next == 0 || bits(old_max + 1) <= bits(next)) return OptimizeError::None;
  // The frame that filled the table, still open or written before, as the
  // stream holds it.
  const bool open_first = !first_.sealed;
  const Rect rect = open_first ? open_rect_ : first_.rect;
  const size_t start = open_first ? open_start_ : first_.start;
  const size_t length = open_first ? open_length_ : first_.length;
  std::vector<uint8_t> stored;
  try {
    if (!read_written(out.bytes(), start, length, size_t{rect.width} * rect.height, stored)) {
      return OptimizeError::OutOfMemory;
    }
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
  {
    // The other colours by how close the first frame has them to this
    // change (later changes tend to happen near it: the colours they paint
    // back get small indices too), then in table order.
    std::array<uint32_t, 256> distance;
    distance.fill(UINT32_MAX);
    for (size_t y = 0; y < rect.height; ++y) {
      const size_t cy = y + rect.top;
      const size_t dy = cy < near.top ? near.top - cy : cy >= size_t{near.top} + near.height ? cy + 1 - (size_t{near.top} + near.height) : 0;
      const uint8_t* row = stored.data() + y * rect.width;
      for (size_t x = 0; x < rect.width; ++x) {
        const size_t cx = x + rect.left;
        const size_t dx = cx < near.left ? near.left - cx : cx >= size_t{near.left} + near.width ? cx + 1 - (size_t{near.left} + near.width) : 0;
        const uint32_t d = static_cast<uint32_t>(std::max(dx, dy));
        if (d < distance[row[x]]) distance[row[x]] = d;
      }
    }
    std::array<uint8_t, 256> rest;
    size_t count = 0;
    for (size_t i = 0; i < assigned; ++i) {
      if (!placed[i]) rest[count++] = static_cast<uint8_t>(i);
    }
    std::stable_sort(rest.begin(), rest.begin() + count, [&](uint8_t a, uint8_t b) { return distance[a] < distance[b]; });
    for (size_t i = 0; i < count; ++i) perm[rest[i]] = static_cast<uint8_t>(next++);
  }
  for (size_t i = assigned; i < entries; ++i) perm[i] = static_cast<uint8_t>(i);
  try {
    const uint8_t* table = global_palette();
    std::vector<uint8_t> reordered(3 * entries);
    for (size_t i = 0; i < entries; ++i) std::memcpy(&reordered[3 * perm[i]], table + 3 * i, 3);
    const int transparent = open_first ? open_transparent_ : first_.transparent;
    Frame frame;
    frame.rect = rect;
    frame.transparent = transparent >= 0 ? perm[transparent] : -1;
    frame.indices = std::move(stored);
    for (uint8_t& i : frame.indices) i = perm[i];
    OutputImage image;
    image.left = rect.left;
    image.top = rect.top;
    image.width = rect.width;
    image.height = rect.height;
    image.delay = open_first ? open_delay_ : first_.delay;
    image.disposal = open_first ? kKeep : first_.disposal;
    image.needs_user_input = open_first ? open_user_input_ : first_.user_input;
    if (frame.transparent >= 0) image.transparent = static_cast<uint8_t>(frame.transparent);
    image.indices = frame.indices;
    const std::vector<uint8_t> bytes = shortest_image_bytes(image, !resumed_);
    if (bytes.empty()) return OptimizeError::OutOfMemory;
    if (!out.replace(start, length, bytes)) return OptimizeError::OutOfMemory;
    const size_t written = bytes.size();
    if (open_first) {
      open_length_ = written;
      open_transparent_ = frame.transparent;
    } else {
      // The open frame comes after it and moves with it.
      if (open_) open_start_ = open_start_ + written - length;
      first_.length = written;
      first_.transparent = frame.transparent;
    }
    if (!out.replace(13, 3 * entries, reordered)) return OptimizeError::OutOfMemory;
    // (Writing may have moved the memory: the table is found again.)
    ++first_.reorders;
    // The frames renamed later: only the first paints with the table yet.
    auto perm_of = [&](size_t i) -> size_t { return i < entries ? perm[i] : i; };
    for (Painted& painted : painted_) {
      if (painted.start == start) {
        painted.length = written;
        std::array<uint64_t, 4> used{};
        for (size_t i = 0; i < 256; ++i) {
          if (painted.used[i >> 6] >> (i & 63) & 1) used[perm_of(i) >> 6] |= uint64_t{1} << (perm_of(i) & 63);
        }
        painted.used = used;
      } else if (painted.start > start) {
        painted.start = painted.start + written - length;
      }
    }
    std::memcpy(global_palette(), reordered.data(), reordered.size());
    std::memset(global_lookup(), 0, kLookupSlots * 4);
    for (size_t i = 0; i < assigned; ++i) remember_global(i);
    return OptimizeError::None;
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
}

// The open frame's entry in painted_ as the stream holds it now: widened,
// it also has its transparent index.
bool Optimizer::refresh_open_painted() noexcept {
  if (!painted_open_ || painted_.empty()) return true;
  Painted& open = painted_.back();
  if (open.length != open_length_) open.codes = 0;
  open.start = open_start_;
  open.length = open_length_;
  const Rect& r = open_rect_;
  if (r.left != open.rect.left || r.top != open.rect.top || r.width != open.rect.width ||
      r.height != open.rect.height) {
    open.rect = r;
    if (open_transparent_ < 0) return false;
    open.used[open_transparent_ >> 6] |= uint64_t{1} << (open_transparent_ & 63);
  }
  return true;
}

// Once several frames paint with the global table, a new frame whose
// colours the table holds at indices wider than their count needs may
// still get narrower codes: the table takes an order in which every frame
// written with it keeps its indices below the width of its codes (the
// indices of frames with the narrowest codes first: earliest deadline
// first), the new frame's colours and those of written frames that fit
// beside them below the new frame's width, and every frame is renamed to
// the new indices (its single-index codes rewritten: its data keeps its
// length) or, where its indices now need wider codes or fit narrower ones
// for less, coded again. When no such order exists, frames whose codes
// cost least to widen per index they free are let go one at a time while
// that costs less than the new frame and a few like it are expected to
// gain (as many codes as the frame before, narrower); the order is taken
// when the written frames grow by less than twice the new frame's gain.
// The work is bounded by the pixels of the frames written.
OptimizeError Optimizer::reorder_written(std::span<const uint32_t> colours, bool kept, OptimizerOutput& out) noexcept {
  if (!renaming_ || painted_.empty() || resumed_) return OptimizeError::None;
  try {
    return reorder_painted(colours, kept, out);
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
}

OptimizeError Optimizer::reorder_painted(std::span<const uint32_t> colours, bool kept, OptimizerOutput& out) {
  using Bits = std::array<uint64_t, 4>;
  const auto has = [](const Bits& bits, size_t i) { return (bits[i >> 6] >> (i & 63) & 1) != 0; };
  const auto set = [](Bits& bits, size_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); };
  const auto count_of = [](const Bits& bits) {
    return static_cast<size_t>(std::popcount(bits[0]) + std::popcount(bits[1]) + std::popcount(bits[2]) +
                               std::popcount(bits[3]));
  };
  // Calls `visit` with every index in `bits`.
  const auto each = [](const Bits& bits, auto&& visit) {
    for (size_t w = 0; w < 4; ++w) {
      for (uint64_t b = bits[w]; b != 0; b &= b - 1) visit(64 * w + static_cast<size_t>(std::countr_zero(b)));
    }
  };
  const size_t assigned = global_assigned_, entries = global_entries_;
  Bits wanted{};
  int widest = -1;
  for (uint32_t colour : colours) {
    const int gi = global_index(colour);
    if (gi < 0) return OptimizeError::None;
    set(wanted, static_cast<size_t>(gi));
    widest = std::max(widest, gi);
  }
  const size_t count = count_of(wanted);
  if (kept) {
    for (size_t i = 0; i < entries; ++i) {
      if (!has(wanted, i)) {
        widest = std::max(widest, static_cast<int>(i));
        break;
      }
    }
  }
  const auto size_for = [](size_t widest_index) -> unsigned {
    const uint8_t i = static_cast<uint8_t>(widest_index);
    return lzw_min_code_size({&i, 1});
  };
  size_t cap = 4;
  while (cap < count + (kept ? 1 : 0)) cap *= 2;
  if (widest < 0 || cap > assigned) return OptimizeError::None;
  const unsigned now_size = size_for(static_cast<size_t>(widest));
  if (size_for(cap - 1) >= now_size) return OptimizeError::None;
  if (!refresh_open_painted()) return OptimizeError::None;
  if (now_size == refused_size_ && (wanted[0] & ~refused_[0]) == 0 && (wanted[1] & ~refused_[1]) == 0 &&
      (wanted[2] & ~refused_[2]) == 0 && (wanted[3] & ~refused_[3]) == 0) {
    return OptimizeError::None;
  }
  const auto refuse = [&] {
    refused_ = wanted;
    refused_size_ = now_size;
    return OptimizeError::None;
  };
  const size_t frames = painted_.size();
  size_t bytes = 0;
  for (const Painted& painted : painted_) bytes += painted.length;
  // (Weighing an order costs about as much as renaming a few bytes a frame.)
  if (renamed_bytes_ + bytes > budget_bytes_) return OptimizeError::None;

  // Each frame's parts, code size (the width its indices must stay below)
  // and codes.
  const std::span<const uint8_t> stream = out.bytes();
  std::vector<WrittenParts> parts(frames);
  std::vector<uint16_t> width(frames);
  for (size_t f = 0; f < frames; ++f) {
    Painted& painted = painted_[f];
    const std::optional<WrittenParts> at = written_parts(stream, painted.start, painted.length);
    if (!at) return OptimizeError::None;
    parts[f] = *at;
    const unsigned code_size = stream[painted.start + at->code_size];
    width[f] = static_cast<uint16_t>(1u << code_size);
    if (painted.codes == 0) {
      const size_t from = painted.start + at->code_size + 1;
      if (!rename_codes<false>(stream.subspan(from, painted.start + painted.length - from), code_size, nullptr,
                               &painted.codes)) {
        return OptimizeError::None;
      }
    }
  }
  // The new frame is expected to take about as many codes as the frame
  // before it.
  const size_t expected = painted_.back().codes;
  const auto widening = [&](size_t f, unsigned from, unsigned to) {
    return (code_bits(painted_[f].codes, to) - code_bits(painted_[f].codes, from) + 7) / 8;
  };

  // The narrowest width the new frame can have this way, and the order.
  std::array<uint8_t, 256> rename;
  size_t chosen = 0;
  std::vector<uint16_t> allowed;
  std::vector<bool> joined;
  for (size_t goal = cap; size_for(goal - 1) < now_size && goal <= assigned && chosen == 0; goal *= 2) {
    const unsigned goal_size = size_for(goal - 1);
    size_t gain = 4 * (code_bits(expected, now_size) - code_bits(expected, goal_size)) / 8;
    allowed = width;
    joined.assign(frames, false);
    // Frames written with wider codes whose colours fit beside the new
    // frame's join it, the closest first.
    Bits group = wanted;
    for (size_t members = count;;) {
      size_t best = SIZE_MAX, best_extra = SIZE_MAX;
      for (size_t f = 0; f < frames; ++f) {
        if (joined[f] || width[f] <= goal) continue;
        const Bits& used = painted_[f].used;
        const size_t extra = count_of({used[0] & ~group[0], used[1] & ~group[1], used[2] & ~group[2],
                                       used[3] & ~group[3]});
        if (extra < best_extra) {
          best_extra = extra;
          best = f;
        }
      }
      if (best == SIZE_MAX || members + best_extra + 1 > goal) break;
      Bits with = group;
      for (size_t w = 0; w < 4; ++w) with[w] |= painted_[best].used[w];
      bool fits = true;
      each(with, [&](size_t i) { fits = fits && (i < assigned || i < goal); });
      if (!fits) break;
      group = with;
          members += best_extra;
      joined[best] = true;
      allowed[best] = static_cast<uint16_t>(goal);
      gain += widening(best, goal_size, size_for(width[best] - 1u));
    }
    // holding[i][c]: the frames allowed codes of c + 2 bits (widths 4 to
    // 256) that have index i; an index is due by its narrowest.
    const auto class_of = [](uint16_t by) { return static_cast<size_t>(std::countr_zero(by)) - 2; };
    std::array<std::array<uint16_t, 7>, 256> holding{};
    for (size_t f = 0; f < frames; ++f) {
      const size_t c = class_of(allowed[f]);
      each(painted_[f].used, [&](size_t i) { ++holding[i][c]; });
    }
    std::array<uint16_t, 256> deadline;
    const auto due_of = [&](size_t i) {
      uint16_t by = has(group, i) ? static_cast<uint16_t>(goal) : 256;
      for (size_t c = 0; c < 7 && (4u << c) < by; ++c) {
        if (holding[i][c] != 0) by = static_cast<uint16_t>(4u << c);
      }
      return by;
    };
    for (size_t i = 0; i < 256; ++i) deadline[i] = due_of(i);
    size_t cost = 0;
    // What widening each frame by a bit costs, once asked.
    std::vector<size_t> step(frames, SIZE_MAX);
      for (;;) {
          bool fixed = false;
      for (size_t i = assigned; i < 256; ++i) fixed = fixed || deadline[i] <= i;
      if (fixed) break;
      // Earliest deadline first, in table order within a deadline: the
      // first deadline that more indices have than it allows.
      std::array<size_t, 8> by_class{};
      for (size_t i = 0; i < assigned; ++i) ++by_class[class_of(deadline[i])];
      uint16_t due = 0;
      size_t within = 0;
      for (size_t c = 0; c < 7 && due == 0; ++c) {
        within += by_class[c];
        if (within > (4u << c)) due = static_cast<uint16_t>(4u << c);
      }
      if (due == 0) {
        std::array<uint8_t, 256> order;
        size_t placed = 0;
        for (size_t c = 0; c < 7; ++c) {
          for (size_t i = 0; i < assigned; ++i) {
            if (deadline[i] == (4u << c)) order[placed++] = static_cast<uint8_t>(i);
          }
        }
        for (size_t i = 0; i < assigned; ++i) rename[order[i]] = static_cast<uint8_t>(i);
        chosen = goal;
        break;
      }
      // Too many indices due by `due`: let go the frame due by then that
      // frees the most of them (an index shared by k such frames counts
      // 1/k) for the least widening.
      std::array<float, 256> share{};
      for (size_t i = 0; i < assigned; ++i) {
        if (deadline[i] > due || (has(group, i) && goal <= due)) continue;
        unsigned holders = 0;
        for (size_t c = 0; (4u << c) <= due; ++c) holders += holding[i][c];
        if (holders != 0) share[i] = 1.0f / static_cast<float>(holders);
      }
      size_t best = SIZE_MAX;
      float best_score = 0;
      for (size_t f = 0; f < frames; ++f) {
        if (allowed[f] > due || allowed[f] >= 256 || joined[f]) continue;
        float freed = 0;
        each(painted_[f].used, [&](size_t i) { freed += share[i]; });
        if (freed == 0) continue;
        if (step[f] == SIZE_MAX) {
          const unsigned size = size_for(allowed[f] - 1u);
          step[f] = widening(f, size, size + 1);
        }
        const float score = freed / static_cast<float>(step[f] + 1);
        if (score > best_score) {
          best_score = score;
          best = f;
        }
      }
      if (best == SIZE_MAX) break;
      cost += step[best];
      if (cost >= gain) break;
      const size_t from = class_of(allowed[best]);
      allowed[best] = static_cast<uint16_t>(2 * allowed[best]);
      step[best] = SIZE_MAX;
      each(painted_[best].used, [&](size_t i) {
        --holding[i][from];
        ++holding[i][from + 1];
        deadline[i] = due_of(i);
      });
    }
  }
  if (chosen == 0) return refuse();
  for (size_t i = assigned; i < 256; ++i) rename[i] = static_cast<uint8_t>(i);
  bool moved = false;
  for (size_t i = 0; i < assigned; ++i) moved = moved || rename[i] != i;
  if (!moved) return OptimizeError::None;

  // First the frames whose indices now need other codes, coded again
  // (narrower only when that is shorter): the order is taken when the
  // frames written grow by less than twice what the new frame is expected
  // to gain.
  std::vector<std::vector<uint8_t>> recoded(frames);
  {
    LzwEncoder lzw;
    std::vector<uint8_t> indices;
    ptrdiff_t growth = 0;
    for (size_t f = 0; f < frames; ++f) {
      const Painted& painted = painted_[f];
      size_t top = 0;
      each(painted.used, [&](size_t i) { top = std::max<size_t>(top, rename[i]); });
      const size_t code_size_at = parts[f].code_size;
      const unsigned old_size = stream[painted.start + code_size_at];
      const unsigned new_size = size_for(top);
      if (new_size == old_size) continue;
      renamed_bytes_ += painted.length;
      if (!read_written(stream, painted.start, painted.length, size_t{painted.rect.width} * painted.rect.height,
                        indices)) {
        return OptimizeError::None;
      }
      for (uint8_t& i : indices) i = rename[i];
      const std::optional<Coded> coded = code_shortest(lzw, indices, static_cast<uint8_t>(new_size));
      if (!coded) return OptimizeError::OutOfMemory;
      const std::span<const uint8_t> data = coded->data;
      const size_t length = code_size_at + 2 + data.size() + (data.size() + 254) / 255;
      if (new_size < old_size && length >= painted.length) continue;
      std::vector<uint8_t>& bytes_of = recoded[f];
      bytes_of.reserve(length);
      bytes_of.assign(stream.begin() + static_cast<ptrdiff_t>(painted.start),
                      stream.begin() + static_cast<ptrdiff_t>(painted.start + code_size_at));
      if (parts[f].transparent != 0) bytes_of[parts[f].transparent] = rename[bytes_of[parts[f].transparent]];
      bytes_of.push_back(static_cast<uint8_t>(new_size));
      append_sub_blocks(bytes_of, data);
      growth += static_cast<ptrdiff_t>(bytes_of.size()) - static_cast<ptrdiff_t>(painted.length);
    }
    const size_t expect = 2 * (code_bits(expected, now_size) - code_bits(expected, size_for(chosen - 1))) / 8;
    if (growth > static_cast<ptrdiff_t>(expect)) return refuse();
  }

  // The stream from the global table on, renamed, replaces the old one at
  // once: nothing changes when memory runs out.
  std::vector<size_t> new_start(frames), new_length(frames);
  {
    std::vector<uint8_t> renamed;
    renamed.reserve(stream.size() - 13 + 64);
    const uint8_t* table = global_palette();
    renamed.resize(3 * entries);
    for (size_t i = 0; i < entries; ++i) std::memcpy(&renamed[3 * rename[i]], table + 3 * i, 3);
    size_t at = 13 + 3 * entries;
    for (size_t f = 0; f < frames; ++f) {
      const Painted& painted = painted_[f];
      if (painted.start < at) return OptimizeError::None;
      renamed.insert(renamed.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                     stream.begin() + static_cast<ptrdiff_t>(painted.start));
      new_start[f] = 13 + renamed.size();
      const size_t image = renamed.size();
      if (!recoded[f].empty()) {
        renamed.insert(renamed.end(), recoded[f].begin(), recoded[f].end());
      } else {
        renamed.insert(renamed.end(), stream.begin() + static_cast<ptrdiff_t>(painted.start),
                       stream.begin() + static_cast<ptrdiff_t>(painted.start + painted.length));
        uint8_t* p = renamed.data() + image;
        const size_t code_size_at = parts[f].code_size;
        if (parts[f].transparent != 0) p[parts[f].transparent] = rename[p[parts[f].transparent]];
        bool renames = false;
        each(painted.used, [&](size_t i) { renames = renames || rename[i] != i; });
        if (renames) {
          renamed_bytes_ += painted.length;
          if (!rename_codes<true>({p + code_size_at + 1, painted.length - code_size_at - 1}, p[code_size_at],
                                  rename.data())) {
            return OptimizeError::None;
          }
        }
      }
      new_length[f] = renamed.size() - image;
      at = painted.start + painted.length;
    }
    renamed.insert(renamed.end(), stream.begin() + static_cast<ptrdiff_t>(at), stream.end());
    if (!out.replace(13, stream.size() - 13, renamed)) return OptimizeError::OutOfMemory;
  }
  ++first_.reorders;
  refused_size_ = 0;
  // Where the frames written went.
  const auto moved_to = [&](size_t old) {
    for (size_t f = 0; f < frames; ++f) {
      if (painted_[f].start == old) return new_start[f];
    }
    ptrdiff_t delta = 0;
    for (size_t f = 0; f < frames; ++f) {
      if (painted_[f].start < old) delta += static_cast<ptrdiff_t>(new_length[f]) - static_cast<ptrdiff_t>(painted_[f].length);
    }
    return static_cast<size_t>(static_cast<ptrdiff_t>(old) + delta);
  };
  const auto length_of = [&](size_t old, size_t length) {
    for (size_t f = 0; f < frames; ++f) {
      if (painted_[f].start == old) return new_length[f];
    }
    return length;
  };
  if (painted_open_ && open_transparent_ >= 0) open_transparent_ = rename[open_transparent_];
  if (first_.sealed && first_.global && first_.transparent >= 0 && painted_.front().start == first_.start) {
    first_.transparent = rename[first_.transparent];
  }
  if (first_.sealed) {
    first_.length = length_of(first_.start, first_.length);
    first_.start = moved_to(first_.start);
  }
  if (open_) {
    open_length_ = length_of(open_start_, open_length_);
    open_start_ = moved_to(open_start_);
  }
  for (size_t f = 0; f < frames; ++f) {
    Painted& painted = painted_[f];
    Bits used{};
    each(painted.used, [&](size_t i) { set(used, rename[i]); });
    painted.used = used;
    painted.start = new_start[f];
    painted.length = new_length[f];
    if (!recoded[f].empty()) painted.codes = 0;
  }
  uint8_t reordered[kPaletteBytes];
  std::memcpy(reordered, global_palette(), kPaletteBytes);
  const uint8_t* table = global_palette();
  for (size_t i = 0; i < entries; ++i) std::memcpy(reordered + 3 * rename[i], table + 3 * i, 3);
  std::memcpy(global_palette(), reordered, 3 * entries);
  std::memset(global_lookup(), 0, kLookupSlots * 4);
  for (size_t i = 0; i < assigned; ++i) remember_global(i);
  return OptimizeError::None;
}

// Rewrites the open frame over a wider rectangle: the added pixels are
// transparent (they leave the canvas as it was), or, when the frame has no
// free entry for transparency, their shown colour.
OptimizeError Optimizer::widen_open(Rect wider, OptimizerOutput& out) noexcept {
  try {
    Frame frame;
    frame.rect = wider;
    frame.delay = open_delay_;
    frame.needs_user_input = open_user_input_;
    frame.local = open_local_;
    frame.transparent = open_transparent_;
    // The open frame as the stream holds it.
    std::vector<uint8_t> old;
    if (!read_written(out.bytes(), open_start_, open_length_, size_t{open_rect_.width} * open_rect_.height, old,
                      open_local_ ? &frame.palette : nullptr, open_colors_)) {
      return OptimizeError::OutOfMemory;
    }
    const size_t entries = open_local_ ? open_colors_ : global_entries_;
    if (frame.transparent < 0) {
      if (open_local_ && open_colors_ < 256) {
        frame.transparent = open_colors_;
        frame.palette.insert(frame.palette.end(), 3, 0);
      } else if (!open_local_) {
        std::array<bool, 256> used{};
        for (uint8_t i : old) used[i] = true;
        for (size_t i = 0; i < entries; ++i) {
          if (!used[i]) {
            frame.transparent = static_cast<int>(i);
            break;
          }
        }
      }
    }
    if (frame.transparent < 0) return OptimizeError::TooManyColors;
    frame.indices.assign(size_t{wider.width} * wider.height, static_cast<uint8_t>(frame.transparent));
    for (size_t y = 0; y < open_rect_.height; ++y) {
      std::memcpy(frame.indices.data() + (y + open_rect_.top - wider.top) * wider.width +
                      (open_rect_.left - wider.left),
                  old.data() + y * open_rect_.width, open_rect_.width);
    }
    OutputImage image;
    image.left = wider.left;
    image.top = wider.top;
    image.width = wider.width;
    image.height = wider.height;
    image.delay = frame.delay;
    image.disposal = kKeep;
    image.needs_user_input = frame.needs_user_input;
    image.transparent = static_cast<uint8_t>(frame.transparent);
    if (frame.local) image.palette = std::span<const uint8_t>(frame.palette);
    image.indices = frame.indices;
    const std::vector<uint8_t> bytes = shortest_image_bytes(image, open_is_first_);
    if (bytes.empty()) return OptimizeError::OutOfMemory;
    if (!out.replace(open_start_, open_length_, bytes)) return OptimizeError::OutOfMemory;
    open_length_ = bytes.size();
    open_rect_ = wider;
    open_transparent_ = frame.transparent;
    if (frame.local) open_colors_ = static_cast<uint16_t>(frame.palette.size() / 3);
    return OptimizeError::None;
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }
}

OptimizeError Optimizer::add(std::span<const uint8_t> target_bytes, uint16_t delay, bool needs_user_input,
                             OptimizerOutput& out, const Rect* within, std::span<const uint32_t> spans,
                             bool may_clear) noexcept {
  const uint32_t* known = spans.size() >= 2 * size_t{height_} ? spans.data() : nullptr;
  return add_known(target_bytes, delay, needs_user_input, out, within, known, may_clear || known == nullptr);
}

OptimizeError Optimizer::add_known(std::span<const uint8_t> target_bytes, uint16_t delay, bool needs_user_input,
                                   OptimizerOutput& out, const Rect* within, const uint32_t* known,
                                   bool may_clear) noexcept {
  if (target_bytes.size() < canvas_bytes()) return OptimizeError::OutOfMemory;
  const uint8_t* target = target_bytes.data();
  uint32_t* shown = shown_pixels();
  const size_t w = width_, h = height_;
  // Where the target may differ from the shown canvas: the whole canvas for
  // the first frame (which may reach its edges) or when not told.
  Rect area{0, 0, width_, height_};
  if (within != nullptr && (open_ || resumed_)) {
    if (within->empty() || within->left >= w || within->top >= h) {
      area = Rect{};
    } else {
      area = Rect{within->left, within->top, static_cast<uint16_t>(std::min<size_t>(within->width, w - within->left)),
                  static_cast<uint16_t>(std::min<size_t>(within->height, h - within->top))};
    }
  }
  // The target's pixel, read only inside `area` (elsewhere it is shown).
  auto target_at = [&](size_t x, size_t y) -> uint32_t {
    return inside(area, x, y) ? target_key(target, y * w + x) : shown[y * w + x];
  };

  // What changed, and what must turn transparent; and each row's first
  // and last differing columns (first > last where none differs).
  // (The caller's spans when it knows them.)
  Box changed, cleared;
  std::unique_ptr<uint32_t[]> own_spans;
  if (known == nullptr) {
    own_spans.reset(new (std::nothrow) uint32_t[2 * h]);
    if (!own_spans) return OptimizeError::OutOfMemory;
    for (size_t y = 0; y < h; ++y) own_spans[2 * y] = 1, own_spans[2 * y + 1] = 0;
  }
  uint32_t* const found = own_spans.get();
  const uint32_t* const spans = known != nullptr ? known : found;
  const size_t ax0 = area.left, ax1 = size_t{area.left} + area.width;
  for (size_t y = area.top; y < size_t{area.top} + area.height; ++y) {
    const uint32_t* row = shown + y * w;
    const uint8_t* trow = target + 4 * y * w;
    size_t first = 0, last = 0;
    if (known != nullptr) {
      first = known[2 * y], last = known[2 * y + 1];
      if (first > last) continue;
    } else {
      // A row equal byte for byte is unchanged (the shown canvas is in the
      // compared form already).
      if (std::memcmp(row + ax0, trow + 4 * ax0, 4 * (ax1 - ax0)) == 0) continue;
      if (!differing_span(row, trow, ax0, ax1, first, last)) continue;
      found[2 * y] = static_cast<uint32_t>(first);
      found[2 * y + 1] = static_cast<uint32_t>(last);
    }
    changed.add_row(first, last, y);
    if (!may_clear) continue;
    // Pixels turning transparent: alpha 0 where something was shown. A
    // pass without branches tells whether the row has any.
    unsigned any = 0;
    for (size_t x = first; x <= last; ++x) any |= static_cast<unsigned>(trow[4 * x + 3] == 0) & (row[x] != 0);
    if (any == 0) continue;
    size_t cfirst = first, clast = last;
    while (!(trow[4 * cfirst + 3] == 0 && row[cfirst] != 0)) ++cfirst;
    while (!(trow[4 * clast + 3] == 0 && row[clast] != 0)) --clast;
    cleared.add_row(cfirst, clast, y);
  }

  if (open_ && changed.empty()) {
    // Nothing to draw: the time goes to the frame before when a browser
    // plays the sum as it played the two.
    if (!needs_user_input && !open_user_input_ && delay >= 2 && open_delay_ >= 2) {
      const uint32_t sum = uint32_t{open_delay_} + delay;
      if (sum <= 0xFFFF) {
        if (!patch_open(kKeep, static_cast<uint16_t>(sum), out)) return OptimizeError::OutOfMemory;
        open_delay_ = static_cast<uint16_t>(sum);
        return OptimizeError::None;
      }
      const uint32_t rest = sum - 0xFFFF;
      if (rest >= 2) {
        const uint16_t before = open_delay_;
        if (!patch_open(kKeep, 0xFFFF, out)) return OptimizeError::OutOfMemory;
        open_delay_ = 0xFFFF;
        OptimizeError error = write_no_change(static_cast<uint16_t>(rest), false, out);
        if (error != OptimizeError::None) {
          open_delay_ = before;
          patch_open(kKeep, before, out);
        }
        return error;
      }
    }
    return write_no_change(delay, needs_user_input, out);
  }

  // The open frame's disposal: clearing when something must turn
  // transparent, which needs the frame to cover all of it.
  uint8_t disposal = kKeep;
  Rect clear_rect;
  if (!open_ && !cleared.empty()) return OptimizeError::TooManyColors;
  if (open_ && !cleared.empty()) {
    disposal = kClear;
    const Rect need = cleared.rect();
    if (!contains(open_rect_, need)) {
      const Rect wider = unite(open_rect_, need);
      OptimizeError error = widen_open(wider, out);
      if (error != OptimizeError::None) return error;
      shown = shown_pixels();  // writing may have moved the memory
      if (target_offset_ != SIZE_MAX) target = memory_.data() + target_offset_;
    }
    clear_rect = open_rect_;
  }
  auto base = [&](size_t x, size_t y) -> uint32_t {
    if (disposal == kClear && inside(clear_rect, x, y)) return 0;
    return shown[y * w + x];
  };

  // The rectangle to draw: what differs from the canvas after disposal.
  Box draw = changed;
  if (disposal == kClear) {
    // Outside the target's area and the cleared frame nothing differs.
    draw = Box{};
    const Rect scan = unite(area, clear_rect);
    for (size_t y = scan.top; y < size_t{scan.top} + scan.height; ++y) {
      size_t first = SIZE_MAX, last = 0;
      for (size_t x = scan.left; x < size_t{scan.left} + scan.width; ++x) {
        if (target_at(x, y) != base(x, y)) {
          if (first == SIZE_MAX) first = x;
          last = x;
        }
      }
      if (first != SIZE_MAX) draw.add_row(first, last, y);
    }
  }
  if (!open_ && !resumed_) {
    // The first frame sets the canvas size when it is larger than the
    // screen: it has to reach the canvas's far edges then.
    if (draw.empty()) draw.add(0, 0);
    if (w > screen_width_) draw.add(w - 1, draw.y0);
    if (h > screen_height_) draw.add(draw.x0, h - 1);
  }

  try {
    Frame frame;
    frame.delay = delay;
    frame.needs_user_input = needs_user_input;
    if (draw.empty()) {
      // Only the disposal changes the canvas: one transparent pixel.
      frame.rect = Rect{0, 0, 1, 1};
    } else {
      frame.rect = draw.rect();
    }
    const Rect r = frame.rect;
    const size_t n = size_t{r.width} * r.height;

    // Colours that must be painted, and whether any pixel may be left.
    ColourSet colours;
    size_t kept = 0;
    // Per-pixel working memory, only its first n entries used (each written
    // before it is read): the caller's, kept from frame to frame, or this
    // call's own.
    OptimizerScratch own;
    OptimizerScratch& work = scratch_ != nullptr ? *scratch_ : own;
    const WorkRuns runs = hold(work, n);
    if (runs.keys == nullptr) return OptimizeError::OutOfMemory;
    const WorkRun<uint32_t> keys{runs.keys};
    const WorkRun<int16_t> slot{runs.slot};  // the colour's position in `colours`, or -1 for a pixel left as it is
    {
      size_t k = 0;
      Painter painter(colours);
      // The caller's indices, for rows not cleared (whose pixels are left
      // as they are only where equal to the canvas shown).
      const bool hinted = hint_ != nullptr && hint_->indices != nullptr;
      const Rect hint = hinted ? hint_->rect : Rect{};
      if (hinted) std::fill(std::begin(painter.slot_of_index), std::end(painter.slot_of_index), int16_t{-1});
      const size_t x_end = size_t{r.left} + r.width;
      uint32_t* const key_out = keys.data();
      int16_t* const slot_out = slot.data();
      for (size_t y = r.top; y < size_t{r.top} + r.height; ++y) {
        // The row's columns read from the target, and those cleared.
        const uint32_t* srow = shown + y * w;
        const uint8_t* trow = target + 4 * y * w;
        const bool row_read = y >= area.top && y < size_t{area.top} + area.height;
        const size_t t0 = row_read ? area.left : 0, tn = row_read ? area.width : 0;
        const bool row_cleared =
            disposal == kClear && y >= clear_rect.top && y < size_t{clear_rect.top} + clear_rect.height;
        const size_t c0 = row_cleared ? clear_rect.left : 0, cn = row_cleared ? clear_rect.width : 0;
        // The keys: the shown words, the target's where it is read. Outside
        // the row's differing columns (and the columns cleared) every pixel
        // is left as it is shown.
        const size_t row_width = x_end - r.left;
        uint32_t* const row_keys = key_out + k;
        int16_t* const row_slots = slot_out + k;
        size_t g0 = r.left, g1 = x_end;
        if (!row_cleared) {
          const uint32_t f = spans[2 * y], l = spans[2 * y + 1];
          g0 = f <= l ? std::clamp<size_t>(f, r.left, x_end) : r.left;
          g1 = f <= l ? std::clamp<size_t>(size_t{l} + 1, g0, x_end) : r.left;
          const size_t around = row_width - (g1 - g0);
          if (around != 0) {
            std::memset(row_slots, 0xFF, 2 * (g0 - r.left));
            std::memset(row_slots + (g1 - r.left), 0xFF, 2 * (x_end - g1));
            kept += around;
            std::memcpy(row_keys, srow + r.left, 4 * (g0 - r.left));
            std::memcpy(row_keys + (g1 - r.left), srow + g1, 4 * (x_end - g1));
          }
          if (g0 == g1) {
            k += row_width;
            continue;
          }
        }
        {
          const size_t t1 = std::clamp(t0 + tn, g0, g1);
          const size_t from = std::clamp(t0, g0, t1), to = std::max(from, t1);
          std::memcpy(row_keys + (g0 - r.left), srow + g0, 4 * (from - g0));
          keys_of(trow + 4 * from, row_keys + (from - r.left), to - from);
          std::memcpy(row_keys + (to - r.left), srow + to, 4 * (g1 - to));
        }
        // Pixels left as they are (equal to the canvas after disposal) get
        // -1, the others their colour's slot, the columns cleared apart.
        const size_t cs = std::clamp<size_t>(c0, g0, g1), ce = std::clamp<size_t>(c0 + cn, cs, g1);
        if (hinted && !row_cleared && y >= hint.top && y < size_t{hint.top} + hint.height && g0 >= hint.left &&
            g1 <= size_t{hint.left} + hint.width) {
          // Pixels whose indices are known, the row's as one run.
          const uint8_t* const indices = hint_->indices + (y - hint.top) * size_t{hint.width} + (g0 - hint.left);
          kept += paint_indexed(painter, row_keys + (g0 - r.left), srow + g0, indices, row_slots + (g0 - r.left),
                                g1 - g0);
          if (painter.full) return OptimizeError::TooManyColors;
          k += row_width;
          continue;
        }
        kept += paint(painter, row_keys + (g0 - r.left), srow + g0, row_slots + (g0 - r.left), cs - g0);
        kept += paint(painter, row_keys + (cs - r.left), nullptr, row_slots + (cs - r.left), ce - cs);
        kept += paint(painter, row_keys + (ce - r.left), srow + ce, row_slots + (ce - r.left), g1 - ce);
        if (painter.full) return OptimizeError::TooManyColors;
        k += row_width;
      }
    }
    // Whether a pixel left as it is is transparent, which only a table
    // without a transparent index needs to know: looked at when asked.
    int kept_clear = kept == 0 ? 0 : -1;
    auto kept_transparent = [&] {
      if (kept_clear < 0) {
        kept_clear = 0;
        for (size_t k = 0; k < n && kept_clear == 0; ++k) kept_clear = slot[k] < 0 && keys[k] == 0;
      }
      return kept_clear != 0;
    };

    // While one frame paints with the global table (the first, which filled
    // it), the table may be put in another order for this frame, a few times.
    const bool first_alone = first_.sealed ? first_.global : (open_ && open_is_first_ && open_paints_global_);
    // (Not for a frame whose colours the table cannot all take: it paints
    // with a local table whatever the order.)
    auto global_takes = [&] {
      size_t missing = 0;
      for (unsigned i = 0; i < colours.count; ++i) missing += global_index(colours.order[i]) < 0 ? 1 : 0;
      return global_assigned_ + missing <= 256;
    };
    if (grow_global_ && first_alone && global_frames_ == 1 && first_.reorders < 8 && colours.count != 0 &&
        global_takes()) {
      OptimizeError error = reorder_global({colours.order, colours.count}, r, out);
      if (error != OptimizeError::None) return error;
    } else if (grow_global_ && global_frames_ > 1 && colours.count != 0) {
      OptimizeError error = reorder_written({colours.order, colours.count}, kept != 0, out);
      if (error != OptimizeError::None) return error;
    }

    // Candidate tables: the global one when it holds every colour, and a
    // local one of exactly these colours.
    struct Table {
      bool local;
      int transparent;
      std::array<int16_t, 256> index_of_colour;  // by position in `colours`
      size_t table_bytes;                        // added to the stream
      std::vector<uint32_t> added;               // colours the global table takes first
      size_t entries = 0;                        // of the global table then
    };
    std::vector<Table> tables;
    if (global_entries_ != 0) {
      Table g{false, -1, {}, 0, {}, 0};
      std::array<bool, 256> used{};
      size_t next = global_assigned_;
      bool fits = true;
      for (unsigned i = 0; i < colours.count && fits; ++i) {
        int gi = global_index(colours.order[i]);
        if (gi < 0) {
          if (!grow_global_ || next == 256) {
            fits = false;
            break;
          }
          gi = static_cast<int>(next++);
          g.added.push_back(colours.order[i]);
        }
        g.index_of_colour[i] = static_cast<int16_t>(gi);
        used[gi] = true;
      }
      if (fits) {
        size_t entries = std::max<size_t>(global_entries_, table_entries(next));
        for (size_t i = 0; i < entries; ++i) {
          if (!used[i]) {
            g.transparent = static_cast<int>(i);
            break;
          }
        }
        if (g.transparent < 0 && kept != 0 && grow_global_ && next < 256) {
          // A table just full gets one more entry, for transparency.
          g.transparent = static_cast<int>(next);
          entries = table_entries(next + 1);
        }
        g.entries = entries;
        // The entries the table grows by: those this frame takes are paid
        // in full, the padding up to a power of two only as far as the
        // colours earlier frames lacked in the table do not suggest that
        // later frames will take it.
        const size_t grown = entries - global_entries_;
        const size_t taken = std::min(grown, g.added.size() + (static_cast<size_t>(g.transparent) == next ? 1 : 0));
        const size_t padding = grown - taken;
        g.table_bytes = 3 * (taken + padding - std::min(padding, global_misses_));
        if (g.transparent >= 0 || !kept_transparent()) tables.push_back(std::move(g));
      }
    }
    {
      Table l{true, -1, {}, 0, {}, 0};
      for (unsigned i = 0; i < colours.count; ++i) l.index_of_colour[i] = static_cast<int16_t>(i);
      if (kept != 0 && colours.count < 256) l.transparent = static_cast<int>(colours.count);
      l.table_bytes = 3 * size_t{table_entries(colours.count + (l.transparent >= 0 ? 1 : 0))};
      if (l.transparent >= 0 || !kept_transparent()) tables.push_back(l);
    }
    if (tables.empty()) return OptimizeError::TooManyColors;
    // The local table is not tried when its codes are no narrower than the
    // global table's for the painted colours and transparency: the same
    // pixels then code to the same length with the global table (whose
    // options include the local one's, as long as it has a transparent
    // index where the local one has), and the local table costs its bytes.
    if (tables.size() == 2 && !tables[0].local && (tables[0].transparent >= 0 || tables[1].transparent < 0)) {
      int widest_global = tables[0].transparent;
      for (unsigned i = 0; i < colours.count; ++i) widest_global = std::max<int>(widest_global, tables[0].index_of_colour[i]);
      const int widest_local = tables[1].transparent >= 0 ? tables[1].transparent : static_cast<int>(colours.count) - 1;
      const uint8_t g = static_cast<uint8_t>(std::max(widest_global, 0));
      const uint8_t l = static_cast<uint8_t>(std::max(widest_local, 0));
      if (lzw_min_code_size({&l, 1}) >= lzw_min_code_size({&g, 1})) tables.pop_back();
    }

    // Pixels left as they are, a few among many painted (a noisy frame that
    // changes nearly everywhere), change the data by a few codes at most
    // whichever way fills them, unless the painted pixels repeat a pattern:
    // only all transparent and the coder's choice (which follows a pattern)
    // are tried. A table without a transparent index tries every way.
    // (Whether a full code table is cleared or kept still counts: a
    // repeating pattern codes far shorter keeping it.)
    const bool few_kept = kept != 0 && kept * 128 <= n;

    // For each table, every pixel's options: `a`, the index it must have,
    // or for a pixel left as it is its own colour's index (else the
    // transparent one), and `b` the transparent index as the other choice
    // (-1 for none). Then ways of filling the pixels left as they are:
    // 0 all transparent; 1 the run to their left continued where allowed;
    // 2 their own colour where the table has it; 3 the pixel above
    // repeated where allowed; 4 and 5 the coder's choice (WildcardCoder),
    // preferring the own colour or transparency; 7 the coder's choice
    // preferring the own colour only where a painted neighbour has that
    // colour (a pixel that stays as it is inside a moving shape), else
    // transparency (the background around it). Big rectangles skip 2, 3
    // and 5.
    const WorkRun<uint8_t> indices{runs.indices};
    std::vector<uint8_t> best, best_data;
    uint8_t best_code_size = 0;
    const WorkRun<int16_t> a{runs.a};
    const WorkRun<int16_t> b{runs.b};
    size_t best_cost = SIZE_MAX;
    const Table* best_table = nullptr;
    int best_mode = 0;
    LzwEncoder lzw;
    static thread_local WildcardCoder wildcard;
    // A big rectangle is judged on its first rows (enough to tell the ways
    // apart), then only the best way is run over all of it.
    constexpr size_t kJudged = 16384;
    const bool big = n > kJudged;
    // After a big rectangle of noise (dithered frames), one mostly left as
    // it is is won by transparency first (mode 7) over the global table,
    // which over the whole rectangle also codes shorter than all
    // transparent where that wins on the judged rows: the run to the left,
    // the own colour first (capped or not), all transparent (where mode 7
    // may go) and the local table (once a way over the global one drew
    // the frame) are not tried, unless no way tried drew the frame.
    bool noisy = big && noisy_ && 2 * kept > n;
    size_t judged = big ? std::min(n, std::max<size_t>(1, kJudged / r.width) * r.width) : n;
    int top = -1;
    int top_fixed = -1;  // the widest index of the pixels with one option
    bool cut = false;    // the cap took some pixel's own colour away
    // `capped`: a pixel left as it is may take its own colour only when that
    // needs no wider codes than the painted pixels and transparency.
    static const std::array<uint32_t, kLookupSlots> no_colours{};
    // The cap of a table's options capped.
    auto cap_of = [&](const Table& table) {
      int widest = table.transparent;
      for (unsigned i = 0; i < colours.count; ++i) widest = std::max<int>(widest, table.index_of_colour[i]);
      int cap = 4;
      while (cap <= widest) cap *= 2;
      return cap;
    };
    // The local table's options made with the global table's, for its
    // first `count` pixels.
    struct Made {
      const Table* table = nullptr;
      size_t count = 0;
      Options found;
    } local_made;
    WorkVector<int16_t> local_a, local_b;
    // Options for the pixels from `from` to `count` (those before it made
    // already): top, top_fixed and cut for these alone.
    auto compute = [&](const Table& table, size_t from, size_t count, bool capped) {
      if (&table == local_made.table && from == 0 && count == local_made.count && !capped) {
        std::memcpy(a.data(), local_a.data(), 2 * count);
        std::memcpy(b.data(), local_b.data(), 2 * count);
        top = local_made.found.top;
        top_fixed = local_made.found.top_fixed;
        cut = false;
        return local_made.found.ok;
      }
      const int cap = capped ? cap_of(table) : 256;
      const uint32_t* lookup = colours.keys.data();
      const uint8_t* values = colours.values.data();
      if (!table.local) {
        // (No key is 0, so an empty lookup finds nothing and reads no value.)
        lookup = global_assigned_ != 0 ? global_lookup() : no_colours.data();
        values = reinterpret_cast<const uint8_t*>(lookup + kLookupSlots);
      }
      // The global table's first options on the judged rows make the local
      // table's too, as its trials come next (when there are pixels left as
      // they are, which only mode 0 needs no options for).
      const bool with_local = !table.local && from == 0 && !capped && kept != 0 && tables.back().local && !noisy &&
                              (!big || count < n) && !(local_made.table != nullptr && local_made.count == count);
      LocalOptions local{colours.keys.data(), colours.values.data(), tables.back().transparent, nullptr, nullptr, {}};
      if (with_local) {
        if (local_a.size() < count) local_a.resize(count), local_b.resize(count);
        local.a = local_a.data();
        local.b = local_b.data();
      }
      const Options options =
          with_local ? options_for<true>(slot.data(), keys.data(), count, table.index_of_colour.data(),
                                         table.transparent, lookup, values, cap, a.data(), b.data(), &local)
                     : options_for<false>(slot.data() + from, keys.data() + from, count - from,
                                          table.index_of_colour.data(), table.transparent, lookup, values, cap,
                                          a.data() + from, b.data() + from);
      if (with_local) local_made = Made{&tables.back(), count, local.found};
      top = options.top;
      top_fixed = options.top_fixed;
      cut = options.cut;
      return options.ok;
    };
    // The options depend only on the table, the pixels and the cap, so a
    // run of ways over one table prepares them once (mode 7's swap is
    // undone before they serve again; options capped without a cut are the
    // uncapped ones, and uncapped ones all below the cap need no cut).
    struct Prepared {
      const Table* table = nullptr;
      size_t count = 0;
      bool capped = false, ok = false, cut = false;
      int top = -1, top_fixed = -1;
      bool swapped = false;  // mode 7's swap is applied
    } prepared;
    // Puts transparency first for every pixel left as it is whose colour no
    // painted neighbour (left, right, above, below) has; its own undoing, as
    // the test reads only the keys and which pixels are painted. Wide
    // rectangles (mostly left as they are) go row by row in loops the
    // compiler vectorises, narrow ones (mostly painted) pixel by pixel;
    // these tell when they swapped none (mode 4's options) or all (mode
    // 5's): 4 or 5, else 0.
    std::vector<uint8_t> row_flags;       // per row: any pixel painted, any with two options
    std::vector<uint32_t> painted_keys;   // three rows' painted keys, and a row of none
    // From row `first` on alone (the rows before it as they are), it swaps
    // what the same test over all the rows would.
    const SwapRows swap_kernels = swap_rows();
    auto swap_alone = [&](size_t count, size_t first = 0) -> int {
      const size_t rw = r.width;
      const auto row_kinds = swap_kernels.row_kinds;
      const auto painted_row = swap_kernels.painted_row;
      const auto swap_alone_row = swap_kernels.swap_alone_row;
      if (rw < 64) {
        const int16_t* const ps = slot.data();
        const uint32_t* const pk = keys.data();
        size_t two = 0, swapped = 0;
        for (size_t k = first * rw, x = 0; k < count; ++k, x = x + 1 == rw ? 0 : x + 1) {
          if (b[k] < 0) continue;
          ++two;
          const uint32_t key = pk[k];
          const bool near = (x > 0 && ps[k - 1] >= 0 && pk[k - 1] == key) ||
                            (x + 1 < rw && ps[k + 1] >= 0 && pk[k + 1] == key) ||
                            (k >= rw && ps[k - rw] >= 0 && pk[k - rw] == key) ||
                            (k + rw < count && ps[k + rw] >= 0 && pk[k + rw] == key);
          if (!near) {
            std::swap(a[k], b[k]);
            ++swapped;
          }
        }
        return swapped == 0 ? 4 : swapped == two ? 5 : 0;
      }
      // A row without two options has nothing to swap; one with no painted
      // pixel in it or next to it swaps every pixel with two. The others
      // compare with rows of painted keys (0 where not painted, and at both
      // ends: a pixel with two options is opaque, so its key is never 0),
      // three kept at a time.
      const size_t rows = count / rw, stride = rw + 2;
      if (row_flags.size() < 2 * rows) row_flags.resize(2 * rows);
      if (painted_keys.size() < 4 * stride) painted_keys.resize(4 * stride);
      uint8_t* const row_painted = row_flags.data();
      uint8_t* const row_free = row_painted + rows;
      for (size_t y = first > 0 ? first - 1 : 0; y < rows; ++y) {
        const int16_t* const painted = slot.data() + y * rw;
        const int16_t* const other = b.data() + y * rw;
        const unsigned kinds = row_kinds(painted, other, rw);
        row_painted[y] = kinds & 1;
        row_free[y] = kinds >> 1;
      }
      uint32_t* const none_painted = painted_keys.data() + 3 * stride;
      std::memset(none_painted, 0, 4 * stride);
      size_t held[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
      auto keys_painted = [&](size_t y) -> const uint32_t* {
        if (!row_painted[y]) return none_painted;
        uint32_t* const out = painted_keys.data() + (y % 3) * stride;
        if (held[y % 3] != y) {
          const uint32_t* const row = keys.data() + y * rw;
          const int16_t* const painted = slot.data() + y * rw;
          out[0] = out[rw + 1] = 0;
          painted_row(row, painted, out + 1, rw);
          held[y % 3] = y;
        }
        return out;
      };
      for (size_t y = first, k0 = first * rw; y < rows; ++y, k0 += rw) {
        if (!row_free[y]) continue;
        int16_t* const ra = a.data() + k0;
        int16_t* const rb = b.data() + k0;
        const bool up = y > 0 && row_painted[y - 1], down = y + 1 < rows && row_painted[y + 1];
        if (!up && !down && !row_painted[y]) {
          swap_alone_row(nullptr, nullptr, nullptr, nullptr, ra, rb, rw);
          continue;
        }
        const uint32_t* const row = keys.data() + k0;
        const uint32_t* const here = keys_painted(y);
        const uint32_t* const above = up ? keys_painted(y - 1) + 1 : none_painted;
        const uint32_t* const below = down ? keys_painted(y + 1) + 1 : none_painted;
        swap_alone_row(row, here, above, below, ra, rb, rw);
      }
      return 0;
    };
    // The options prepared, as options_for() made them.
    auto unswapped = [&] {
      if (prepared.swapped) swap_alone(prepared.count);
      prepared.swapped = false;
    };
    // The best way's options over the judged rows, put aside when those of
    // another table (or cap) replace them, so that the whole rectangle then
    // needs only the rows after them.
    Prepared saved;
    WorkVector<int16_t> saved_a, saved_b;
    // `keep_swap`: mode 7's swap may stay on the options made already,
    // the first `swapped_count` of them (the caller swaps the others).
    size_t swapped_count = 0;
    auto prepare = [&](const Table& table, size_t count, bool capped, bool keep_swap = false) {
      swapped_count = 0;
      if (prepared.table == &table && prepared.count == count &&
          (prepared.capped == capped || (prepared.capped && !prepared.cut) ||
           (capped && prepared.ok && prepared.top < cap_of(table)))) {
        unswapped();
        prepared.capped = capped;
        top = prepared.top;
        top_fixed = prepared.top_fixed;
        cut = prepared.cut;
        return prepared.ok;
      }
      // Options made already for the first pixels, in place or put aside.
      Prepared base;
      if (prepared.table == &table && prepared.capped == capped && prepared.ok && prepared.count < count) {
        base = prepared;
      } else {
        if (prepared.table != nullptr && prepared.ok && prepared.table == best_table &&
            prepared.capped == (best_mode == 6) && prepared.count < n) {
          // (Put aside with mode 7's swap as it is.)
          saved_a.assign(a.begin(), a.begin() + static_cast<ptrdiff_t>(prepared.count));
          saved_b.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(prepared.count));
          saved = prepared;
        }
        if (saved.table == &table && saved.capped == capped && saved.count < count) {
          std::memcpy(a.data(), saved_a.data(), 2 * saved.count);
          std::memcpy(b.data(), saved_b.data(), 2 * saved.count);
          base = saved;
        }
      }
      prepared.table = nullptr;  // in case of an early return below
      prepared.swapped = false;
      if (base.table != nullptr && base.swapped) {
        prepared.count = base.count;
        prepared.swapped = true;
        if (!keep_swap) unswapped();
      }
      swapped_count = prepared.swapped ? base.count : 0;
      prepared.swapped = false;
      const size_t from = base.table != nullptr ? base.count : 0;
      const bool ok = compute(table, from, count, capped);
      if (from != 0) {
        top = std::max(top, base.top);
        top_fixed = std::max(top_fixed, base.top_fixed);
        cut = cut || base.cut;
      }
      prepared = Prepared{&table, count, capped, ok, cut, top, top_fixed};
      return ok;
    };
    auto usable = [&](const Table& table, int mode) {
      if (kept == 0) return mode == 0;  // no choices: mode 0 is all there is
      if (few_kept && table.transparent >= 0) return mode == 0 || mode == 7;
      if (big && (mode == 2 || mode == 3)) return false;
      if (noisy && (table.local ? best_table != nullptr
                                : mode == 1 || mode == 4 || mode == 6 || (mode == 0 && table.transparent >= 0))) {
        return false;
      }
      if (mode == 6) return !table.local;  // local tables are as narrow as their colours
      // Mode 7 refines 5 where shapes move over a background left as it
      // is: big rectangles try it in place of 5. A local table holds only
      // the painted colours, so few pixels left as they are have their own:
      // it tries 0, 1 and 4 alone (the others did not come out shorter).
      if (mode == 5 && big) return false;
      if (table.local && mode != 0 && mode != 1 && mode != 4) return false;
      return (mode != 0 && mode != 5 && mode != 7) || table.transparent >= 0;
    };
    // The coder's choice also gives the length of its LZW data (and the
    // data, into `codes`, when `emit`), which is the data of the chosen
    // indices when they need as wide codes as the options: `resolved` says
    // so. With a budget the choice stops once that data is sure to be
    // longer (`indices` then holds only part of it).
    std::unique_ptr<uint8_t[]> codes;  // left unset: the coder writes before anything reads
    size_t codes_room = 0;
    struct Resolved {
      bool valid = false;   // the coder's choice ran
      bool exact = false;   // its data is the chosen indices' data
      uint8_t code_size = 0;
      WildcardCoder::Data data;
    } resolved;
    auto fill = [&](const Table& table, int mode, size_t count, bool emit = false, size_t budget = SIZE_MAX) {
      resolved = Resolved{};
      if (mode >= 4) {
        // 4: the pixel's own colour first, 5: transparency first (the
        // options in the other order), 7: transparency first where alone
        // (the options as swap_alone() left them).
        const int16_t* const preferred = mode == 5 ? b.data() : a.data();
        const int16_t* const other = mode == 5 ? a.data() : b.data();
        const uint8_t widest = static_cast<uint8_t>(top);
        const uint8_t widest_fixed = static_cast<uint8_t>(std::max(top_fixed, 0));
        const uint8_t code_size = lzw_min_code_size({&widest, 1});
        // The chosen indices need codes as wide as the options when a pixel
        // without a choice does.
        const bool sure = lzw_min_code_size({&widest_fixed, 1}) == code_size;
        if (emit && codes_room < 3 * count + 16) {
          codes.reset(new uint8_t[3 * count + 16]);
          codes_room = 3 * count + 16;
        }
        // A trial on the judged rows keeps the coder's state where the
        // options after them (mode 7's swap of their last row, made again
        // with the row below) could change its choices; the whole
        // rectangle's fill of the best way goes on from there.
        WildcardCoder::Settings settings;
        settings.codes = emit ? codes.get() : nullptr;
        settings.budget = budget;
        settings.floor = lzw_min_code_size({&widest_fixed, 1});
        if (count < n) settings.keep_before = mode == 7 ? count - r.width : count;
        settings.go_on = count == n && judged < n;
        resolved.valid = true;
        resolved.code_size = code_size;
        resolved.data = wildcard.resolve(preferred, other, count, code_size, indices.data(), settings);
        resolved.exact = !resolved.data.over && (sure || lzw_min_code_size({indices.data(), count}) == code_size);
        return;
      }
      if (mode == 0) {
        std::array<uint8_t, 512> index_of{};
        index_of[0] = static_cast<uint8_t>(table.transparent);
        for (unsigned i = 0; i < colours.count; ++i) index_of[i + 1] = static_cast<uint8_t>(table.index_of_colour[i]);
        fill_painted(slot.data(), count, index_of.data(), indices.data());
      } else if (mode == 2) {
        fill_first(a.data(), count, indices.data());
      } else if (mode == 1) {
        fill_runs<false>(a.data(), b.data(), count, r.width, indices.data());
      } else {
        fill_runs<true>(a.data(), b.data(), count, r.width, indices.data());
      }
    };
    // The coder's choice that filled the table (`chosen`, its data exact):
    // the shorter of its data and the same indices' data keeping the full
    // table, as code_within() chooses (Keep only when strictly shorter;
    // kOver when both are longer than `budget`), with its bytes when `emit`.
    auto kept_or_cleared = [&](const uint8_t* chosen, size_t count, bool emit, size_t budget) -> Coded {
      const size_t clear_size = resolved.data.bytes <= budget ? resolved.data.bytes : kOver;
      const size_t keep_budget = clear_size == kOver ? budget : clear_size - 1;
      const WildcardCoder::Data keep =
          wildcard.kept_way(chosen, count, resolved.code_size, emit ? codes.get() : nullptr, keep_budget);
      if (!keep.over && keep.bytes <= keep_budget) {
        return Coded{keep.bytes, emit ? std::span<const uint8_t>(wildcard.kept_codes(), keep.bytes)
                                      : std::span<const uint8_t>{}};
      }
      return Coded{clear_size, emit && clear_size != kOver ? std::span<const uint8_t>(codes.get(), clear_size)
                                                           : std::span<const uint8_t>{}};
    };
    const WorkRun<uint8_t> tried{runs.tried};  // the indices of the last way coded
    const Table* tried_table = nullptr;
    size_t tried_count = 0;
    // The longest LZW data with which a way over `table` still costs less
    // than the best so far; 0 when none can (every data has a byte).
    auto budget_for = [&](const Table& table) -> size_t {
      if (best_cost == SIZE_MAX) return SIZE_MAX;
      if (best_cost <= table.table_bytes + data_bytes(1)) return 0;
      size_t size = best_cost - table.table_bytes - 2;
      while (size > 0 && data_bytes(size) + table.table_bytes >= best_cost) --size;
      return size;
    };
    for (;;) {
      for (const Table& table : tables) {
        for (int mode = 0; mode <= 7; ++mode) {
          if (!usable(table, mode)) continue;
          // Every mode starts from its own options (mode 7 swaps them);
          // mode 0 needs none, and always has them (a transparent index, or
          // no pixel left as it is).
          if (mode != 0 && !prepare(table, judged, mode == 6)) {
            if (mode != 6) break;  // the table cannot draw this frame
            continue;
          }
          // A cap that takes no colour away leaves mode 4's options.
          if (mode == 6 && !cut) continue;
          if (mode == 7) {
            // Swapping none of the options or all of them fills as mode 4
            // or 5 did (where tried), at the same cost.
            const int same = swap_alone(judged);
            prepared.swapped = true;
            if ((same == 4 && usable(table, 4)) || (same == 5 && usable(table, 5))) continue;
          }
          const size_t budget = budget_for(table);
          const bool whole = judged == n;  // a winner's data is kept
          fill(table, mode == 6 ? 4 : mode, judged, whole, budget);
          if (resolved.valid && resolved.data.over) {
            if (!resolved.data.filled) {
              // Both ways code alike until the table fills: this way loses.
              tried_table = nullptr;  // (its indices are only begun)
              continue;
            }
            fill(table, mode == 6 ? 4 : mode, judged, whole);
          }
          // Ways often fill alike; the same indices with the same table cost
          // the same, so only the first of them is coded.
          if (tried_table == &table && tried_count == judged &&
              std::memcmp(tried.data(), indices.data(), judged) == 0) {
            continue;
          }
          std::memcpy(tried.data(), indices.data(), judged);
          tried_table = &table;
          tried_count = judged;
          const std::span<const uint8_t> part(indices.data(), judged);
          uint8_t code_size = 0;
          std::optional<Coded> coded;
          if (resolved.valid && resolved.exact) {
            // The coder's choice counted (or wrote) the data coded clearing
            // a full table; keeping it can differ only once it filled.
            code_size = resolved.code_size;
            const std::span<const uint8_t> data(codes.get(), whole ? resolved.data.bytes : 0);
            if (!resolved.data.filled) {
              coded = Coded{resolved.data.bytes, data};
            } else {
              coded = kept_or_cleared(part.data(), judged, whole, whole ? SIZE_MAX : budget);
            }
          } else {
            code_size = lzw_min_code_size(part);
            coded = code_within(lzw, part, code_size, budget, !whole);
          }
          if (!coded) return OptimizeError::OutOfMemory;
          if (coded->size == kOver || coded->size > budget) continue;
          const size_t cost = data_bytes(coded->size) + table.table_bytes;
          if (cost < best_cost) {
            best_cost = cost;
            best_table = &table;
            best_mode = mode;
            if (resolved.valid) {
              wildcard.keep_last();
            } else {
              wildcard.forget();
            }
            if (whole) {
              best.assign(indices.begin(), indices.begin() + n);
              best_data.assign(coded->data.begin(), coded->data.end());
              best_code_size = code_size;
            }
          }
        }
      }
      if (best_table == nullptr && noisy) {
        noisy = false;
        continue;
      }
      if (best_table == nullptr || judged == n) break;
      if (best_mode != 0 && !prepare(*best_table, n, best_mode == 6, best_mode == 7)) {
        // A pixel past the judged rows rules that way out: judge them all.
        judged = n;
        best_cost = SIZE_MAX;
        best_table = nullptr;
        continue;
      }
      if (best_mode == 7) {
        // The judged rows may have the swap already, made without the rows
        // below them: only their last row is undone and made again.
        const size_t done = swapped_count / r.width;
        if (done > 0) swap_alone(swapped_count, done - 1);
        swap_alone(n, done > 0 ? done - 1 : 0);
        prepared.swapped = true;
      }
      fill(*best_table, best_mode == 6 ? 4 : best_mode, n, true);
      best.assign(indices.begin(), indices.begin() + n);
      std::optional<Coded> coded;
      if (resolved.valid && resolved.exact) {
        best_code_size = resolved.code_size;
        const std::span<const uint8_t> data(codes.get(), resolved.data.bytes);
        coded = resolved.data.filled ? kept_or_cleared(best.data(), n, true, SIZE_MAX) : Coded{data.size(), data};
      } else {
        best_code_size = lzw_min_code_size(best);
        coded = code_shortest(lzw, best, best_code_size);
      }
      if (!coded) return OptimizeError::OutOfMemory;
      best_data.assign(coded->data.begin(), coded->data.end());
      break;
    }
    if (best_table == nullptr) return OptimizeError::TooManyColors;
    frame.indices = std::move(best);
    // (The first image alone: later ones rarely fill the table so late, and
    // trying costs codings of the whole image.)
    if (!open_ && !resumed_ && !shorter_cleared(lzw, frame.indices, best_code_size, best_data)) {
      return OptimizeError::OutOfMemory;
    }
    frame.data = std::move(best_data);
    frame.code_size = best_code_size;
    frame.local = best_table->local;
    frame.transparent = best_table->transparent;
    if (frame.local) {
      const size_t entries = colours.count + (frame.transparent >= 0 ? 1 : 0);
      frame.palette.assign(3 * entries, 0);
      for (unsigned i = 0; i < colours.count; ++i) colour_bytes(colours.order[i], frame.palette.data() + 3 * i);
    }
    // A transparent index that no pixel uses is left out.
    if (frame.transparent >= 0 &&
        (frame.indices.empty() || std::memchr(frame.indices.data(), frame.transparent, frame.indices.size()) == nullptr)) {
      if (frame.local) frame.palette.resize(3 * colours.count);
      frame.transparent = -1;
    }

    // The colours the global table lacks for this frame (the first fills it).
    size_t misses = 0;
    if (open_ && grow_global_) {
      for (unsigned i = 0; i < colours.count; ++i) misses += global_index(colours.order[i]) < 0 ? 1 : 0;
    }
    // Commit: the global table's new colours, the open frame's disposal,
    // then the new frame, whose memory is had first.
    if (!prepare_write(frame)) return OptimizeError::OutOfMemory;
    if (!frame.local && (!best_table->added.empty() || best_table->entries > global_entries_)) {
      if (!grow_table(best_table->added, best_table->entries, out)) return OptimizeError::OutOfMemory;
    }
    const bool had_open = open_;
    if (had_open && disposal != kKeep) {
      if (!patch_open(disposal, open_delay_, out)) return OptimizeError::OutOfMemory;
    }
    OptimizeError error = write_frame(frame, out);
    if (error != OptimizeError::None) {
      if (had_open && disposal != kKeep) patch_open(kKeep, open_delay_, out);
      return error;
    }
    global_misses_ += misses;
    if (big) noisy_ = 20 * frame.data.size() > n;
  } catch (...) {
    return OptimizeError::OutOfMemory;
  }

  // The canvas now shows the target. (Writing may have moved the memory.)
  // Only the changed rectangle differs.
  shown = shown_pixels();
  if (target_offset_ != SIZE_MAX) target = memory_.data() + target_offset_;
  if (!changed.empty()) {
    for (size_t y = changed.y0; y <= changed.y1; ++y) {
      const size_t f = spans[2 * y], l = spans[2 * y + 1];
      if (f <= l) keys_of(target + 4 * (y * w + f), shown + y * w + f, l - f + 1);
    }
  }
  return OptimizeError::None;
}

OptimizeError Optimizer::add_at(size_t offset, uint16_t delay, bool needs_user_input, OptimizerOutput& out,
                                const Rect* within, std::span<const uint32_t> spans, bool may_clear) noexcept {
  const uint32_t* known = spans.size() >= 2 * size_t{height_} ? spans.data() : nullptr;
  target_offset_ = offset;
  const OptimizeError error = add_known({memory_.data() + offset, canvas_bytes()}, delay, needs_user_input, out,
                                        within, known, may_clear || known == nullptr);
  target_offset_ = SIZE_MAX;
  return error;
}

}  // namespace gifsmith::gif
