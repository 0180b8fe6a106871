#include "gif/optimizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/cpu.hpp"
#include "core/simd.hpp"
#include "gif/compositor.hpp"
#include "gif/decoder.hpp"
#include "gif/expand.hpp"
#include "gif/optimizer_detail.hpp"
#include "gif/writer.hpp"

namespace gifsmith::gif {

using namespace detail;

LoopCount find_loop_count(std::span<const uint8_t> gif) noexcept {
  LoopCount found;
  const size_t n = gif.size();
  if (n < 13) return found;
  size_t pos = 13;
  const uint8_t packed = gif[10];
  if (packed & 0x80) pos += size_t{3} << ((packed & 7) + 1);
  auto skip_sub_blocks = [&](size_t at) -> size_t {
    while (at < n) {
      // Each step waits on the length byte it lands on, which an image's
      // data puts 256 bytes apart: the one 16 sub-blocks on is asked for
      // ahead, so that the walk is not a cache miss a sub-block.
      __builtin_prefetch(gif.data() + std::min(at + 16 * 256, n - 1));
      const size_t length = gif[at];
      if (length == 0) return at + 1;
      at += 1 + length;
    }
    return n;
  };
  while (pos < n) {
    const uint8_t block = gif[pos];
    if (block == 0x3B) break;
    if (block == 0x2C) {
      if (pos + 10 > n) break;
      const uint8_t image_packed = gif[pos + 9];
      pos += 10;
      if (image_packed & 0x80) pos += size_t{3} << ((image_packed & 7) + 1);
      pos += 1;  // minimum code size
      if (pos > n) break;
      pos = skip_sub_blocks(pos);
    } else if (block == 0x21) {
      if (pos + 2 > n) break;
      const uint8_t label = gif[pos + 1];
      size_t at = pos + 2;
      if (label == 0xFF && at < n && gif[at] == 11 && at + 12 <= n) {
        const uint8_t* id = gif.data() + at + 1;
        const bool looping = std::memcmp(id, "NETSCAPE2.0", 11) == 0 || std::memcmp(id, "ANIMEXTS1.0", 11) == 0;
        size_t sub = at + 12;
        if (looping && sub + 4 <= n && gif[sub] >= 3 && gif[sub + 1] == 1) {
          found.present = true;
          found.count = static_cast<uint16_t>(gif[sub + 2] | gif[sub + 3] << 8);
        }
      }
      pos = skip_sub_blocks(at);
    } else {
      break;
    }
  }
  return found;
}

namespace {


std::vector<uint8_t> copy_of(std::span<const uint8_t> gif) { return std::vector<uint8_t>(gif.begin(), gif.end()); }

// A set of colours by their place in a ColourSet.
using ColourBits = std::array<uint64_t, 4>;

// The global table's order for the colours in `order` (most painted first),
// given the colours each frame paints: a frame's codes are as wide as its
// largest index, so the colours come in groups, each the colours some frame
// still lacks, that frame chosen for the most frames served (all their
// colours placed) per colour added; colours no frame after the first paints
// come last. With many frames a sample of them is weighed.
std::vector<unsigned> cover_order(const std::vector<unsigned>& order, const std::vector<ColourBits>& painted) {
  constexpr size_t kWeighed = 256;
  std::vector<ColourBits> sets;
  const size_t step = painted.size() / kWeighed + 1;
  for (size_t f = 1; f < painted.size(); f += step) sets.push_back(painted[f]);
  std::array<unsigned, 256> rank{};
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<unsigned>(i);
  auto lacking = [](const ColourBits& set, const ColourBits& placed) {
    int count = 0;
    for (size_t w = 0; w < 4; ++w) count += std::popcount(set[w] & ~placed[w]);
    return count;
  };
  // (Whether a set is placed needs no count: the build may lack a popcount
  // instruction, and this test runs for every pair of frames.)
  auto covered = [](const ColourBits& set, const ColourBits& placed) {
    return ((set[0] & ~placed[0]) | (set[1] & ~placed[1]) | (set[2] & ~placed[2]) | (set[3] & ~placed[3])) == 0;
  };
  ColourBits placed{};
  std::vector<unsigned> out;
  out.reserve(order.size());
  std::vector<size_t> open;
  for (;;) {
    open.clear();
    for (size_t f = 0; f < sets.size(); ++f) {
      if (!covered(sets[f], placed)) open.push_back(f);
    }
    if (open.empty()) break;
    size_t best = open[0];
    double best_score = -1;
    for (size_t f : open) {
      ColourBits with = placed;
      for (size_t w = 0; w < 4; ++w) with[w] |= sets[f][w];
      size_t served = 0;
      for (size_t g : open) served += covered(sets[g], with) ? 1 : 0;
      const double score = static_cast<double>(served) / lacking(sets[f], placed);
      if (score > best_score) {
        best_score = score;
        best = f;
      }
    }
    std::vector<unsigned> brought;
    for (unsigned c = 0; c < 256; ++c) {
      if ((sets[best][c >> 6] & ~placed[c >> 6]) >> (c & 63) & 1) brought.push_back(c);
    }
    std::sort(brought.begin(), brought.end(), [&](unsigned a, unsigned b) { return rank[a] < rank[b]; });
    for (unsigned c : brought) {
      out.push_back(c);
      placed[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  for (unsigned c : order) {
    if (!(placed[c >> 6] >> (c & 63) & 1)) out.push_back(c);
  }
  return out;
}

}  // namespace

namespace {

// The part of the canvas an image covers.
Rect placed(const FrameInfo& info, uint16_t width, uint16_t height) noexcept {
  const size_t x0 = std::min<size_t>(info.left, width), y0 = std::min<size_t>(info.top, height);
  const size_t x1 = std::min<size_t>(size_t{info.left} + info.width, width);
  const size_t y1 = std::min<size_t>(size_t{info.top} + info.height, height);
  return Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0),
              static_cast<uint16_t>(y1 - y0)};
}

// Whether an image of `gif` may be disposed of by restoring what it
// covered (disposal 3, or 4, which is read as 3): a Graphic Control
// Extension saying so somewhere in its bytes. Only then does composing need
// the area that keeps what such an image covers.
bool may_restore(std::span<const uint8_t> gif) noexcept {
  const uint8_t* p = gif.data();
  const uint8_t* const end = p + gif.size();
  while (end - p >= 4) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0x21, static_cast<size_t>(end - p) - 3));
    if (p == nullptr) return false;
    const unsigned disposal = (p[3] >> 2) & 7;
    if (p[1] == 0xF9 && p[2] == 4 && (disposal == 3 || disposal == 4)) return true;
    ++p;
  }
  return false;
}
// The canvases the first pass composes, kept for the second while they fit
// a byte budget, so that the file is decoded once: each row span where a
// canvas differs from the one before, a byte a pixel (0 transparent, else
// 1 + the colour's place in the colour set), and after each canvas its
// delay and input flag. Records lie whole in blocks of kBlock bytes, a
// row's header (its y, first x and pixel count, three 16-bit words) before
// its pixels; a header with y = kEnd closes a canvas.
class KeptCanvases {
 public:
  static constexpr unsigned kColours = 255;  // colours a byte tells apart beside transparency
  static constexpr uint16_t kEnd = 0xFFFF;  // never a row: a canvas is at most 65535 rows high

