#include "gif/lzw_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace gifsmith::gif {
namespace {

constexpr uint32_t kMaxCodes = 4096;  // codes are at most 12 bits wide
constexpr unsigned kMaxWidth = 12;

// Input bytes handled between two checks of the room left in the scratch.
// One input byte emits at most two codes (a string and a Clear), so at most
// three bytes of output.
constexpr size_t kChunk = size_t{1} << 14;
// With a budget the chunks are shorter, so that data sure to lose stops
// soon after it is (trial codings are often no longer than one kChunk).
constexpr size_t kBudgetChunk = size_t{1} << 11;
constexpr size_t kMaxBytesPerIndex = 3;
// Room past the last whole output byte: the 8-byte store of put_code() and the
// final pending and End-of-Information codes.
constexpr size_t kSlack = 16;

inline void store_le64(uint8_t* p, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The coder between two chunks of input.
struct CoderState {
  uint32_t cur = 0;        // code of the string matched so far
  uint32_t next = 0;       // the code the next new string gets
  unsigned width = 0;      // bits per code
  uint64_t bits = 0;       // pending output bits, least significant first
  unsigned bit_count = 0;  // valid bits in `bits`, below 8 between codes
  size_t pos = 0;          // whole bytes written to the scratch
  bool filled = false;     // a string ended with all codes taken
  // Where a string first ended with all codes taken, once one has: the
  // input past the index that starts the next string, and the output up to
  // there (both ways of going on code alike until then). fill_op points
  // into the scratch during the chunk that filled.
  const uint8_t* fill_in = nullptr;
  uint8_t* fill_op = nullptr;
  size_t fill_pos = 0;
  uint64_t fill_bits = 0;
  unsigned fill_bit_count = 0;
  // Where a coder clearing the full table first puts its slots (and, the
  // table hashed, their words) aside, for a coder keeping it to start from
  // (null: nowhere).
  uint32_t* saved_slots = nullptr;
  uint32_t* saved_words = nullptr;
  uint16_t* repeat_lengths = nullptr;  // see Repeats
};

inline void put_code(CoderState& s, uint8_t* out, uint32_t code) noexcept {
  s.bits |= uint64_t{code} << s.bit_count;
  s.bit_count += s.width;
  store_le64(out + s.pos, s.bits);
  s.pos += s.bit_count >> 3;
  s.bits >>= s.bit_count & ~7u;
  s.bit_count &= 7;
}

// Design of the hot loops. The string table takes one of two forms.
//
// Flat, laid out by index: the child of string `code` by index `i` sits at
// child[i << 12 | code]. The row of the index is known as soon as the index
// is read, off the chain of dependent loads, so extending the current string
// costs one load addressed by the current code alone, and a new string is
// one store. The codes made one after another sit side by side in each row,
// so the strings in use share few cache lines. With 8-bit indices the table
// is 2 MiB, though, and beside whatever ran since the last image (a
// quantiser's tables) most of it has left the core's caches: a small image
// pays those misses again and again, a large one only while the table warms.
//
// Hashed, for 8-bit indices in small images: 2^15 words (128 KiB, which
// stays in the core's level-2 cache); the word of string `code` extended by
// `index` holds the key code << 8 | index in its high 20 bits and the
// child's code in the low 12, and a free slot holds kEmpty. At most 4094
// strings are listed, an eighth of the slots, so a lookup nearly always
// decides at its first slot (with 2^14 slots one in ten went on to the
// next, which cost more than the larger table). (A form without a branch on whether the string
// goes on, which noisy images make a coin toss, ran more instructions per
// index than the mispredictions cost.)
//
// M is a template argument so the special codes are constants. Emptying
// either table at Clear frees only the slots that were set, which
// slots[code] records.
//
// Codes go into a 64-bit accumulator; after each code its whole bytes are
// stored with one unaligned 8-byte write and dropped, so at most 7 bits stay
// behind. The caller guarantees room for the chunk, so there is no bounds
// check per byte.
//
// Code width. A decoder learns the string of the k-th code only when it
// reads code k+1, so it runs one table entry behind the encoder. Both sides
// still switch to width+1 at the same place in the stream: right after the
// code at which the next code to be assigned reaches 2^width, judged before
// the encoder assigns it. encode() applies the same test after the last
// pending code, although no string follows it: the decoder adds one on
// reading it, so End-of-Information must already be at the grown width.
constexpr unsigned kHashBits = 15;
constexpr uint32_t kHashMask = (1u << kHashBits) - 1;
static_assert(kMaxCodes <= kHashMask + 1, "a code is a slot");
// A free slot holds a key no string has: code 256 is Clear when indices
// have 8 bits, and with fewer bits no index is 255.
constexpr uint32_t kEmpty = (uint32_t{256} << 8 | 255) << 12;

// The slot where the search for string `code` extended by `index` starts:
// the code with bits that hang on the index alone, so the part that waits
// for the code of the last lookup is one instruction.
inline uint32_t hash_slot(uint32_t code, uint32_t index) noexcept {
  return code ^ ((index * 0x9E3779B1u) >> (32 - kHashBits));
}

// The two forms of the string table, as the loop below uses them: find()
// looks up string `cur` extended by `index`: true with its code when the
// table has it, and the slot it has or would take either way; add() gives
// that slot the code `next` for the string find() last missed; free()
// empties a slot.
struct FlatTable {
  uint16_t* child;
  // No code below 6 is ever a child: 0 marks a free slot.
  bool find(uint32_t cur, uint32_t index, uint32_t& slot, uint32_t& code) const noexcept {
    slot = (index << 12) | cur;
    code = child[slot];
    return code != 0;
  }
  void add(uint32_t slot, uint32_t next) const noexcept { child[slot] = static_cast<uint16_t>(next); }
  void free(uint32_t slot) const noexcept { child[slot] = 0; }
};

struct HashedTable {
  uint32_t* child;
  uint32_t key = 0;  // of the last string looked up
  bool find(uint32_t cur, uint32_t index, uint32_t& slot, uint32_t& code) noexcept {
    key = cur << 8 | index;
    slot = hash_slot(cur, index);
    uint32_t word = child[slot];
    // The word of the string sought differs from this key only in its code.
    code = word ^ (key << 12);
    if (code < kMaxCodes) return true;
    while (word != kEmpty) {
      slot = (slot + 1) & kHashMask;
      word = child[slot];
      code = word ^ (key << 12);
      if (code < kMaxCodes) return true;
    }
    return false;
  }
  void add(uint32_t slot, uint32_t next) const noexcept { child[slot] = key << 12 | next; }
  void free(uint32_t slot) const noexcept { child[slot] = kEmpty; }
  uint32_t word(uint32_t slot) const noexcept { return child[slot]; }
};

// The strings of one index repeated that the table lists: code[k << M |
// index] is the code of `index` repeated k times, for k from 1 to
// length[index] (the longest listed, as far as the coder has looked). A
// repeat extended by its own index makes the next one, so the longest is
// found again from the last one known by looking for its extension.
struct Repeats {
  uint16_t* code;
  uint16_t* length;
};

inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) v |= uint64_t{p[i]} << (8 * i);
  }
  return v;
}

