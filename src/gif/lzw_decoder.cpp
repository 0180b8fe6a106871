#include "gif/lzw_decoder.hpp"

#include <algorithm>
#include <cstring>

namespace gifsmith::gif {

namespace {

inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void LzwDecoder::start(std::span<const uint8_t> data, unsigned min_code_size) noexcept {
  src_ = data.data();
  src_size_ = data.size();
  src_pos_ = 0;
  bits_ = 0;
  bit_count_ = 0;
  min_code_size_ = min_code_size;
  clear_code_ = 1u << min_code_size;
  stash_at_ = stash_end_ = 0;
  end_code_met_ = false;
  invalid_ = false;
  for (unsigned i = 0; i < clear_code_; ++i) {
    prefix_[i] = kNoCode;
    suffix_[i] = static_cast<uint8_t>(i);
    first_[i] = static_cast<uint8_t>(i);
    length_[i] = 1;
  }
  reset_table();
}

void LzwDecoder::reset_table() noexcept {
  width_ = min_code_size_ + 1;
  next_code_ = clear_code_ + 2;
  prev_code_ = kNoCode;
}

// Tops the bit buffer up from the data; false when not even one code of the
// current width is left.
bool LzwDecoder::fill_bits() noexcept {
  while (bit_count_ <= 56 && src_pos_ < src_size_) {
    bits_ |= uint64_t{src_[src_pos_++]} << bit_count_;
    bit_count_ += 8;
  }
  return bit_count_ >= width_;
}

// Design of the hot loop.
//
// Every code stands for a string of indices, kept in the table as (prefix
// code, suffix index, first index, length): the string of the prefix code
// followed by the suffix. A string is emitted whole: its length is known, so
// it is written backwards from the end of its slot in the destination by
// walking the prefix chain, one table step per index, with no intermediate
// stack. When the slot would run past the destination, the string is
// written to the stash instead and the part that fits is copied out; the
// rest starts the next call.
//
// A new code's first index is that of its prefix, so the entry for the
// "code not yet defined" case (KwKwK: the code about to be added) can be
// added before the string is emitted, after which that code is emitted like
// any other.
//
// Codes come from a 64-bit bit buffer, least significant bit first. While
// eight bytes of data remain it is refilled with one unaligned load: the
// loaded bits land above the bits still held, the whole bytes taken in are
// counted, and the bits of the partly taken byte that stay above the count
// are the same bits the next load puts there. Near the end of the data it is
// refilled byte by byte.
//
// The code width grows by one bit when the next code to be defined no
// longer fits it, up to 12 bits; at 4096 codes the table stops growing
// until the next Clear code.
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
  const size_t src_size = src_size_;
  size_t pos = src_pos_;
  uint64_t bits = bits_;
  unsigned bit_count = bit_count_;
  const unsigned clear = clear_code_;
  unsigned width = width_;
  unsigned next = next_code_;
  unsigned prev = prev_code_;
  Status status = Status::Full;

  while (out < end) {
    if (bit_count < width) {
      if (src_size - pos >= 8) {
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
        bits = bits_;
        bit_count = bit_count_;
        if (!more) {
          status = Status::EndOfData;
          break;
        }
      }
    }
    const unsigned code = static_cast<unsigned>(bits) & ((1u << width) - 1);
    bits >>= width;
    bit_count -= width;

    if (code == clear) {
      width = min_code_size_ + 1;
      next = clear + 2;
      prev = kNoCode;
      continue;
    }
    if (code == clear + 1) {
      end_code_met_ = true;
      status = Status::EndOfData;
      break;
    }
    unsigned first;
    if (code < next) {
      first = first_[code];
    } else if (code == next && prev != kNoCode) {
      first = first_[prev];
    } else {
      invalid_ = true;
      status = Status::InvalidCode;
      break;
    }
    if (prev != kNoCode && next < kMaxCodes) {
      prefix_[next] = static_cast<uint16_t>(prev);
      suffix_[next] = static_cast<uint8_t>(first);
      first_[next] = first_[prev];
      length_[next] = static_cast<uint16_t>(length_[prev] + 1);
      ++next;
    }
    prev = code;
    if (next >= (1u << width) && width < kMaxWidth) ++width;

    const size_t length = length_[code];
    unsigned c = code;
    if (length <= static_cast<size_t>(end - out)) {
      for (uint8_t* p = out + length; p-- != out;) {
        *p = suffix_[c];
        c = prefix_[c];
      }
      out += length;
    } else {
      for (size_t i = length; i-- != 0;) {
        stash_[i] = suffix_[c];
        c = prefix_[c];
      }
      const size_t fits = static_cast<size_t>(end - out);
      std::memcpy(out, stash_, fits);
      out = end;
      stash_at_ = static_cast<uint16_t>(fits);
      stash_end_ = static_cast<uint16_t>(length);
    }
  }

  src_pos_ = pos;
  bits_ = bits;
  bit_count_ = bit_count;
  width_ = width;
  next_code_ = next;
  prev_code_ = static_cast<uint16_t>(prev);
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