  KeptCanvases(uint64_t budget, size_t width) : budget_(budget), spare_(width) {}

  bool kept() const noexcept { return !dropped_; }
  // Gives up keeping (over budget, or too many colours): the second pass
  // decodes the file again.
  void drop() noexcept {
    dropped_ = true;
    blocks_.clear();
    blocks_.shrink_to_fit();
  }

  // Room for `count` pixels of row `y` from `x` (a row of spare room once
  // dropped).
  uint8_t* row(size_t y, size_t x, size_t count) noexcept {
    uint8_t* at = take(6 + count);
    if (at == nullptr) return spare_.data();
    header(at, static_cast<uint16_t>(y), static_cast<uint16_t>(x), static_cast<uint16_t>(count));
    return at + 6;
  }
  // Closes a canvas; `clears`: some pixel of it turned transparent.
  void end(uint16_t delay, bool needs_user_input, bool clears) noexcept {
    if (uint8_t* at = take(6)) header(at, kEnd, delay, (needs_user_input ? 1 : 0) | (clears ? 2 : 0));
  }

  // Draws the kept canvases one after another on `canvas` (cleared first,
  // `width` x `height` pixels), byte v as the word `colours[v]`, calling
  // `each(delay, needs_user_input, spans, clears)` after each, where
  // spans[2y] and spans[2y+1] are the first and the last x of row y kept
  // for it (first > last for none) and `clears` is as end() was told;
  // stops at the first status that failed.
  template <class Each>
  DecodeStatus replay(std::span<uint8_t> canvas, size_t width, size_t height, const uint32_t* colours,
                      Each&& each) const {
    std::memset(canvas.data(), 0, canvas.size());
    std::vector<uint32_t> spans(2 * height);
    for (size_t y = 0; y < height; ++y) spans[2 * y] = 1, spans[2 * y + 1] = 0;
    size_t low = SIZE_MAX, high = 0;  // the rows kept for the canvas being drawn
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const uint8_t* at = blocks_[b].get();
      const uint8_t* const stop = at + (b + 1 < blocks_.size() ? kBlock : used_);
      while (at + 6 <= stop) {
        uint16_t h[3];
        std::memcpy(h, at, 6);
        at += 6;
        if (h[0] == kEnd) {
          DecodeStatus done = each(h[1], (h[2] & 1) != 0, std::span<const uint32_t>(spans), (h[2] & 2) != 0);
          if (failed(done)) return done;
          for (size_t y = low; y <= high && low != SIZE_MAX; ++y) spans[2 * y] = 1, spans[2 * y + 1] = 0;
          low = SIZE_MAX, high = 0;
          continue;
        }
        if (h[2] == 0) break;  // the rest of the block is unused
        expand_indices(canvas.data() + 4 * (size_t{h[0]} * width + h[1]), at, h[2], colours);
        spans[2 * size_t{h[0]}] = h[1];
        spans[2 * size_t{h[0]} + 1] = uint32_t{h[1]} + h[2] - 1;
        low = std::min<size_t>(low, h[0]), high = std::max<size_t>(high, h[0]);
        at += h[2];
      }
    }
    return Done{};
  }

 private:
  static constexpr size_t kBlock = 120 << 10;  // holds a row of any canvas with its headers

  static void header(uint8_t* at, uint16_t a, uint16_t b, uint16_t c) noexcept {
    const uint16_t h[3] = {a, b, c};
    std::memcpy(at, h, 6);
  }
  uint8_t* take(size_t bytes) noexcept {
    if (dropped_) return nullptr;
    if (blocks_.empty() || kBlock - used_ < bytes + 6) {
      // Leave a zero header where the block's records end.
      if (!blocks_.empty()) std::memset(blocks_.back().get() + used_, 0, 6);
      if (uint64_t{blocks_.size() + 1} * kBlock > budget_) {
        drop();
        return nullptr;
      }
      try {
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
      } catch (const std::bad_alloc&) {
        drop();
        return nullptr;
      }
      used_ = 0;
    }
    uint8_t* at = blocks_.back().get() + used_;
    used_ += bytes;
    return at;
  }

  uint64_t budget_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<uint8_t> spare_;
  size_t used_ = 0;
  bool dropped_ = false;
};

