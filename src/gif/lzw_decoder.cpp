#include "gif/lzw_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace gifsmith::gif {

namespace {

inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

constexpr uint64_t kLengthOne = uint64_t{1} << 48;
constexpr uint64_t kLengthMask = kLengthOne - 1;

// The entry of the Clear and End-of-Information codes: no string, and a
// length no string has.
constexpr uint64_t kControlEntry = uint64_t{0xFFFF} << 48;

inline unsigned length_of(uint64_t entry) noexcept { return static_cast<unsigned>(entry >> 48); }
inline unsigned prefix_of(uint64_t entry) noexcept { return static_cast<unsigned>(entry >> 32) & 0xFFFF; }

// The entry of code `code`'s string (whose entry is `entry`) followed by
// `index`: the last chunk grows by one index, or a new chunk begins with
// `code` as its prefix.
inline uint64_t extend(uint64_t entry, unsigned code, unsigned index) noexcept {
  const unsigned length = length_of(entry);
  const unsigned slot = length & 3;
  if (slot != 0) {
    const unsigned shift = 8 * slot;
    return ((entry & ~(uint64_t{0xFF} << shift)) | (uint64_t{index} << shift)) + kLengthOne;
  }
  return uint64_t{index} | (uint64_t{code} << 32) | (uint64_t{length + 1} << 48);
}

// The low 32 bits of an address: within an area of less than 4 GiB the
// difference of two of them is the distance between the addresses.
inline uint32_t low_bits(const uint8_t* p) noexcept { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Copies the `length` (> 8) indices at `from`, which lie before `out` in the
// same area, to `out`, 8 or 16 bytes per load and store, so up to 15 bytes
// past the string's end are overwritten too. The source may run into the
// destination (a string made of the one just before it and more): every
// block read lies wholly before the block written, as the distance is at
// least the block size. Returns the first index.
inline unsigned copy_string(uint8_t* out, const uint8_t* from, size_t length) noexcept {
  const unsigned first = *from;
  size_t at = 0;
  if (length >= 128 && static_cast<size_t>(out - from) >= length) {
    // Apart and long: the library's copy moves wider blocks.
    std::memcpy(out, from, length);
  } else if (out - from >= 16) {
    do {
      std::memcpy(out + at, from + at, 16);
      at += 16;
    } while (at < length);
  } else {
    do {
      std::memcpy(out + at, from + at, 8);
      at += 8;
    } while (at < length);
  }
  return first;
}

}  // namespace

void LzwDecoder::start(std::span<const uint8_t> sub_blocks, unsigned min_code_size) noexcept {
  src_ = sub_blocks.data();
  src_size_ = sub_blocks.size();
  src_pos_ = 0;
  block_end_ = 0;
  bits_ = 0;
  bit_count_ = 0;
  min_code_size_ = min_code_size;
  clear_code_ = 1u << min_code_size;
  stash_at_ = stash_end_ = 0;
  end_code_met_ = false;
  invalid_ = false;
  // The single-index and control entries are never overwritten (new codes
  // start above them), so a decoder that is started again at the same
  // code size keeps them.
  if (min_code_size != table_code_size_) {
    for (unsigned i = 0; i < clear_code_; ++i) table_[i] = (i & 0xFF) | kLengthOne;
    table_[clear_code_] = table_[clear_code_ + 1] = kControlEntry;
    table_code_size_ = min_code_size;
  }
  reset_table();
}

void LzwDecoder::reset_table() noexcept {
  width_ = min_code_size_ + 1;
  next_code_ = clear_code_ + 2;
  prev_code_ = kNoCode;
}

// Tops the bit buffer up byte by byte, stepping over the length bytes of
// the sub-blocks; false when not even one code of the current width is left.
bool LzwDecoder::fill_bits() noexcept {
  while (bit_count_ <= 56) {
    if (src_pos_ == block_end_) {
      if (src_pos_ >= src_size_) break;
      const size_t length = src_[src_pos_++];
      block_end_ = std::min(src_pos_ + length, src_size_);
      continue;
    }
    bits_ |= uint64_t{src_[src_pos_++]} << bit_count_;
    bit_count_ += 8;
  }
  return bit_count_ >= width_;
}

// Writes the string of `entry` to `out`, chunk by chunk from the last one
// back to the first, 4 bytes per store, so up to 3 bytes past the string's
// end are overwritten too. Returns the string's first index.
inline unsigned LzwDecoder::write_string(uint8_t* out, uint64_t entry) const noexcept {
  size_t at = (length_of(entry) - 1) & ~3u;
  for (;;) {
    store_le32(out + at, static_cast<uint32_t>(entry));
    if (at == 0) return static_cast<uint8_t>(entry);
    entry = table_[prefix_of(entry)];
    at -= 4;
  }
}

// The first index of the string of `entry`.
inline unsigned LzwDecoder::first_index(uint64_t entry) const noexcept {
  while (length_of(entry) > 4) entry = table_[prefix_of(entry)];
  return static_cast<uint8_t>(entry);
}

// Design of the hot loop.
//
// Every code stands for a string of indices, and the table keeps each
// string as its prefix code, its suffix and its length, where the suffix is
// not one index but the string's last chunk of up to 4 (a string of n
// indices is n / 4 full chunks and a last one). A string is emitted whole,
// written backwards from the end of its slot in the destination, one 4-byte
// store per chunk while following the prefix chain. The short strings that
// noisy images are made of, up to 8 indices, take two table loads and two
// stores and no branch on their length, which such images would mispredict
// often. The last chunk's store runs past the string's end, so this fast
// path is taken while 3 bytes of room remain beyond the string; otherwise
// the string is written to the stash and the part that fits is copied out,
// the rest starting the next call.
//
// A new code is the previous code's string plus the first index of the
// current one. It is made from the previous code's entry, kept in a
// register: the last chunk grows by one index, or, when that chunk is full,
// a new chunk starts with the previous code as its prefix. The first index
// comes out of emitting the string (it is the first chunk's low byte), so
// the entry is stored after the string is written. The one code that is not
// yet in the table when it arrives (KwKwK: the code about to be defined) is
// the previous string plus its own first index, made the same way.
//
// Codes come from a 64-bit bit buffer, least significant bit first, filled
// straight from the sub-blocks. While eight bytes remain in the current
// sub-block it is refilled with one unaligned load: the loaded bits land
// above the bits still held, the whole bytes taken in are counted, and the
// bits of the partly taken byte that stay above the count are the same bits
// the next refill puts there (they all lie inside the sub-block). Near the
// end of a sub-block it is refilled byte by byte, stepping over the next
// length byte, so the only test per refill is the room left in the
// sub-block.
//
// The code width grows by one bit when the next code to be defined no
// longer fits it, up to 12 bits; at 4096 codes the table stops growing
// until the next Clear code.
//
// Most codes take an inner loop of its own, so that what it needs stays in
// registers: it runs while a previous code exists, 8 bytes of room are
// left, the string is in the table or is the KwKwK one and fits the
// destination with its overrun, and the bit buffer can be refilled with one
// load; one version grows the table, one serves a full table. Any other
// code (Clear, End, invalid, near the end of a sub-block or of the
// destination) is looked at but left in the bit buffer for the general
// step, which then takes it. The Clear and End entries carry a length no
// string has, so the length test that tells short strings from long ones
// sends them there. Bytes of an entry's last chunk beyond its length are
// always zero, so a chunk grows by one OR, and the position of its free
// byte comes from the length's low bits.
//
// Strings longer than two chunks (screen content is full of them: runs
// and rows repeated) are not followed through their chunks when the
// destination holds them already. A new code's string is the previous
// string followed by the first index of the current one, and the two lie
// one after the other in the destination: so each new code notes where its
// last index lies (the low 32 bits of that address, one store), and a long
// string is copied from the bytes that end there, in blocks of 16 bytes (8
// when it lies closer), which is what makes long runs cheap. The notes hold
// only within one call of decode(), whose destination is one area; codes
// defined before it, and the first one defined in it (its prefix may lie
// in the area before), are followed through their chunks as before.

// The decoding state that the inner loop keeps in registers.
struct LzwDecoder::Cursor {
  uint8_t* out;
  const uint8_t* in;
  uint64_t bits;
  unsigned bit_count;
  unsigned width;
  unsigned mask;
  unsigned next;
  uint64_t prev;  // 64 bits wide, so that a copy of it on the stack is read back whole
  uint64_t prev_entry;
};

// The inner loop: strings in the table that fit before `out_limit` + 8,
// while the bit buffer can be refilled from below `block_stop` with one
// load, and while the table grows (kGrowing) or stays full. Any other code
// is left in the bit buffer.
template <bool kGrowing>
void LzwDecoder::take_plain_codes(Cursor& cursor, const uint8_t* const out_limit,
                                  const uint8_t* const block_stop) noexcept {
  uint8_t* out = cursor.out;
  const uint8_t* in = cursor.in;
  uint64_t bits = cursor.bits;
  unsigned bit_count = cursor.bit_count;
  unsigned width = cursor.width;
  unsigned mask = cursor.mask;
  unsigned next = cursor.next;
  uint64_t prev = cursor.prev;
  uint64_t prev_entry = cursor.prev_entry;
  uint64_t* const table = table_;
  for (;;) {
    if (bit_count < width) {
      if (block_stop - in < 8) break;
      bits |= load_le64(in) << bit_count;
      in += (63 - bit_count) >> 3;
      bit_count |= 56;
    }
    const unsigned code = static_cast<unsigned>(bits) & mask;
    // The previous string was written right before `out` when that much of
    // the call's area lies behind.
    auto prev_here = [&]() { return static_cast<size_t>(out - area_) >= length_of(prev_entry); };
    uint64_t entry;
    if (code < next) [[likely]] {
      entry = table[code];
    } else {
      // Only a growing table has codes beyond it, and of those only the
      // next one to be defined is valid: the previous string and its own
      // first index.
      if (!kGrowing || code != next) break;
      entry = extend(prev_entry, static_cast<unsigned>(prev),
                     prev_here() ? *(out - length_of(prev_entry)) : first_index(prev_entry));
    }
    const unsigned length = length_of(entry);
    uint64_t first;
    if (length <= 8) [[likely]] {
      // One or two chunks, without a branch between them: the prefix's
      // chunk goes first, and a string of one chunk overwrites it with its
      // own (the prefix field of such an entry holds some defined code).
      const uint64_t head = table[prefix_of(entry)];
      store_le32(out, static_cast<uint32_t>(head));
      store_le32(out + ((length - 1) & 4), static_cast<uint32_t>(entry));
      first = static_cast<uint8_t>(length > 4 ? head : entry);
    } else {
      if (length > kMaxCodes || static_cast<size_t>(out_limit - out) + 5 < length) break;
      // A longer string is copied from where it was written before, when
      // that lies in this area: a code of the table at its offset, the
      // code being defined as the previous string's bytes and one more.
      const uint8_t* from = nullptr;
      if (code < next) {
        if (code >= copied_from_) from = area_ + static_cast<uint32_t>(where_[code] - low_bits(area_)) + 1 - length;
      } else if (prev_here()) {
        from = out - length_of(prev_entry);
      }
      if (from != nullptr && static_cast<size_t>(out_limit - out) >= size_t{length} + 7) {
        first = copy_string(out, from, length);
      } else {
        first = write_string(out, entry);
      }
    }
    if constexpr (kGrowing) where_[next] = low_bits(out);
    bits >>= width;
    bit_count -= width;
    out += length;
    if constexpr (kGrowing) {
      const unsigned shift = static_cast<unsigned>(prev_entry >> 45) & 0x18;
      table[next++] = shift != 0 ? (prev_entry | first << shift) + kLengthOne
                                 : first | prev << 32 | ((prev_entry & ~kLengthMask) + kLengthOne);
    }
    prev = code;
    prev_entry = entry;
    if (kGrowing && next > mask) [[unlikely]] {
      if (width == kMaxWidth) break;
      ++width;
      mask = (1u << width) - 1;
    }
    if (out > out_limit) break;
  }
  cursor = Cursor{out, in, bits, bit_count, width, mask, next, prev, prev_entry};
}

LzwDecoder::Status LzwDecoder::decode(uint8_t* dst, size_t count) noexcept {
  if (invalid_) return Status::InvalidCode;
  uint8_t* out = dst;
  uint8_t* const end = dst + count;

  if (stash_at_ < stash_end_) {
    size_t n = std::min<size_t>(stash_end_ - stash_at_, count);
    std::memcpy(out, stash_ + stash_at_, n);
    out += n;
    stash_at_ = static_cast<uint16_t>(stash_at_ + n);
  }
  if (out == end) return Status::Full;
  if (end_code_met_) return Status::EndOfData;

  const uint8_t* const src = src_;
  size_t pos = src_pos_;
  size_t block_end = block_end_;
  uint64_t bits = bits_;
  unsigned bit_count = bit_count_;
  const unsigned clear = clear_code_;
  unsigned width = width_;
  unsigned mask = (1u << width) - 1;
  unsigned next = next_code_;
  unsigned prev = prev_code_;
  // Codes are added while the table has room and a previous code exists
  // (not for the first code after a Clear code).
  unsigned add_limit = prev == kNoCode ? 0 : kMaxCodes;
  uint64_t prev_entry = prev_entry_;
  unsigned prev_first = prev_first_;
  Status status = Status::Full;
  // The codes whose strings lie in this call's area: those defined from
  // the second one on (the first may extend the string of the call
  // before), or after a Clear code; none in an area too large for the
  // offsets.
  const bool offsets_fit = count <= UINT32_MAX;
  area_ = dst;
  copied_from_ = !offsets_fit ? kMaxCodes + 1 : prev == kNoCode ? next : next + 1;

  while (out < end) {
    if (prev != kNoCode && end - out >= 8) {
      Cursor cursor{out, src + pos, bits, bit_count, width, mask, next, prev, prev_entry};
      if (next < kMaxCodes) {
        take_plain_codes<true>(cursor, end - 8, src + block_end);
      } else {
        take_plain_codes<false>(cursor, end - 8, src + block_end);
      }
      if (cursor.out != out) {
        out = cursor.out;
        pos = static_cast<size_t>(cursor.in - src);
        bits = cursor.bits;
        bit_count = cursor.bit_count;
        width = cursor.width;
        mask = cursor.mask;
        next = cursor.next;
        prev = static_cast<unsigned>(cursor.prev);
        prev_entry = cursor.prev_entry;
        prev_first = first_index(prev_entry);
        if (out == end) break;
      }
    }
    if (bit_count < width) {
      if (block_end - pos >= 8) {
        bits |= load_le64(src + pos) << bit_count;
        pos += (63 - bit_count) >> 3;
        bit_count |= 56;
      } else {
        src_pos_ = pos;
        bits_ = bits;
        bit_count_ = bit_count;
        width_ = width;
        bool more = fill_bits();
        pos = src_pos_;
        block_end = block_end_;
        bits = bits_;
        bit_count = bit_count_;
        if (!more) {
          status = Status::EndOfData;
          break;
        }
      }
    }
    const unsigned code = static_cast<unsigned>(bits) & mask;
    bits >>= width;
    bit_count -= width;

    if (code - clear < 2) {
      if (code == clear + 1) {
        end_code_met_ = true;
        status = Status::EndOfData;
        break;
      }
      width = min_code_size_ + 1;
      mask = (1u << width) - 1;
      next = clear + 2;
      prev = kNoCode;
      add_limit = 0;
      if (offsets_fit) copied_from_ = next;
      continue;
    }
    uint64_t entry;
    if (code < next) {
      entry = table_[code];
    } else if (code == next && prev != kNoCode) {
      entry = extend(prev_entry, prev, prev_first);
    } else {
      invalid_ = true;
      status = Status::InvalidCode;
      break;
    }

    const size_t length = length_of(entry);
    const size_t room = static_cast<size_t>(end - out);
    const uint32_t at = low_bits(out);
    unsigned first;
    if (length + 3 <= room) {
      first = write_string(out, entry);
      out += length;
    } else {
      first = write_string(stash_, entry);
      const size_t fits = std::min(length, room);
      std::memcpy(out, stash_, fits);
      out += fits;
      stash_at_ = static_cast<uint16_t>(fits);
      stash_end_ = static_cast<uint16_t>(length);
    }

    if (next < add_limit) {
      where_[next] = at;
      table_[next++] = extend(prev_entry, prev, first);
    }
    add_limit = kMaxCodes;
    if (next > mask && width < kMaxWidth) {
      ++width;
      mask = (1u << width) - 1;
    }
    prev = code;
    prev_entry = entry;
    prev_first = first;
  }

  src_pos_ = pos;
  block_end_ = block_end;
  bits_ = bits;
  bit_count_ = bit_count;
  width_ = width;
  next_code_ = next;
  prev_code_ = static_cast<uint16_t>(prev);
  prev_entry_ = prev_entry;
  prev_first_ = static_cast<uint8_t>(prev_first);
  return status;
}

LzwDecoder::Status LzwDecoder::discard(uint64_t count) noexcept {
  uint8_t sink[1024];
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof sink));
    Status status = decode(sink, n);
    if (status != Status::Full) return status;
    count -= n;
  }
  return Status::Full;
}

void LzwDecoder::look_for_end_code() noexcept {
  if (end_code_met_ || invalid_) return;
  while (fill_bits()) {
    const unsigned code = static_cast<unsigned>(bits_) & ((1u << width_) - 1);
    bits_ >>= width_;
    bit_count_ -= width_;
    if (code == clear_code_) {
      reset_table();
      continue;
    }
    end_code_met_ = code == clear_code_ + 1;
    return;
  }
}

uint64_t LzwDecoder::max_output(uint64_t bytes, unsigned min_code_size) noexcept {
  if (bytes > UINT64_MAX / 8) return UINT64_MAX;
  const uint64_t codes = bytes * 8 / (min_code_size + 1);
  if (codes > (uint64_t{1} << 32)) return UINT64_MAX;
  return std::min(codes * (codes + 1) / 2, codes * kMaxCodes);
}

}  // namespace gifsmith::gif
