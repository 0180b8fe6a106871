// Builds small GIF streams for the reader and decoder tests, block by block,
// with an LZW encoder and a raw code writer for the image data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gif_test {

using Bytes = std::vector<uint8_t>;

// Packs codes of varying width least significant bit first, as GIF does.
class CodeWriter {
 public:
  CodeWriter& put(unsigned code, unsigned width) {
    acc_ |= uint64_t{code} << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
    return *this;
  }
  Bytes finish() {
    Bytes out = out_;
    if (count_ > 0) out.push_back(static_cast<uint8_t>(acc_));
    return out;
  }

 private:
  Bytes out_;
  uint64_t acc_ = 0;
  unsigned count_ = 0;
};

struct LzwOptions {
  bool end_code = true;         // finish with End-of-Information
  bool clear_first = true;      // start with a Clear code
  bool clear_when_full = true;  // else the full table is kept to the end
};

// A plain GIF LZW encoder: Clear first, the code width grows when the next
// code to be defined needs another bit, and a Clear is sent as soon as the
// table holds 4096 codes (or the table stops growing there).
inline Bytes lzw_encode(const Bytes& indices, unsigned min_code_size, LzwOptions options = {}) {
  const unsigned clear = 1u << min_code_size;
  CodeWriter writer;
  unsigned width = min_code_size + 1;
  unsigned next = clear + 2;
  std::map<std::pair<unsigned, uint8_t>, unsigned> table;
  if (options.clear_first) writer.put(clear, width);
  std::optional<unsigned> current;
  for (uint8_t index : indices) {
    if (!current) {
      current = index;
      continue;
    }
    auto found = table.find({*current, index});
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    writer.put(*current, width);
    if (next == 4096) {
      current = index;
      continue;
    }
    table[{*current, index}] = next++;
    if (next > (1u << width) && width < 12) ++width;
    if (next == 4096 && options.clear_when_full) {
      writer.put(clear, width);
      table.clear();
      width = min_code_size + 1;
      next = clear + 2;
    }
    current = index;
  }
  if (current) {
    writer.put(*current, width);
    ++next;
    if (next > (1u << width) && width < 12) ++width;
  }
  if (options.end_code) writer.put(clear + 1, width);
  return writer.finish();
}

// Data sub-blocks of at most 255 bytes, and the closing zero-length one.
inline Bytes sub_blocks(const Bytes& data, size_t block = 255) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += block) {
    const size_t n = std::min(block, data.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0);
  return out;
}

// `colors` distinct RGB triples: colour i is (i, 255 - i, 7 * i).
inline Bytes palette(unsigned colors) {
  Bytes out;
  for (unsigned i = 0; i < colors; ++i) {
    out.push_back(static_cast<uint8_t>(i));
    out.push_back(static_cast<uint8_t>(255 - i));
    out.push_back(static_cast<uint8_t>(7 * i));
  }
  return out;
}