// The count of bytes equal to `index` from `p` on, up to `end`.
inline size_t run_length(const uint8_t* p, const uint8_t* end, uint8_t index) noexcept {
  const uint64_t pattern = uint64_t{index} * 0x0101010101010101ull;
  const uint8_t* q = p;
  // Four words at a time while they all match, then one at a time.
  const auto differ_at = [&](size_t at) { return load_le64(q + at) ^ pattern; };
  while (end - q >= 32 && (differ_at(0) | differ_at(8) | differ_at(16) | differ_at(24)) == 0) q += 32;
  while (end - q >= 8) {
    const uint64_t differ = load_le64(q) ^ pattern;
    if (differ != 0) return static_cast<size_t>(q - p) + static_cast<size_t>(std::countr_zero(differ) >> 3);
    q += 8;
  }
  while (q != end && *q == index) ++q;
  return static_cast<size_t>(q - p);
}

// Notes in `state` where the table first filled (`p` is past the index that
// starts the next string) and, `save`, puts the full table aside. (Out of
// line and given values, so that the coder's own stay in registers.)
template <uint32_t kFirst, bool save, typename Table>
[[gnu::noinline]] void first_fill(CoderState& state, const uint8_t* p, uint8_t* op, uint64_t bits, unsigned bit_count,
                                  Table table, const uint32_t* slots) noexcept {
  state.filled = true;
  state.fill_in = p;
  state.fill_op = op;
  state.fill_bits = bits;
  state.fill_bit_count = bit_count;
  if (save && state.saved_slots != nullptr) {
    std::memcpy(state.saved_slots + kFirst, slots + kFirst, (kMaxCodes - kFirst) * sizeof *slots);
    // (A flat table's word is the code itself.)
    if constexpr (std::is_same_v<Table, HashedTable>) {
      for (uint32_t code = kFirst; code < kMaxCodes; ++code) state.saved_words[code] = table.word(slots[code]);
    }
  }
}