// The colours the changes between canvases paint, counted by the first
// pass: each colour's place in `seen`, the pixels after the first canvas
// that paint it, the frames that do (the last one's number + 1 beside), and
// the colours each frame after the first paints.
struct PaintCount {
  ColourSet seen;
  std::array<uint64_t, 256> uses{};
  std::array<uint64_t, 256> in_frames{}, last_frame{};
  std::vector<ColourBits> painted;

  // A colour that frame `frame` paints, met for the first time in a run of
  // its pixels: its place, -1 past 256 colours.
  int meet(uint32_t key, size_t frame) {
    const int slot = seen.add(key);
    if (slot < 0) return slot;
    if (last_frame[slot] != frame + 1) {
      last_frame[slot] = frame + 1;
      ++in_frames[slot];
      if (frame != 0) {
        if (painted.size() <= frame) painted.resize(frame + 1);
        painted[frame][slot >> 6] |= uint64_t{1} << (slot & 63);
      }
    }
    return slot;
  }

  // Pixels [from, to] of the canvas row `row` (RGBA) against the row before
  // (`kept`, in the compared form, updated), all of them changed on the
  // first canvas (`frame` 0). With kKeep, each pixel's byte (0
  // transparent, else 1 + its place) goes to `bytes` (the row before's,
  // updated) and to `put` (from its start). `last`/`slot`: the colour met
  // last in this frame and its place (-1 none). `clears` is set when a
  // pixel turns transparent (after the first canvas). False past 256
  // colours.
  template <bool kKeep>
  bool scan(const uint8_t* __restrict row, uint8_t* __restrict kept, uint8_t* __restrict bytes,
           uint8_t* __restrict put, size_t from, size_t to, size_t frame, uint32_t& last, int& slot,
           bool& clears) {
    const bool all = frame == 0;
    uint32_t current = last;
    int place = slot;
    uint64_t run = 0;  // pixels of `place` not yet added to its uses
    bool fits = true;
    bool turned = false;
    const size_t stop = to + 1;
    size_t x = from;
    while (x < stop) {
      // Pixels as before keep their byte; words equal byte for byte are
      // equal pixels, so they are passed over in blocks first.
      if (!all) {
        size_t same = x;
        while (same + 4 <= stop && std::memcmp(row + 4 * same, kept + 4 * same, 16) == 0) same += 4;
        while (same < stop && key_of(load(row + 4 * same)) == load(kept + 4 * same)) ++same;
        if constexpr (kKeep) std::memcpy(put + (x - from), bytes + x, same - x);
        x = same;
      }
      // Then the changed pixels up to the next one as before.
      for (; x < stop; ++x) {
        const uint32_t t = key_of(load(row + 4 * x));
        if (!all && t == load(kept + 4 * x)) break;
        std::memcpy(kept + 4 * x, &t, 4);
        if (t == 0) {
          // Unequal to the pixel before: something shown turns transparent.
          turned = true;
          if constexpr (kKeep) put[x - from] = bytes[x] = 0;
          continue;
        }
        if (t != current || place < 0) {
          if (place >= 0 && !all) uses[place] += run;
          run = 0;
          current = t;
          place = meet(t, frame);
          if (place < 0) {
            fits = false;
            break;
          }
        }
        ++run;
        if constexpr (kKeep) put[x - from] = bytes[x] = static_cast<uint8_t>(place + 1);
      }
      if (!fits) break;
    }
    if (place >= 0 && !all) uses[place] += run;
    last = current;
    slot = place;
    if (turned && !all) clears = true;
    return fits;
  }

#ifdef GIFSMITH_X86_SIMD
  // scan() 16 pixels a step, for canvas rows as the compositor leaves them
  // (every word 0 or an opaque colour, so each is its own compared form).
  // A step's pixels as before keep their bytes; when every changed one
  // turns transparent or shows the colour met last, their bytes are made
  // at once, else the changed pixels are taken one by one, in order, as
  // scan() takes them.
  template <bool kKeep>
  __attribute__((target("avx512f,avx512bw,popcnt"))) bool scan_wide(
      const uint8_t* __restrict row, uint8_t* __restrict kept, uint8_t* __restrict bytes,
      uint8_t* __restrict put, size_t from, size_t to, size_t frame, uint32_t& last, int& slot, bool& clears) {
    const bool all = frame == 0;
    uint32_t current = last;
    int place = slot;
    uint64_t run = 0;  // pixels of `place` not yet added to its uses
    bool turned = false;
    const size_t stop = to + 1;
    for (size_t x = from; x < stop; x += 16) {
      const __mmask16 lanes = stop - x >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (stop - x)) - 1);
      const __m512i now = _mm512_maskz_loadu_epi32(lanes, row + 4 * x);
      const __mmask16 changed =
          all ? lanes : _mm512_mask_cmpneq_epu32_mask(lanes, now, _mm512_maskz_loadu_epi32(lanes, kept + 4 * x));
      __m512i step = kKeep ? _mm512_maskz_loadu_epi8(lanes, bytes + x) : _mm512_setzero_si512();
      if (changed != 0) {
        _mm512_mask_storeu_epi32(kept + 4 * x, changed, now);
        const __mmask16 cleared = _mm512_mask_testn_epi32_mask(changed, now, now);
        const __mmask16 same =
            place >= 0 ? _mm512_mask_cmpeq_epu32_mask(changed, now, _mm512_set1_epi32(static_cast<int>(current))) : 0;
        turned |= cleared != 0;
        if ((changed & ~cleared & ~same) == 0) {
          run += static_cast<unsigned>(__builtin_popcount(same));
          if constexpr (kKeep) {
            step = _mm512_mask_blend_epi8(same, step, _mm512_set1_epi8(static_cast<char>(place + 1)));
            step = _mm512_mask_blend_epi8(cleared, step, _mm512_setzero_si512());
          }
        } else {
          // The step's bytes put in a register lane by lane (bytes stored
          // one by one and read back as a vector would stall the read).
          __m512i made = _mm512_setzero_si512();
          // Dithered steps change colour from pixel to pixel: each pixel's
          // place is looked up (in the colour set's first two slots, which
          // hold nearly every colour) and counted without a branch on
          // whether it is the one before's; a colour new to the set or to
          // this frame, or placed further on, goes through meet().
          if (place >= 0 && !all) uses[place] += run;
          run = 0;
          const uint64_t one = all ? 0 : 1;
          const __mmask16 shown = changed & ~cleared;
          for (unsigned left = shown; left != 0; left &= left - 1) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(left));
            const uint32_t t = load(row + 4 * (x + i));
            const size_t s = slot_of(t);
            const size_t s1 = (s + 1) & (kLookupSlots - 1);
            int p = seen.keys[s] == t ? seen.values[s] : seen.keys[s1] == t ? seen.values[s1] : -1;
            if (p < 0 || last_frame[static_cast<size_t>(p)] != frame + 1) [[unlikely]] {
              p = meet(t, frame);
              if (p < 0) return false;
            }
            uses[static_cast<size_t>(p)] += one;
            current = t;
            place = p;
            made = _mm512_mask_set1_epi8(made, left & (0u - left), static_cast<char>(p + 1));
          }
          if constexpr (kKeep) {
            step = _mm512_mask_blend_epi8(shown, step, made);
            step = _mm512_mask_blend_epi8(cleared, step, _mm512_setzero_si512());
          }
        }
      }
      if constexpr (kKeep) {
        _mm512_mask_storeu_epi8(bytes + x, lanes, step);
        _mm512_mask_storeu_epi8(put + (x - from), lanes, step);
      }
    }
    if (place >= 0 && !all) uses[place] += run;
    last = current;
    slot = place;
    if (turned && !all) clears = true;
    return true;
  }
