/*
 * Turns palette indices into the bytes of one GIF image (control extension, descriptor, optional
 * colour table, LZW data in sub-blocks) and works on such bytes once written. shortest_image_bytes
 * runs the whole path: code_shortest codes the indices, shorter_cleared may put in earlier Clear
 * codes, and image_bytes lays out the result. A Coded result is only a view, into the encoder's
 * output or a buffer the thread shares, so its data must be copied before the encoder or these
 * coding functions run again. The readers at the end follow the same code widths and table growth
 * as a decoder, so they can find, count or replace codes without producing pixels.
 */
#include "gif/image_data.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "gif/lzw_decoder.hpp"

namespace gifsmith::gif::detail {

// Each run of up to 255 bytes gets its length in front, and a zero length closes the data: 600
// bytes become runs of 255, 255 and 90, then the 0. Empty data gives the closing 0 alone.
void append_sub_blocks(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  for (size_t done = 0; done < data.size(); done += 255) {
    const size_t length = std::min<size_t>(255, data.size() - done);
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(done),
               data.begin() + static_cast<ptrdiff_t>(done + length));
  }
  out.push_back(0);
}

// `data` is the joined LZW data, without sub-block lengths. A palette may hold at most 256
// colours, since its size exponent has three bits in the descriptor.
std::vector<uint8_t> image_bytes(const OutputImage& image, uint8_t code_size, std::span<const uint8_t> data) {
  unsigned s = 0;
  size_t table = 0;
  // A table's size is a power of two, 2 << s entries. Five colours give s = 2, so 8 entries and 24
  // bytes.
  if (image.palette) {
    const size_t colours = image.palette->size() / 3;
    while ((size_t{2} << s) < colours) ++s;
    table = size_t{3} << (s + 1);
  }
  std::vector<uint8_t> out;
  // An upper bound, so the appends below do not reallocate: extension, descriptor, table, code
  // size and closing zero, then the data with one length byte per started 255.
  out.reserve(8 + 10 + table + 2 + data.size() + data.size() / 255 + 1);
  // The disposal sits in bits 2 to 4: disposal 2 with a transparent index and no user input gives
  // 0x09.
  const uint8_t control = static_cast<uint8_t>((image.disposal & 7) << 2 | (image.needs_user_input ? 0x02 : 0) |
                                               (image.transparent ? 0x01 : 0));
  out.insert(out.end(), {0x21, 0xF9, 0x04, control, static_cast<uint8_t>(image.delay),
                         static_cast<uint8_t>(image.delay >> 8), image.transparent.value_or(0), 0x00});
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  out.push_back(0x2C);
  u16(image.left);
  u16(image.top);
  u16(image.width);
  u16(image.height);
  out.push_back(image.palette ? static_cast<uint8_t>(0x80 | s) : 0);
  if (image.palette) {
    // Bytes that do not make up a whole colour are dropped, and the entries left over are filled
    // with black so that the table has the size announced.
    const size_t used = image.palette->size() / 3 * 3;
    out.insert(out.end(), image.palette->begin(), image.palette->begin() + static_cast<ptrdiff_t>(used));
    out.insert(out.end(), table - used, 0);
  }
  out.push_back(code_size);
  append_sub_blocks(out, data);
  return out;
}