// The coder inside a chunk: the state with the table and the output; the
// rarely used parts stay in `state`. With kKeepFull a full table is kept as
// it is until the image ends (no Clear): the strings stay as the image's
// first part made them.
template <unsigned M, bool kKeepFull, typename Table>
struct ChunkCoder {
  static constexpr uint32_t kClear = 1u << M;
  static constexpr uint32_t kFirst = kClear + 2;
  enum Ended { kAdded, kKept, kCleared };

  Table table;
  uint32_t* slots;
  uint32_t next;
  unsigned width;
  uint32_t grow_at;
  uint64_t bits;
  unsigned bit_count;
  uint8_t* op;
  CoderState* state;

  void put(uint32_t code) noexcept {
    bits |= uint64_t{code} << bit_count;
    bit_count += width;
    store_le64(op, bits);
    op += bit_count >> 3;
    bits >>= bit_count & ~7u;
    bit_count &= 7;
  }

  // The string `ended` ends at `p`; its extension takes `slot` unless the
  // table is full.
  Ended end_string(uint32_t ended, uint32_t slot, const uint8_t* p) noexcept {
    put(ended);
    if (next != grow_at || next < kMaxCodes) [[likely]] {
      // next < grow_at <= kMaxCodes in the common case: one test for both.
      table.add(slot, next);
      slots[next] = slot;
      if (next == grow_at) {
        ++width;
        grow_at <<= 1;
      }
      ++next;
      return kAdded;
    }
    if (!state->filled) first_fill<kFirst, !kKeepFull>(*state, p, op, bits, bit_count, table, slots);
    if constexpr (!kKeepFull) {
      put(kClear);
      for (uint32_t code = kFirst; code < next; ++code) table.free(slots[code]);
      next = kFirst;
      width = M + 1;
      grow_at = 1u << width;
      std::fill(state->repeat_lengths, state->repeat_lengths + kClear, uint16_t{1});
      return kCleared;
    }
    return kKept;
  }
};