#endif
};

// Decodes and composes every frame of `gif` (`restores`: may_restore(gif)),
// calling `start(size)` once the first image sets the canvas (it may refuse
// with an error) and
// `frame(canvas, info, changed)` after each image is drawn, `changed`
// telling where in each row the image may have changed the canvas, when
// that is known (ImageIndices::changed());
// stops early once `*enough` (when given) is true after a frame.
template <class Start, class Each>
DecodeStatus compose_frames(std::span<const uint8_t> gif, const DecodeSettings& settings, bool* opening,
                            std::vector<uint8_t>& canvas, std::vector<uint8_t>& saved, bool restores, Start&& start,
                            Each&& each,
                            const bool* enough = nullptr) {
  // Read as Animation reads: the same settings, canvas and errors.
  if (opening) *opening = true;
  const DecodeSettings read = animation_settings(settings);
  auto size_read = animation_canvas(gif, read);
  if (failed(size_read)) return error_of(size_read);
  const CanvasSize size = std::get<CanvasSize>(size_read);
  auto opened = Decoder::open_in_place(gif, read);
  if (failed(opened)) return error_of(opened);
  std::unique_ptr<Decoder> decoder = std::move(std::get<0>(opened));
  DecodeStatus started = start(size, decoder->width(), decoder->height());
  if (failed(started)) return started;
  if (opening) *opening = false;
  canvas.resize(canvas_bytes(size));
  saved.resize(restores ? canvas_bytes(size) : 0);
  Compositor compositor(size, canvas, saved);
  ImageIndices indices;
  for (;;) {
    auto next = composite_next(*decoder, compositor, indices);
    if (failed(next)) return error_of(next);
    const std::optional<FrameInfo>& info = std::get<0>(next);
    if (!info) break;
    DecodeStatus done = each(compositor.canvas(), *info, indices.changed());
    if (failed(done)) return done;
    if (enough != nullptr && *enough) break;
  }
  return Done{};
}

}  // namespace