// Display-order rows reordered into the GIF89a interlaced stream order.
inline Bytes interlace(const Bytes& pixels, size_t width, size_t height) {
  Bytes out;
  const std::pair<size_t, size_t> passes[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  for (auto [first, step] : passes) {
    for (size_t y = first; y < height; y += step) {
      out.insert(out.end(), pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    }
  }
  return out;
}

struct Gce {
  uint16_t delay = 0;
  uint8_t disposal = 0;
  std::optional<uint8_t> transparent = std::nullopt;
  bool user_input = false;
  uint8_t index_byte = 0;  // written when `transparent` is absent
  uint8_t length = 4;      // first sub-block length byte
};

struct ImageDesc {
  uint16_t left = 0, top = 0, width = 1, height = 1;
  bool interlaced = false;
  std::optional<Bytes> palette = std::nullopt;  // local colour table, a power-of-two count of triples
  unsigned min_code_size = 2;
};

// Size field n of a colour table holding 2^(n+1) colours.
inline uint8_t table_size_field(size_t bytes) {
  uint8_t n = 0;
  while ((size_t{6} << n) < bytes) ++n;
  return n;
}

class GifBuilder {
 public:
  GifBuilder& header(std::string_view signature = "GIF89a") {
    out_.insert(out_.end(), signature.begin(), signature.end());
    return *this;
  }

  GifBuilder& screen(uint16_t width, uint16_t height, std::optional<Bytes> global = std::nullopt,
                     uint8_t background = 0) {
    u16(width);
    u16(height);
    out_.push_back(global ? static_cast<uint8_t>(0x80 | table_size_field(global->size())) : 0);
    out_.push_back(background);
    out_.push_back(0);  // aspect ratio
    if (global) raw(*global);
    return *this;
  }

  // The usual start: GIF89a, the screen and a 4-colour global table.
  GifBuilder& start(uint16_t width = 4, uint16_t height = 4) {
    return header().screen(width, height, palette(4));
  }

  GifBuilder& gce(const Gce& g) {
    out_.insert(out_.end(), {0x21, 0xF9, g.length});
    const uint8_t packed = static_cast<uint8_t>((g.disposal & 7) << 2 | (g.user_input ? 2 : 0) |
                                                (g.transparent ? 1 : 0));
    out_.push_back(packed);
    u16(g.delay);
    out_.push_back(g.transparent ? *g.transparent : g.index_byte);
    out_.push_back(0);
    return *this;
  }

  GifBuilder& extension(uint8_t label, const Bytes& data, size_t block = 255) {
    out_.insert(out_.end(), {0x21, label});
    return raw(sub_blocks(data, block));
  }

  GifBuilder& comment(size_t length) { return extension(0xFE, Bytes(length, 'c')); }

  // An application extension: the 11-byte identifier as the first
  // sub-block, then `data` as further sub-blocks.
  GifBuilder& application(std::string_view identifier, const Bytes& data) {
    out_.insert(out_.end(), {0x21, 0xFF, static_cast<uint8_t>(identifier.size())});
    out_.insert(out_.end(), identifier.begin(), identifier.end());
    return raw(sub_blocks(data));
  }

  GifBuilder& loops(uint16_t count) {
    return application("NETSCAPE2.0", {1, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  }

  // The image descriptor, local colour table and LZW minimum code size.
  GifBuilder& descriptor(const ImageDesc& d) {
    out_.push_back(0x2C);
    u16(d.left);
    u16(d.top);
    u16(d.width);
    u16(d.height);
    uint8_t packed = d.interlaced ? 0x40 : 0;
    if (d.palette) packed |= static_cast<uint8_t>(0x80 | table_size_field(d.palette->size()));
    out_.push_back(packed);
    if (d.palette) raw(*d.palette);
    out_.push_back(static_cast<uint8_t>(d.min_code_size));
    return *this;
  }

  // A whole image: `indices` in display order, LZW-encoded in sub-blocks.
  GifBuilder& image(const ImageDesc& d, const Bytes& indices, LzwOptions lzw = {}) {
    descriptor(d);
    const Bytes stream = d.interlaced ? interlace(indices, d.width, d.height) : indices;
    return raw(sub_blocks(lzw_encode(stream, d.min_code_size, lzw)));
  }

  // A w x h image of index 1 everywhere.
  GifBuilder& plain_image(uint16_t width = 2, uint16_t height = 2) {
    return image({.width = width, .height = height}, Bytes(size_t{width} * height, 1));
  }

  GifBuilder& raw(const Bytes& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  GifBuilder& raw(std::initializer_list<uint8_t> bytes) {
    out_.insert(out_.end(), bytes);
    return *this;
  }

  GifBuilder& trailer() { return raw({0x3B}); }

  const Bytes& bytes() const { return out_; }

 private:
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }

  Bytes out_;
};

}  // namespace gif_test