// Screen content is mostly long runs of one index. A string that ends just
// before such a run starts the next string with the run's index, and each
// string the run then makes is the longest repeat of that index the table
// lists (a repeat is always extended by the index it repeats, and the table
// lists every shorter repeat). So while the rest of the run is at least as
// long as that repeat, the coder writes the repeat's code without walking
// the table to it, one lookup a code instead of one an index, and the rest
// of the run makes a shorter repeat, whose code is listed. The codes are
// the same either way.
//
// Codes the run of `index` starting at `p` (the string so far is `index`
// alone) from `state` and returns where the input goes on. Kept out of the
// loop over indices, whose live values would not all stay in registers
// around it.
template <unsigned M, bool kKeepFull, typename Table>
[[gnu::noinline]] const uint8_t* code_run(Table table, uint32_t* slots, Repeats repeats, uint8_t* out,
                                          CoderState& state, const uint8_t* p, const uint8_t* end,
                                          uint32_t index) noexcept {
  using Coder = ChunkCoder<M, kKeepFull, Table>;
  Coder coder{table, slots, state.next, state.width, 1u << state.width, state.bits, state.bit_count, out + state.pos,
              &state};
  size_t left = run_length(p, end, static_cast<uint8_t>(index));
  uint32_t length = repeats.length[index];
  uint32_t top = repeats.code[length << M | index];
  uint32_t slot, extended;
  while (coder.table.find(top, index, slot, extended)) {
    top = extended;
    ++length;
    repeats.code[length << M | index] = static_cast<uint16_t>(top);
  }
  // From `index`, length - 1 more reach the repeat and one more ends it.
  while (left >= length) {
    left -= length;
    p += length;
    const typename Coder::Ended ended = coder.end_string(top, slot, p);
    if (ended == Coder::kKept) continue;
    if (ended == Coder::kAdded) {
      top = coder.next - 1;
      ++length;
      repeats.code[length << M | index] = static_cast<uint16_t>(top);
    } else {
      top = index;
      length = 1;
    }
    coder.table.find(top, index, slot, extended);
  }
  repeats.length[index] = static_cast<uint16_t>(length);
  state.cur = repeats.code[(left + 1) << M | index];
  state.next = coder.next;
  state.width = coder.width;
  state.bits = coder.bits;
  state.bit_count = coder.bit_count;
  state.pos = static_cast<size_t>(coder.op - out);
  return p + left;
}

// A run of one index shorter than this after a string ends is coded as any
// other indices.
constexpr size_t kRunAtLeast = 8;

// Whether a chunk of input has enough long runs to look for them after
// every string: one in sixteen of a sample of its 8-byte words (one every
// 64 bytes) all one index; the sampling stops once it has found them.
// Elsewhere the test after each string would cost more than the runs save.
inline bool has_runs(const uint8_t* in, size_t count) noexcept {
  constexpr size_t kStride = 64;
  if (count < 8) return false;
  const size_t needed = ((count - 8) / kStride + 16) / 16;
  size_t uniform = 0;
  for (size_t at = 0; at + 8 <= count; at += kStride) {
    const uint64_t word = load_le64(in + at);
    uniform += word == (word & 0xFF) * 0x0101010101010101ull;
    if (uniform == needed) return true;
  }
  return false;
}

template <unsigned M, bool kKeepFull, typename Table, bool kRuns>
void encode_chunk(const uint8_t* in, size_t count, Table table, uint32_t* slots, Repeats repeats, uint8_t* out,
                  CoderState& state) noexcept {
  using Coder = ChunkCoder<M, kKeepFull, Table>;
  Coder coder{table, slots, state.next, state.width, 1u << state.width, state.bits, state.bit_count, out + state.pos,
              &state};
  uint32_t cur = state.cur;
  const auto finish = [&] {
    state.cur = cur;
    state.next = coder.next;
    state.width = coder.width;
    state.bits = coder.bits;
    state.bit_count = coder.bit_count;
    state.pos = static_cast<size_t>(coder.op - out);
  };
  const uint8_t* const end = in + count;
  for (const uint8_t* p = in; p != end;) {
    uint32_t index = *p++;
    uint32_t slot, extended;
    if constexpr (kRuns) {
      // Where runs are, strings go on long: a loop of their own.
      while (coder.table.find(cur, index, slot, extended)) {
        cur = extended;
        if (p == end) return finish();
        index = *p++;
      }
    } else if (coder.table.find(cur, index, slot, extended)) {
      cur = extended;
      continue;
    }
    // The string ends here; its extension by `index` takes the free slot.
    coder.end_string(cur, slot, p);
    cur = index;
    if (!kRuns) continue;
    if (p != end && *p == index) [[unlikely]] {
      if (end - p >= static_cast<ptrdiff_t>(kRunAtLeast) && load_le64(p) == uint64_t{index} * 0x0101010101010101ull) {
        finish();
        p = code_run<M, kKeepFull>(coder.table, slots, repeats, out, state, p, end, index);
        cur = state.cur;
        coder.next = state.next;
        coder.width = state.width;
        coder.grow_at = 1u << state.width;
        coder.bits = state.bits;
        coder.bit_count = state.bit_count;
        coder.op = out + state.pos;
      }
    }
  }
  finish();
}