DecodeResult<std::vector<uint8_t>> optimize(std::span<const uint8_t> gif, const DecodeSettings& settings,
                                            bool* opening) noexcept {
  try {
    std::vector<uint8_t> canvas, saved, memory;
    const bool restores = may_restore(gif);  // looked for once: it reads the whole file
    bool give_up = false;  // a change the optimiser cannot write: the input comes back
    uint16_t width = 0, height = 0, screen_width = 0, screen_height = 0;
    bool any = false;
    uint64_t room = 0;  // memory left to the limit
    uint8_t* bytes = nullptr;
    std::vector<uint8_t> own_bytes;
    auto start = [&](CanvasSize size, uint16_t sw, uint16_t sh) -> DecodeStatus {
      const bool fits = size.width != 0 && size.height != 0 && size.width <= 0xFFFF && size.height <= 0xFFFF;
      const uint64_t needed = canvas_bytes(size) * (restores ? 2 : 1) +
          (fits ? Optimizer::memory_bytes(static_cast<uint16_t>(size.width), static_cast<uint16_t>(size.height)) : 0);
      if (needed > settings.memory_limit) return DecodeError::MemoryLimit;
      if (!fits) give_up = true;
      width = static_cast<uint16_t>(size.width);
      height = static_cast<uint16_t>(size.height);
      screen_width = sw;
      screen_height = sh;
      if (fits) memory.resize(Optimizer::memory_bytes(width, height));
      room = settings.memory_limit - needed;
      // Each pixel's byte as kept, in the optimiser's memory past the
      // canvas before while it has room for them.
      const size_t pixels = size_t{width} * height;
      if (fits && memory.size() - 4 * pixels >= pixels) {
        bytes = memory.data() + 4 * pixels;
      } else if (fits && room >= pixels) {
        own_bytes.resize(pixels);
        bytes = own_bytes.data();
        room -= pixels;
      } else {
        room = 0;
      }
      return Done{};
    };

    // First the colours the changes between canvases paint: when all the
    // canvases hold at most 256 colours they make the global table, in
    // groups that let frames use small indices (cover_order), within them
    // those painted by the most frames first (a frame's codes are as wide
    // as its largest index), then by how many pixels after the first canvas
    // paint them. (The previous canvas is
    // kept in the optimiser's memory, which is not in use yet.)
    PaintCount count;
    ColourSet& seen = count.seen;
    bool too_many = false;
    size_t frames = 0;
    // Where each canvas differs from the one before (the first's is empty),
    // while the colours are still being counted: the second pass tells the
    // optimiser, which then reads only there.
    std::vector<Rect> changes;
    Rect previous_image;  // empty when its disposal kept what it drew
#ifdef GIFSMITH_X86_SIMD
    const bool wide = cpu::avx512bw();
#endif
    std::optional<KeptCanvases> kept_canvases;
    DecodeStatus first = compose_frames(gif, settings, opening, canvas, saved, restores, start,
        [&](std::span<const uint8_t> now, const FrameInfo& info, std::span<const uint32_t> drawn) -> DecodeStatus {
          any = true;
          // The canvas changes only inside this image and the one before,
          // when that one's disposal clears or restores what it drew; the
          // first canvas is read whole.
          const Rect image = placed(info, width, height);
          const Rect scan = frames == 0 ? Rect{0, 0, width, height} : unite(image, previous_image);
          const bool restores = info.stored_dispose == 2 || info.stored_dispose == 3 || info.stored_dispose == 4;
          previous_image = restores ? image : Rect{};
          if (give_up || too_many) return Done{};
          if (!kept_canvases) {
            kept_canvases.emplace(room, width);
            if (bytes == nullptr) kept_canvases->drop();  // no room for the bytes before
          }
          KeptCanvases& keep = *kept_canvases;
          uint8_t* before = memory.data();
          Box change;
          uint32_t last = 0;
          int last_slot = -1;
          bool clears = false;
          for (size_t y = scan.top; y < size_t{scan.top} + scan.height && !too_many; ++y) {
            const uint8_t* row = now.data() + 4 * size_t{y} * width;
            uint8_t* kept = before + 4 * size_t{y} * width;
            size_t sx0 = scan.left, sx1 = size_t{scan.left} + scan.width;
            // Where the image is known to have left the canvas, it did.
            if (frames != 0 && 2 * y + 1 < drawn.size()) {
              sx0 = std::max<size_t>(sx0, drawn[2 * y]);
              sx1 = std::min<size_t>(sx1, size_t{drawn[2 * y + 1]} + 1);
              if (sx0 >= sx1) continue;
            }
            // Rows equal to the canvas before add nothing new.
            if (frames != 0 && std::memcmp(row + 4 * sx0, kept + 4 * sx0, 4 * (sx1 - sx0)) == 0) continue;
            size_t from = 0, to = size_t{width} - 1;
            if (frames != 0 &&
                !differing_span(reinterpret_cast<const uint32_t*>(kept), row, sx0, sx1, from, to)) {
              continue;
            }
            if (frames != 0) change.add_row(from, to, y);
            // The row scanned 16 pixels a step where the processor allows,
            // its changed pixels kept while they are.
            auto scan = [&]<bool kKeep>(uint8_t* bytes_row, uint8_t* put) {
#ifdef GIFSMITH_X86_SIMD
              if (wide) return count.scan_wide<kKeep>(row, kept, bytes_row, put, from, to, frames, last, last_slot, clears);
#endif
              return count.scan<kKeep>(row, kept, bytes_row, put, from, to, frames, last, last_slot, clears);
            };
            if (keep.kept()) {
              uint8_t* const put = keep.row(y, from, to - from + 1);
              too_many = !scan.operator()<true>(bytes + size_t{y} * width, put);
              if (seen.count > KeptCanvases::kColours) keep.drop();
            } else {
              too_many = !scan.operator()<false>(nullptr, nullptr);
            }
          }
          if (!too_many) changes.push_back(change.rect());
          keep.end(info.delay, info.needs_user_input, clears);
          ++frames;
          return Done{};
        },
        // Past 256 colours there is no global table to order and no change
        // to note: the rest of the file is read by the second pass alone
        // (which meets the same faults in it).
        &too_many);
    if (failed(first)) return error_of(first);
    if (!any || give_up) return copy_of(gif);

    std::vector<uint8_t> global;
    if (!too_many) {
      std::vector<unsigned> order(seen.count);
      for (unsigned i = 0; i < seen.count; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
        return count.in_frames[a] != count.in_frames[b] ? count.in_frames[a] > count.in_frames[b]
                                                        : count.uses[a] > count.uses[b];
      });
      order = cover_order(order, count.painted);
      global.resize(3 * size_t{seen.count});
      for (unsigned i = 0; i < seen.count; ++i) colour_bytes(seen.order[order[i]], &global[3 * i]);
    }

    std::vector<uint8_t> out;
    // Room for as many bytes as the input: only a shorter stream is
    // returned, so it is never moved as it grows (and pages never written
    // are never touched).
    out.reserve(gif.size());
    VectorOutput output(out);
    Writer writer;
    if (writer.start(screen_width, screen_height, global) != WriteError::None) return DecodeError::OutOfMemory;
    const LoopCount loops = find_loop_count(gif);
    if (loops.present && writer.write_loop_extension(loops.count) != WriteError::None) return DecodeError::OutOfMemory;
    out.assign(writer.stream().begin(), writer.stream().end());
    Optimizer optimizer(width, height, screen_width, screen_height, global, memory, global.empty());
    OptimizerScratch scratch;
    optimizer.use_scratch(&scratch);
    size_t frame = 0;
    // `spans`/`clears`, when given, are where `now` differs from the canvas
    // before and whether a pixel turns transparent: what add() would find
    // itself, as the optimiser shows the canvas before (every frame so far
    // was written exactly, or none follows).
    auto add = [&](std::span<const uint8_t> now, uint16_t delay, bool needs_user_input,
                   std::span<const uint32_t> spans = {}, bool clears = true) -> DecodeStatus {
      if (give_up) return Done{};
      const Rect* within = frame != 0 && frame < changes.size() ? &changes[frame] : nullptr;
      if (within == nullptr) spans = {};
      ++frame;
      const OptimizeError error = optimizer.add(now, delay, needs_user_input, output, within, spans, clears);
      if (error == OptimizeError::OutOfMemory) return DecodeError::OutOfMemory;
      if (error != OptimizeError::None) give_up = true;
      return Done{};
    };
    DecodeStatus second;
    if (!too_many && kept_canvases && kept_canvases->kept()) {
      // The canvases kept from the first pass, drawn again from their
      // changes: no second decoding.
      std::vector<uint8_t>().swap(saved);
      std::array<uint32_t, 256> colours{};
      for (unsigned i = 0; i < seen.count; ++i) colours[i + 1] = seen.order[i];
      // The kept rows are where each canvas after the first differs from
      // the one before.
      second = kept_canvases->replay(canvas, width, height, colours.data(),
          [&](uint16_t delay, bool needs_user_input, std::span<const uint32_t> spans, bool clears) {
            return add(canvas, delay, needs_user_input, spans, clears);
          });
    } else {
      kept_canvases.reset();
      second = compose_frames(gif, settings, opening, canvas, saved, restores,
          [](CanvasSize, uint16_t, uint16_t) -> DecodeStatus { return Done{}; },
          [&](std::span<const uint8_t> now, const FrameInfo& info, std::span<const uint32_t>) -> DecodeStatus {
            return add(now, info.delay, info.needs_user_input);
          });
    }
    if (failed(second)) return error_of(second);
    if (give_up || !optimizer.started()) return copy_of(gif);
    out.push_back(0x3B);
    if (out.size() >= gif.size()) return copy_of(gif);
    return out;
  } catch (...) {
    return DecodeError::OutOfMemory;
  }
}

}  // namespace gifsmith::gif