namespace {

// Data put aside while the other way is coded, one copy per thread.
std::vector<uint8_t>& kept_aside() noexcept {
  // The next keep_aside() on this thread overwrites these bytes, and with them what an earlier
  // Coded may still view.
  thread_local std::vector<uint8_t> bytes;
  return bytes;
}

// Copies the encoder's data aside; false when memory runs out.
bool keep_aside(const LzwEncoder& lzw) noexcept {
  std::vector<uint8_t>& kept = kept_aside();
  const size_t size = lzw.output().size();
  // (A huge image's copy is not kept for the thread's life.)
  if (kept.capacity() > LzwEncoder::kKeptScratch && kept.capacity() > 2 * size) std::vector<uint8_t>().swap(kept);
  try {
    kept.assign(lzw.output().begin(), lzw.output().end());
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

// Codes the indices with both ways of treating a full table and returns the shorter result, or
// nullopt when coding or memory fails. With `only_size` the data stays empty and nothing is put
// aside.
std::optional<Coded> code_shortest(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size,
                                   bool only_size) noexcept {
  // The way that won last on this thread runs first. A good first size gives the second run a
  // tight budget, so a losing attempt can stop early.
  thread_local LzwFull last_winner = LzwFull::Clear;
  const LzwFull first = last_winner;
  const LzwFull second = first == LzwFull::Clear ? LzwFull::Keep : LzwFull::Clear;
  if (lzw.encode(indices, code_size, first) != LzwError::None) return std::nullopt;
  const size_t first_size = lzw.output().size();
  // The two ways differ only once the table is full, so until then one run settles it.
  if (!lzw.filled()) return Coded{first_size, only_size ? std::span<const uint8_t>{} : lzw.output()};
  if (!only_size && !keep_aside(lzw)) return std::nullopt;
  // Keep wins only when strictly shorter, Clear also at the same length.
  const size_t budget = second == LzwFull::Keep ? first_size - 1 : first_size;
  const LzwError error = lzw.recode(indices, code_size, second, budget);
  if (error == LzwError::None && lzw.output().size() <= budget) {
    last_winner = second;
    return Coded{lzw.output().size(), only_size ? std::span<const uint8_t>{} : lzw.output()};
  }
  // Running over budget only means that the second way lost; any other error is a failure.
  if (error != LzwError::None && error != LzwError::OverBudget) return std::nullopt;
  last_winner = first;
  return Coded{first_size, only_size ? std::span<const uint8_t>{} : std::span<const uint8_t>(kept_aside())};
}

// Like code_shortest, but for results of at most `budget` bytes, with SIZE_MAX meaning no limit.
// When neither way fits, the size is kOver and the data is empty; nullopt is kept for real
// failures.
std::optional<Coded> code_within(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size, size_t budget,
                                 bool only_size) noexcept {
  if (budget == SIZE_MAX) return code_shortest(lzw, indices, code_size, only_size);
  const LzwError error = lzw.encode(indices, code_size, LzwFull::Clear, budget);
  if (error != LzwError::None && error != LzwError::OverBudget) return std::nullopt;
  const size_t clear_size = error == LzwError::None && lzw.output().size() <= budget ? lzw.output().size() : kOver;
  // This holds over budget too: with the table not yet full, Keep would have written the same
  // codes and gone over at the same place.
  if (!lzw.filled()) {
    return Coded{clear_size, only_size || clear_size == kOver ? std::span<const uint8_t>{} : lzw.output()};
  }
  if (clear_size != kOver && !only_size && !keep_aside(lzw)) return std::nullopt;
  // Keep wins only when strictly shorter, Clear also at the same length.
  const size_t keep_budget = clear_size == kOver ? budget : clear_size - 1;
  const LzwError keep_error = lzw.recode(indices, code_size, LzwFull::Keep, keep_budget);
  if (keep_error == LzwError::None && lzw.output().size() <= keep_budget) {
    return Coded{lzw.output().size(), only_size ? std::span<const uint8_t>{} : lzw.output()};
  }
  if (keep_error != LzwError::None && keep_error != LzwError::OverBudget) return std::nullopt;
  return Coded{clear_size, only_size || clear_size == kOver ? std::span<const uint8_t>{}
                                                            : std::span<const uint8_t>(kept_aside())};
}

namespace {

// What reading LZW data (its bytes joined) finds: how many indices its
// codes stand for when its code table first fills (0 when it never does),
// and the bit where its End-of-Information code starts, and its width.
struct StreamEnd {
  size_t fill_at = 0;
  size_t end_bit = 0;
  unsigned end_width = 0;
};

// Reads the codes of `data` as a decoder does; false when a code is one a
// decoder would refuse or the data ends before End-of-Information.
bool read_stream(std::span<const uint8_t> data, unsigned code_size, StreamEnd& out) noexcept {
  const unsigned clear = 1u << code_size;
  // The number of indices each code stands for. The Clear and End-of-Information slots stay unset,
  // as those two codes are dealt with before a length is looked up.
  std::array<uint16_t, 4096> length;
  for (unsigned code = 0; code < clear; ++code) length[code] = 1;
  unsigned width = code_size + 1, next = clear + 2, last = 0;
  bool after_clear = true;
  size_t indices = 0;
  out = StreamEnd{};
  for (size_t at = 0;;) {
    if (at + width > 8 * data.size()) return false;
    uint32_t word = 0;
    // Three bytes are enough: a code starts at most 7 bits into a byte and is at most 12 bits
    // wide, 19 bits in all.
    for (size_t byte = at >> 3, k = 0; k < 3 && byte + k < data.size(); ++k) word |= uint32_t{data[byte + k]} << (8 * k);
    const unsigned code = word >> (at & 7) & ((1u << width) - 1);
    if (code == clear + 1) {
      out.end_bit = at;
      out.end_width = width;
      return true;
    }
    at += width;
    if (code == clear) {
      width = code_size + 1;
      next = clear + 2;
      after_clear = true;
      continue;
    }
    // A code equal to `next` names the entry this very code completes, which needs a previous code
    // to build on; right after a Clear there is none.
    if (code > next || (code == next && after_clear)) return false;
    if (!after_clear && next < 4096) {
      // The new entry is the previous string plus one index. It has to be set before length[code]
      // is read below, because `code` may be this entry.
      length[next] = static_cast<uint16_t>(std::min<unsigned>(length[last] + 1u, 4096u));
      // `indices` does not yet include the current code, so this counts what was coded before the
      // table filled. Later fills are ignored.
      if (++next == 4096 && out.fill_at == 0) out.fill_at = indices;
    }
    indices += length[code];
    last = code;
    after_clear = false;
    // The width grows as soon as the next entry's number no longer fits. At code size 2, the first
    // three codes after a Clear take 3 bits and the fourth takes 4.
    if (next > (1u << width) - 1 && width < 12) ++width;
  }
}

// LZW data made of `head`'s codes up to its End-of-Information, a Clear
// as wide in its place, and `rest`'s codes after its own Clear. Throws when
// memory runs out.
std::vector<uint8_t> joined_codes(std::span<const uint8_t> head, const StreamEnd& first, std::span<const uint8_t> rest,
                                  const StreamEnd& second, unsigned code_size) {
  const size_t skip = code_size + 1u;
  // The second data's leading Clear is left out. With code size 8, a head ending at bit 100 with
  // width 9 and a rest ending at bit 60 with width 9 give 100 + 9 + (60 + 9 - 9) = 169 bits, or 22
  // bytes.
  const size_t bits = first.end_bit + first.end_width + (second.end_bit + second.end_width - skip);
  std::vector<uint8_t> joined((bits + 7) / 8 + 1, 0);
  size_t at = 0;
  // Appends the low `width` bits of `value`, lowest first, up to 8 at a time. Higher bits are
  // masked off, so copy() may pass a shifted byte as it is.
  auto put = [&](uint32_t value, size_t width) {
    for (size_t done = 0; done < width; done += 8, value >>= 8) {
      const size_t k = std::min<size_t>(8, width - done);
      const uint32_t part = (value & ((1u << k) - 1)) << (at & 7);
      joined[at >> 3] |= static_cast<uint8_t>(part);
      if ((at & 7) + k > 8) joined[(at >> 3) + 1] |= static_cast<uint8_t>(part >> 8);
      at += k;
    }
  };
  auto copy = [&](std::span<const uint8_t> from, size_t begin, size_t end) {
    for (size_t bit = begin; bit < end;) {
      const size_t k = std::min<size_t>(8 - (bit & 7), end - bit);
      put(static_cast<uint32_t>(from[bit >> 3] >> (bit & 7)), k);
      bit += k;
    }
  };
  copy(head, 0, first.end_bit);
  // The reader is still at the head's last width here, so the Clear must have that width and not
  // code_size + 1.
  put(1u << code_size, first.end_width);
  copy(rest, skip, second.end_bit + second.end_width);
  joined.resize((bits + 7) / 8);
  return joined;
}

}  // namespace

// Replaces `data`, the coding of all of `indices`, by a shorter one that clears the table before
// it fills, if one is found. True also when `data` is left as it was; false only when coding or
// memory fails.
bool shorter_cleared(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size,
                     std::vector<uint8_t>& data) noexcept {
  StreamEnd whole;
  // (Data whose strings are short, as dithering makes them, fills early
  // and gains little: it is not tried.)
  if (!read_stream(data, code_size, whole) || whole.fill_at < 8 * size_t{4096} || whole.fill_at < indices.size() / 2) {
    return true;
  }
  try {
    std::vector<uint8_t> head, best_head, best_rest;
    StreamEnd best_first, best_second;
    size_t best_split = 0, best_size = data.size();
    for (unsigned quarter = 1; quarter <= 3; ++quarter) {
      // A table that fills after 40000 indices is tried with a Clear at 10000, 20000 and 30000.
      const size_t split = whole.fill_at * quarter / 4;
      if (lzw.encode(indices.first(split), code_size) != LzwError::None) return false;
      StreamEnd first;
      if (lzw.filled() || !read_stream(lzw.output(), code_size, first)) continue;
      // Coding the rest reuses the encoder, so the head has to be copied first.
      head.assign(lzw.output().begin(), lzw.output().end());
      const std::optional<Coded> rest = code_shortest(lzw, indices.subspan(split), code_size);
      if (!rest) return false;
      StreamEnd second;
      if (!read_stream(rest->data, code_size, second)) continue;
      const size_t bits = first.end_bit + first.end_width + second.end_bit + second.end_width - (code_size + 1u);
      // Only a strictly smaller total replaces the best so far, which starts at the size of
      // `data`.
      if ((bits + 7) / 8 >= best_size) continue;
      best_size = (bits + 7) / 8;
      best_split = split;
      best_head.swap(head);
      best_rest.assign(rest->data.begin(), rest->data.end());
      best_first = first;
      best_second = second;
    }
    if (best_split == 0) return true;
    // The rest may gain from an early Clear of its own. The recursion ends because each split
    // takes at least 8192 indices off the front, and it never makes the rest longer, so the joined
    // data stays shorter than `data`.
    if (!shorter_cleared(lzw, indices.subspan(best_split), code_size, best_rest)) return false;
    // The rest may have been replaced, so its end has to be found again.
    if (!read_stream(best_rest, code_size, best_second)) return true;
    data = joined_codes(best_head, best_first, best_rest, best_second, code_size);
  } catch (...) {
    return false;
  }
  return true;
}

// An empty vector means that coding failed, as a written image is never empty. Running out of
// memory while copying or laying out the bytes throws instead. The search for earlier Clears is
// made only when `first` is set.
std::vector<uint8_t> shortest_image_bytes(const OutputImage& image, bool first) {
  LzwEncoder lzw;
  const uint8_t code_size = lzw_min_code_size(image.indices);
  const std::optional<Coded> coded = code_shortest(lzw, image.indices, code_size);
  if (!coded) return {};
  std::vector<uint8_t> data(coded->data.begin(), coded->data.end());
  if (first && !shorter_cleared(lzw, image.indices, code_size, data)) return {};
  return image_bytes(image, code_size, data);
}

// Decodes an image written at `start` back to `count` indices and, on request, the first `colours`
// entries of its local table. On false, `indices` and `palette` may already have been overwritten.
bool read_written(std::span<const uint8_t> stream, size_t start, size_t length, size_t count,
                  std::vector<uint8_t>& indices, std::vector<uint8_t>* palette, size_t colours) {
  // Comparing with what is left after `start` avoids an overflowing sum, and a zero length would
  // make `end` wrap.
  if (start > stream.size() || length > stream.size() - start || length == 0) return false;
  const uint8_t* p = stream.data() + start;
  const size_t end = length - 1;  // the data's closing zero-length sub-block
  if (p[end] != 0) return false;
  size_t at = 0;
  // Skips extensions by their sub-block lengths. One that is cut short leaves `at` near or past
  // `end`, which the next check refuses.
  while (at + 2 <= end && p[at] == 0x21) {
    at += 2;
    while (at < end && p[at] != 0) at += size_t{p[at]} + 1;
    ++at;
  }
  if (at + 11 > end || p[at] != 0x2C) return false;
  const uint8_t packed = p[at + 9];
  at += 10;
  size_t table = 0;
  if (packed & 0x80) table = size_t{3} << ((packed & 7) + 1);
  // One byte must remain after the table for the code size. Without a local table `table` is 0, so
  // only `colours` = 0 passes.
  if (table > end - at - 1 || 3 * colours > table) return false;
  if (palette != nullptr) palette->assign(p + at, p + at + 3 * colours);
  at += table;
  const unsigned code_size = p[at++];
  if (code_size < 1 || code_size > 11) return false;
  indices.resize(count);
  const std::unique_ptr<LzwDecoder> lzw(new LzwDecoder);
  lzw->start({p + at, end - at}, code_size);
  return lzw->decode(indices.data(), count) == LzwDecoder::Status::Full;
}

// Finds the bytes to change when an image is given other indices, as offsets from `start`. Images
// with a local colour table are refused. After an 8-byte control extension the descriptor starts
// at 8, so the transparent index is at 6 and the code size at 18.
std::optional<WrittenParts> written_parts(std::span<const uint8_t> stream, size_t start, size_t length) noexcept {
  if (start > stream.size() || length > stream.size() - start || length == 0) return std::nullopt;
  const uint8_t* p = stream.data() + start;
  const size_t end = length - 1;
  if (p[end] != 0) return std::nullopt;
  WrittenParts parts;
  size_t at = 0;
  while (at + 2 <= end && p[at] == 0x21) {
    if (p[at + 1] == 0xF9 && at + 7 < end && p[at + 2] == 4 && (p[at + 3] & 1) != 0) parts.transparent = at + 6;
    at += 2;
    while (at < end && p[at] != 0) at += size_t{p[at]} + 1;
    ++at;
  }
  if (at + 11 > end || p[at] != 0x2C || (p[at + 9] & 0x80) != 0) return std::nullopt;
  parts.code_size = at + 10;
  if (p[parts.code_size] < 2 || p[parts.code_size] > 8) return std::nullopt;
  return parts;
}

// Walks the codes held in sub-blocks and, with kRename, replaces each single-index code by
// rename[code]. Longer strings are built from those codes and follow by themselves, and widths
// depend only on how many codes came before, so the data keeps its length. `codes` receives the
// number of codes read, Clear and End-of-Information included, on success only.
template <bool kRename>
bool rename_codes(std::span<std::conditional_t<kRename, uint8_t, const uint8_t>> blocks, unsigned code_size,
                  const uint8_t* rename, size_t* codes) {
  // The data joined, with room to read a word past its end.
  std::vector<uint8_t> joined;
  joined.reserve(blocks.size() + 8);
  size_t block = 0;
  while (block < blocks.size() && blocks[block] != 0) {
    const size_t length = blocks[block];
    if (block + 1 + length > blocks.size()) return false;
    joined.insert(joined.end(), blocks.begin() + static_cast<ptrdiff_t>(block + 1),
                  blocks.begin() + static_cast<ptrdiff_t>(block + 1 + length));
    block += 1 + length;
  }
  // The bound is taken before the padding is added, so no padding bit is ever accepted as part of
  // a code.
  const size_t total = 8 * joined.size();
  joined.resize(joined.size() + 8, 0);
  uint8_t* data = joined.data();
  const unsigned clear = 1u << code_size;
  unsigned width = code_size + 1, next = clear + 2;
  bool after_clear = true;
  size_t taken = 0;
  for (size_t at = 0;;) {
    if (at + width > total) return false;
    uint64_t word;
    std::memcpy(&word, data + (at >> 3), 8);
    const unsigned shift = static_cast<unsigned>(at & 7);
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const unsigned code = static_cast<unsigned>(word >> shift & mask);
    ++taken;
    if constexpr (kRename) {
      if (code < clear && rename[code] != code) {
        // Changes go to the joined copy, so a failure here or later leaves `blocks` untouched.
        if (rename[code] >= clear) return false;
        word = (word & ~(mask << shift)) | uint64_t{rename[code]} << shift;
        std::memcpy(data + (at >> 3), &word, 8);
      }
    }
    at += width;
    if (code == clear) {
      width = code_size + 1;
      next = clear + 2;
      after_clear = true;
      continue;
    }
    if (code == clear + 1) break;
    if (code > next || (code == next && after_clear)) return false;
    if (!after_clear && next < 4096) ++next;
    after_clear = false;
    if (next > (1u << width) - 1 && width < 12) ++width;
  }
  if (codes != nullptr) *codes = taken;
  // No code changed its width, so the bytes go back into the same blocks with the same lengths.
  if constexpr (kRename) {
    size_t from = 0;
    for (size_t b = 0; b < blocks.size() && blocks[b] != 0; b += 1 + size_t{blocks[b]}) {
      std::memcpy(&blocks[b + 1], data + from, blocks[b]);
      from += blocks[b];
    }
  }
  return true;
}

// The bits taken by `codes` codes that follow a Clear, the Clear itself not counted, as long as no
// other Clear comes between them. Five codes at code size 2 take three of 3 bits and two of 4, 17
// in all.
size_t code_bits(size_t codes, unsigned code_size) noexcept {
  if (codes == 0) return 0;
  const size_t clear = size_t{1} << code_size;
  size_t bits = code_size + 1;
  // Codes 1 to codes - 1 read with `clear + 1 + k` codes defined.
  size_t k = 1;
  for (unsigned width = code_size + 1; k < codes; ++width) {
    // The last k read at this width: clear + 1 + k < 2^width (or all, at 12).
    const size_t last = width >= 12 ? codes - 1 : std::min(codes - 1, (size_t{1} << width) - clear - 2);
    // At code size 1 the starting width has room for the first code only: `last` is 0 and this
    // pass adds nothing.
    if (last >= k) {
      bits += (last - k + 1) * width;
      k = last + 1;
    }
  }
  return bits;
}

// The template's body is in this source file, so these two instantiations are the ones other
// sources can link to.
template bool rename_codes<true>(std::span<uint8_t>, unsigned, const uint8_t*, size_t*);
template bool rename_codes<false>(std::span<const uint8_t>, unsigned, const uint8_t*, size_t*);

}  // namespace gifsmith::gif::detail