template <typename Table>
using ChunkEncoder = void (*)(const uint8_t*, size_t, Table, uint32_t*, Repeats, uint8_t*, CoderState&) noexcept;
template <bool kKeepFull, bool kRuns>
constexpr ChunkEncoder<FlatTable> kFlat[9] = {
    nullptr,
    nullptr,
    encode_chunk<2, kKeepFull, FlatTable, kRuns>,
    encode_chunk<3, kKeepFull, FlatTable, kRuns>,
    encode_chunk<4, kKeepFull, FlatTable, kRuns>,
    encode_chunk<5, kKeepFull, FlatTable, kRuns>,
    encode_chunk<6, kKeepFull, FlatTable, kRuns>,
    encode_chunk<7, kKeepFull, FlatTable, kRuns>,
    encode_chunk<8, kKeepFull, FlatTable, kRuns>};
// By [keep the full table][look for runs].
constexpr const ChunkEncoder<FlatTable>* kFlatEncoders[2][2] = {{kFlat<false, false>, kFlat<false, true>},
                                                                {kFlat<true, false>, kFlat<true, true>}};
constexpr ChunkEncoder<HashedTable> kHashedEncoders[2][2] = {
    {encode_chunk<8, false, HashedTable, false>, encode_chunk<8, false, HashedTable, true>},
    {encode_chunk<8, true, HashedTable, false>, encode_chunk<8, true, HashedTable, true>}};

// Images of 8-bit indices below this many pixels use the hashed table.
constexpr size_t kHashedBelow = size_t{1} << 18;

}  // namespace

uint8_t lzw_min_code_size(std::span<const uint8_t> indices) noexcept {
  // Any byte of 128 or more makes the answer 8, wherever it stands, so the
  // search may look at whole blocks (which vectorise) before stopping.
  constexpr size_t kBlock = 256;
  uint8_t largest = 3;
  for (size_t at = 0; at < indices.size(); at += kBlock) {
    const size_t stop = std::min(indices.size(), at + kBlock);
    uint8_t block_largest = 0;
    for (size_t i = at; i < stop; ++i) block_largest = std::max(block_largest, indices[i]);
    if (block_largest >= 128) return 8;
    largest = std::max(largest, block_largest);
  }
  return static_cast<uint8_t>(std::bit_width(largest));
}

namespace {

// The code table, one per thread: every encode starts by forgetting the
// strings the previous one (of any encoder) left, so sharing it is safe.
struct CodeTable {
  // The flat table: flat[index << 12 | code] is the code of string `code`
  // extended by `index`, 0 when it has none (no code below 6 is ever a
  // child). All zero between encodes except the slots of the strings still
  // listed.
  std::vector<uint16_t> flat;
  // The hashed table, all free between encodes except the slots of the
  // strings still listed.
  std::vector<uint32_t> hashed;
  // slots[code] is the slot that holds `code`, in the table the last encode
  // used, for the codes from first to next (exclusive) that were assigned
  // since the table was last emptied.
  std::vector<uint32_t> slots;
  // The repeats of each index (see Repeats), k-major so that short ones of
  // all indices share memory; entries past an index's length are stale.
  std::unique_ptr<uint16_t[]> repeat_codes;
  uint16_t repeat_lengths[256];
  uint32_t first = 0;
  uint32_t next = 0;
  bool last_hashed = false;
  // The full table's slots (and hashed words) as the last coding that
  // cleared it put them aside when it first filled.
  std::vector<uint32_t> saved_slots;
  std::vector<uint32_t> saved_words;
  // The number of the last coding on this thread (no two codings on any
  // threads share one), and where it first filled the table (see
  // CoderState; fill_at counts indices, 0 when it did not).
  uint64_t codings = 0;
  size_t fill_at = 0;
  size_t fill_pos = 0;
  uint64_t fill_bits = 0;
  unsigned fill_bit_count = 0;

  void forget_strings() noexcept {
    for (uint32_t code = first; code < next; ++code) {
      if (last_hashed) {
        hashed[slots[code]] = kEmpty;
      } else {
        flat[slots[code]] = 0;
      }
    }
    first = next = 0;
  }
};

// A number for a new coding, on any thread: an encoder's last coding is
// this thread's last only when their numbers are equal.
uint64_t coding_number() noexcept {
  static std::atomic<uint64_t> codings{0};
  return codings.fetch_add(1, std::memory_order_relaxed) + 1;
}

CodeTable& thread_code_table() noexcept {
  thread_local CodeTable table;
  return table;
}

// The compressed bytes of the image being encoded on this thread; its size
// is its usable capacity.
std::vector<uint8_t>& thread_scratch() noexcept {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}

}  // namespace

size_t LzwEncoder::capacity() noexcept { return thread_scratch().size(); }

LzwError LzwEncoder::encode(std::span<const uint8_t> indices, uint8_t min_code_size, LzwFull full,
                            size_t budget) noexcept {
  return code(indices, min_code_size, full, budget, false);
}

LzwError LzwEncoder::recode(std::span<const uint8_t> indices, uint8_t min_code_size, LzwFull full,
                            size_t budget) noexcept {
  const CodeTable& table = thread_code_table();
  const bool resume = filled_ && last_coding_ != 0 && last_coding_ == table.codings && table.fill_at != 0 &&
                      indices.data() == last_indices_ && indices.size() == last_count_ &&
                      min_code_size == last_code_size_ && full != last_full_;
  return code(indices, min_code_size, full, budget, resume);
}

LzwError LzwEncoder::code(std::span<const uint8_t> indices, unsigned m, LzwFull full, size_t budget,
                          bool resume) noexcept {
  out_ = nullptr;
  out_size_ = 0;
  filled_ = false;
  if (m < 2 || m > 8) return LzwError::InvalidCodeSize;
  CodeTable& table = thread_code_table();
  if (m < 8) {
    // (Resumed, the indices before the fill were coded already.)
    uint8_t any_bits = 0;
    for (uint8_t index : indices.subspan(resume ? table.fill_at : 0)) any_bits |= index;
    if ((any_bits >> m) != 0) return LzwError::IndexTooLarge;
  }
  table.codings = coding_number();
  // (A coding resumed leaves nothing to resume from.)
  last_coding_ = resume ? 0 : table.codings;
  last_indices_ = indices.data();
  last_count_ = indices.size();
  last_code_size_ = static_cast<uint8_t>(m);
  last_full_ = full;
  if (!resume) table.forget_strings();
  std::vector<uint8_t>& scratch = thread_scratch();

  const uint32_t clear = 1u << m;
  const uint32_t end = clear + 1;
  const uint8_t* const in = indices.data();
  const size_t n = indices.size();
  CoderState s;
  s.next = clear + 2;
  s.width = m + 1;
  try {
    const bool hashed = m == 8 && indices.size() < kHashedBelow;
    if (hashed) {
      if (table.hashed.size() < kHashMask + 1) table.hashed.resize(kHashMask + 1, kEmpty);
    } else {
      const size_t table_size = size_t{kMaxCodes} << m;
      if (table.flat.size() < table_size) table.flat.resize(table_size);
    }
    if (table.slots.size() < kMaxCodes) table.slots.resize(kMaxCodes);
    // (Each on its own: one of them may have grown before the other could
    // not.)
    if (table.saved_slots.size() < kMaxCodes) table.saved_slots.resize(kMaxCodes);
    if (table.saved_words.size() < kMaxCodes) table.saved_words.resize(kMaxCodes);
    // (Written before read, so pages of long repeats only are touched.)
    if (!table.repeat_codes) table.repeat_codes.reset(new uint16_t[(kMaxCodes + 1) << 8]);
    table.last_hashed = hashed;
    const size_t reserve = indices.size() / 4 + 4 * kSlack;
    if (!resume) {
      if (scratch.size() > kKeptScratch && scratch.size() > 2 * reserve) std::vector<uint8_t>().swap(scratch);
      if (scratch.size() < reserve) scratch.resize(reserve);
    }

    // From here on only the scratch can fail to grow, and table.next is
    // brought up to date before it tries.
    for (uint32_t index = 0; index < clear; ++index) {
      table.repeat_codes[clear | index] = static_cast<uint16_t>(index);
      table.repeat_lengths[index] = 1;
    }
    const Repeats repeats{table.repeat_codes.get(), table.repeat_lengths};
    s.repeat_lengths = table.repeat_lengths;
    size_t start = 1;
    if (!resume) {
      table.first = table.next = s.next;
      table.fill_at = 0;
      s.saved_slots = table.saved_slots.data();
      s.saved_words = table.saved_words.data();
      put_code(s, scratch.data(), clear);
      if (n > 0) s.cur = in[0];
    } else {
      // The output and the coder as they were where the table first
      // filled, the full table then in it.
      start = table.fill_at;
      s.cur = in[start - 1];
      s.pos = table.fill_pos;
      s.bits = table.fill_bits;
      s.bit_count = table.fill_bit_count;
      s.filled = true;
      s.width = kMaxWidth;
      if (full == LzwFull::Clear) {
        // The coder kept the full table, unchanged since then.
        put_code(s, scratch.data(), clear);
        table.forget_strings();
        table.first = table.next = s.next = clear + 2;
        s.width = m + 1;
      } else {
        // The coder cleared it, and put it aside first.
        table.forget_strings();
        for (uint32_t code = clear + 2; code < kMaxCodes; ++code) {
          const uint32_t slot = table.saved_slots[code];
          table.slots[code] = slot;
          if (hashed) {
            table.hashed[slot] = table.saved_words[code];
          } else {
            table.flat[slot] = static_cast<uint16_t>(code);
          }
        }
        table.first = clear + 2;
        table.next = s.next = kMaxCodes;
      }
    }
    if (n > 0) {
      const size_t chunk = budget == SIZE_MAX ? kChunk : kBudgetChunk;
      for (size_t i = start; i < n;) {
        const size_t count = std::min(n - i, chunk);
        const size_t needed = s.pos + kMaxBytesPerIndex * count + kSlack;
        if (needed > scratch.size()) {
          table.next = s.next;
          scratch.resize(std::max(needed, 2 * scratch.size()));
        }
        const bool keep = full == LzwFull::Keep;
        const bool runs = has_runs(in + i, count);
        if (hashed) {
          kHashedEncoders[keep][runs](in + i, count, HashedTable{table.hashed.data()}, table.slots.data(), repeats,
                                      scratch.data(), s);
        } else {
          kFlatEncoders[keep][runs][m](in + i, count, FlatTable{table.flat.data()}, table.slots.data(), repeats,
                                       scratch.data(), s);
        }
        if (s.fill_op != nullptr) {
          table.fill_at = static_cast<size_t>(s.fill_in - in);
          table.fill_pos = static_cast<size_t>(s.fill_op - scratch.data());
          table.fill_bits = s.fill_bits;
          table.fill_bit_count = s.fill_bit_count;
          s.fill_op = nullptr;
        }
        i += count;
        // The whole bytes written stay, and more follow (at least the
        // End-of-Information code).
        if (s.pos >= budget) {
          table.next = s.next;
          filled_ = s.filled;
          return LzwError::OverBudget;
        }
      }
      put_code(s, scratch.data(), s.cur);
      if (s.next == (1u << s.width) && s.width < kMaxWidth) ++s.width;
    }
    put_code(s, scratch.data(), end);
  } catch (const std::bad_alloc&) {
    return LzwError::OutOfMemory;
  }
  table.next = s.next;
  filled_ = s.filled;
  out_ = scratch.data();
  out_size_ = s.pos + (s.bit_count != 0);
  return LzwError::None;
}

}  // namespace gifsmith::gif
