/*
 * Turns a GIF's palette-index images into one running RGBA canvas. composite_next() has the
 * decoder write an image's indices into one of two alternating areas, works out which part of each
 * row differs from the image drawn before, and hands the rest to Compositor::draw(). That settles
 * the previous image's disposal, clips the new image, saves what it covers if it must be restored,
 * and expands indices through a 256-entry colour table. The canvas, the pending disposal and the
 * record of the last image carry over between calls, so images must be fed in stream order.
 * animation_canvas() and animation_settings() prepare the canvas size and decoder settings
 * beforehand.
 */
#include "gif/compositor.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "gif/expand.hpp"
#include "gif/reader.hpp"

namespace gifsmith::gif {

// The sums are made in 32 bits because an offset plus a width can reach 131070, beyond what a
// 16-bit side holds.
CanvasSize canvas_size(uint16_t screen_width, uint16_t screen_height, const FrameInfo& first) noexcept {
  return CanvasSize{std::max<uint32_t>(screen_width, uint32_t{first.left} + first.width),
                    std::max<uint32_t>(screen_height, uint32_t{first.top} + first.height)};
}

// Widening the first factor makes the whole product 64-bit: 65535 x 65535 x 4 is 17179344900, too
// large for 32 bits.
uint64_t canvas_bytes(CanvasSize size) noexcept { return uint64_t{size.width} * size.height * 4; }

uint64_t compositor_bytes(CanvasSize size) noexcept { return 2 * canvas_bytes(size); }

namespace {

// The colour of every index: the palette's colours opaque, black past its
// end. The transparent index is not drawn at all, so its word is unused.
void build_table(std::span<const uint8_t> palette, uint32_t* table) noexcept {
  // Division drops a trailing partial colour: a palette of 7 bytes gives 2 colours.
  const size_t colours = std::min<size_t>(palette.size() / 3, 256);
  for (size_t i = 0; i < 256; ++i) {
    uint8_t rgba[4] = {0, 0, 0, 255};
    if (i < colours) {
      rgba[0] = palette[3 * i];
      rgba[1] = palette[3 * i + 1];
      rgba[2] = palette[3 * i + 2];
    }
    // Copying bytes keeps the order R, G, B, A in memory whatever the byte order of the machine.
    std::memcpy(&table[i], rgba, 4);
  }
}

}  // namespace

Compositor::Compositor(CanvasSize size, std::span<uint8_t> canvas, std::span<uint8_t> saved) noexcept
    : size_(size), canvas_(canvas), saved_(saved) {
  // A short canvas is swapped for an empty one of size 0 x 0. clip() then yields empty rectangles,
  // so later draws and disposals touch no memory.
  if (canvas_.size() < canvas_bytes(size_)) {
    canvas_ = canvas_.first(0);
    size_ = CanvasSize{};
  }
  if (!canvas_.empty()) std::memset(canvas_.data(), 0, canvas_.size());
}

Compositor::Rect Compositor::clip(const FrameInfo& info) const noexcept {
  Rect rect;
  // Clamping the near edges as well as the far ones keeps x0 <= x1 and y0 <= y1, so the
  // subtractions elsewhere cannot wrap. On a canvas 100 wide, left 90 with width 20 gives [90,
  // 100), and left 120 gives the empty [100, 100).
  rect.x0 = std::min<uint32_t>(info.left, size_.width);
  rect.y0 = std::min<uint32_t>(info.top, size_.height);
  rect.x1 = std::min<uint32_t>(uint32_t{info.left} + info.width, size_.width);
  rect.y1 = std::min<uint32_t>(uint32_t{info.top} + info.height, size_.height);
  return rect;
}

// Rows are packed without gaps, so the copy takes exactly the rectangle's pixels x 4 bytes. The
// caller checks beforehand that saved_ can hold that.
void Compositor::save(const Rect& rect) noexcept {
  const size_t row = size_t{rect.x1 - rect.x0} * 4;
  const size_t stride = size_t{size_.width} * 4;
  uint8_t* out = saved_.data();
  for (uint32_t y = rect.y0; y < rect.y1; ++y, out += row) {
    std::memcpy(out, canvas_.data() + y * stride + size_t{rect.x0} * 4, row);
  }
}

// Reads the packed layout save() wrote, so `rect` must be the very rectangle saved last.
void Compositor::restore(const Rect& rect) noexcept {
  const size_t row = size_t{rect.x1 - rect.x0} * 4;
  const size_t stride = size_t{size_.width} * 4;
  const uint8_t* in = saved_.data();
  for (uint32_t y = rect.y0; y < rect.y1; ++y, in += row) {
    std::memcpy(canvas_.data() + y * stride + size_t{rect.x0} * 4, in, row);
  }
}

void Compositor::clear(const Rect& rect) noexcept {
  const size_t row = size_t{rect.x1 - rect.x0} * 4;
  const size_t stride = size_t{size_.width} * 4;
  for (uint32_t y = rect.y0; y < rect.y1; ++y) {
    std::memset(canvas_.data() + y * stride + size_t{rect.x0} * 4, 0, row);
  }
}

void Compositor::dispose() noexcept {
  if (!previous_.empty()) {
    if (pending_ == Pending::Clear) clear(previous_);
    if (pending_ == Pending::Restore) restore(previous_);
  }
  // Resetting both fields makes a second call do nothing, so a caller may run dispose() itself and
  // then draw().
  pending_ = Pending::Keep;
  previous_ = Rect{};
}

void Compositor::draw(const FrameInfo& info, std::span<const uint8_t> indices, std::span<const uint8_t> palette,
                      std::span<const uint32_t> spans) noexcept {
  // This must come first: the steps below overwrite pending_, previous_ and perhaps saved_, which
  // until here describe the image before.
  dispose();

  const Rect rect = clip(info);
  switch (info.dispose) {
    case 2:
      pending_ = Pending::Clear;
      break;
    case 3:
    case 4:
      // The area holds a rectangle of the canvas at most; when it is short,
      // keep the canvas rather than restore part of it.
      if (uint64_t{rect.x1 - rect.x0} * (rect.y1 - rect.y0) * 4 <= saved_.size()) {
        pending_ = Pending::Restore;
        if (!rect.empty()) save(rect);
      }
      break;
    default:
      break;
  }
  // Recorded before the early returns, so the next disposal covers the whole clipped rectangle
  // even when few or no rows of it are drawn.
  previous_ = rect;
  if (rect.empty()) return;

  // Rows of the image held in full by `indices`, clipped to the canvas.
  const size_t width = info.width;
  // A width of 0 would divide by zero. With width 10 and 25 indices, 2 rows are held and the last
  // 5 indices are ignored.
  const uint32_t rows_held = width == 0 ? 0 : static_cast<uint32_t>(std::min<size_t>(indices.size() / width, info.height));
  const uint32_t y1 = std::min<uint32_t>(rect.y1, uint32_t{info.top} + rows_held);
  if (y1 <= rect.y0) return;

  alignas(64) uint32_t table[256];
  build_table(palette, table);
  const size_t count = rect.x1 - rect.x0;
  const size_t stride = size_t{size_.width} * 4;
  const uint8_t* in = indices.data() + size_t{rect.y0 - info.top} * width + (rect.x0 - info.left);
  uint8_t* out = canvas_.data() + size_t{rect.y0} * stride + size_t{rect.x0} * 4;
  // `in` moves by the full image width, not by `count`, to skip the columns cut off at the
  // canvas's right edge.
  for (uint32_t y = rect.y0; y < y1; ++y, in += width, out += stride) {
    // (A clipped image starts at its left edge: the rows' x are the image's.)
    size_t first = 0, end = count;
    // Rows without a complete pair in `spans` are drawn whole, which is every row when it is
    // empty.
    if (2 * size_t{y - info.top} + 1 < spans.size()) {
      first = spans[2 * (y - info.top)];
      // The stored last x is inclusive, hence the + 1. The pair (3, 7) draws 3..7, or 3..5 when
      // clipping leaves 6 columns; the pair (1, 0) gives first = end = 1 and skips the row.
      end = std::min<size_t>(count, size_t{spans[2 * (y - info.top) + 1]} + 1);
      if (first >= end) continue;
    }
    if (info.transparent) {
      expand_indices_keyed(out + 4 * first, in + first, end - first, table, *info.transparent);
    } else {
      expand_indices(out + 4 * first, in + first, end - first, table);
    }
  }
}

DecodeResult<CanvasSize> animation_canvas(std::span<const uint8_t> bytes, const DecodeSettings& settings) noexcept {
  Reader reader(bytes, settings);
  DecodeResult<Screen> screen = reader.read_screen();
  if (failed(screen)) return error_of(screen);
  const Screen& s = std::get<Screen>(screen);
  // Stays 0 x 0 at (0, 0) when no image can be read, which leaves the screen size to decide alone.
  FrameInfo first;
  DecodeResult<std::optional<ImageStart>> image = reader.next_image();
  if (!failed(image)) {
    if (const auto& start = std::get<std::optional<ImageStart>>(image)) first = start->info;
  }
  CanvasSize size = canvas_size(s.width, s.height, first);
  // A left of 60000 with a width of 10000 asks for 70000 and is cut to 65535.
  size.width = std::min(size.width, kMaxCanvasSide);
  size.height = std::min(size.height, kMaxCanvasSide);
  return size;
}

DecodeSettings animation_settings(const DecodeSettings& settings) noexcept {
  DecodeSettings out = settings;
  out.rgba_output = false;
  // Skipping would hand over the raw image data instead of one index per pixel, which draw() could
  // not use.
  out.skip_frame_decoding = false;
  out.rgba_checks = true;
  return out;
}

uint8_t* ImageIndices::take(size_t size) noexcept {
  // The area of the image drawn last is never given out, because last_indices_ still points into
  // it. Repeated calls with no draw between them get the same area.
  const unsigned area = 1 - last_area_;
  taken_ = area;
  if (size > size_[area]) {
    // The old block is freed before the new one is requested, so both are never held at once. Its
    // size goes to 0 first, so that after a failed allocation the next call tries again.
    bytes_[area].reset();
    size_[area] = 0;
    try {
      bytes_[area] = std::make_unique_for_overwrite<uint8_t[]>(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    size_[area] = size;
  }
  return bytes_[area].get();
}

namespace {

// The image's indices, in the memory `indices` keeps (left uninitialised:
// the decoder writes every byte of a frame it returns).
class ScratchAllocator final : public PixelAllocator {
 public:
  explicit ScratchAllocator(ImageIndices& indices) noexcept : indices_(indices) {}
  uint8_t* allocate(size_t size) noexcept override {
    uint8_t* at = indices_.take(size);
    // Stays empty when the decoder asks for no memory, as for an interlaced image of height 0;
    // draw() then gets no rows.
    if (at != nullptr) held_ = {at, size};
    return at;
  }
  std::span<const uint8_t> held() const noexcept { return held_; }

 private:
  ImageIndices& indices_;
  std::span<const uint8_t> held_;
};

// The first and the last place where the `count` bytes at `a` and `b`
// differ, left as they are when none does.
void differing(const uint8_t* a, const uint8_t* b, size_t count, size_t& first, size_t& last) noexcept {
  // Past this check a differing byte exists, which is what stops the byte-wise scans below. With
  // 10 bytes that differ at 3 and 8, first becomes 3 and last 8.
  if (std::memcmp(a, b, count) == 0) return;
  size_t x = 0;
  while (x + 64 <= count && std::memcmp(a + x, b + x, 64) == 0) x += 64;
  while (x + 8 <= count && std::memcmp(a + x, b + x, 8) == 0) x += 8;
  while (a[x] == b[x]) ++x;
  size_t end = count;
  while (end >= x + 64 && std::memcmp(a + end - 64, b + end - 64, 64) == 0) end -= 64;
  while (end >= x + 8 && std::memcmp(a + end - 8, b + end - 8, 8) == 0) end -= 8;
  while (a[end - 1] == b[end - 1]) --end;
  first = x;
  last = end - 1;
}

}  // namespace

DecodeResult<std::optional<FrameInfo>> composite_next(Decoder& decoder, Compositor& compositor) noexcept {
  // A fresh object has no last image to compare with, so this overload draws the image in full.
  ImageIndices indices;
  return composite_next(decoder, compositor, indices);
}

DecodeResult<std::optional<FrameInfo>> composite_next(Decoder& decoder, Compositor& compositor,
                                                      ImageIndices& indices) noexcept {
  ScratchAllocator scratch(indices);
  // Cleared before decoding, so a failure or the end of the file does not leave the ranges of an
  // earlier image.
  indices.changed_ = {};
  DecodeResult<std::optional<FrameInfo>> read = decoder.read_next_frame(scratch);
  if (failed(read)) return error_of(read);
  const std::optional<FrameInfo>& info = std::get<std::optional<FrameInfo>>(read);
  if (!info) return std::optional<FrameInfo>{};
  // A decoded image always has a colour table (the decoder refuses it
  // otherwise); an empty one would only make every drawn pixel black.
  DecodeResult<std::span<const uint8_t>> palette = decoder.palette();
  const std::span<const uint8_t> colours =
      failed(palette) ? std::span<const uint8_t>() : std::get<std::span<const uint8_t>>(palette);

  // Browsers go by the last control extension alone.
  FrameInfo placed;
  placed.left = info->left;
  placed.top = info->top;
  placed.width = info->width;
  placed.height = info->height;
  // The stored code is needed because draw() restores for 4, which `dispose` would report as 0.
  placed.dispose = info->stored_dispose;
  placed.transparent = info->stored_transparent;
  const std::span<const uint8_t> held = scratch.held();

  // Over the image before, kept on the canvas (its disposal keeps it) and
  // drawn in the same place, the same colours and transparency, the same
  // index paints what the canvas shows already: each row is drawn from its
  // first to its last index unlike that image's.
  const FrameInfo& last = indices.last_;
  std::span<const uint32_t> spans;
  // This holds only if the same compositor is used with `indices` from call to call and nothing
  // else is drawn on it between them.
  if (!indices.last_indices_.empty() && held.size() == indices.last_indices_.size() && placed.width != 0 &&
      placed.left == last.left && placed.top == last.top && placed.width == last.width &&
      placed.height == last.height && placed.transparent == last.transparent && last.dispose != 2 &&
      last.dispose != 3 && last.dispose != 4 && colours.size() == indices.last_palette_.size() &&
      std::equal(colours.begin(), colours.end(), indices.last_palette_.begin())) {
    const size_t width = placed.width;
    const size_t rows = held.size() / width;
    const size_t canvas_rows = compositor.size().height;
    try {
      indices.rows_.resize(2 * size_t{placed.height});
      indices.canvas_rows_.resize(2 * canvas_rows);
      // The pair (1, 0) marks a row without change; rows the image does not reach keep it.
      for (size_t y = 0; y < canvas_rows; ++y) indices.canvas_rows_[2 * y] = 1, indices.canvas_rows_[2 * y + 1] = 0;
      for (size_t r = 0; r < rows; ++r) {
        size_t first = 1, last_x = 0;
        differing(held.data() + r * width, indices.last_indices_.data() + r * width, width, first, last_x);
        indices.rows_[2 * r] = static_cast<uint32_t>(first);
        indices.rows_[2 * r + 1] = static_cast<uint32_t>(last_x);
        // Image columns become canvas columns here: with left 10, a difference at 3..8 is recorded
        // as 13..18. Rows below the canvas are left out.
        if (placed.top + r < canvas_rows && first <= last_x) {
          indices.canvas_rows_[2 * (placed.top + r)] = static_cast<uint32_t>(placed.left + first);
          indices.canvas_rows_[2 * (placed.top + r) + 1] = static_cast<uint32_t>(placed.left + last_x);
        }
      }
      spans = indices.rows_;
      indices.changed_ = indices.canvas_rows_;
    } catch (const std::bad_alloc&) {
      // Running out of memory costs only the shortcut: the image is drawn whole and changed_ stays
      // empty.
      spans = {};
    }
  }
  compositor.draw(placed, held, colours, spans);
  indices.last_ = placed;
  // These are views, not copies. The indices last until take() reuses their area; the palette's
  // memory must stay valid until the next call compares it.
  indices.last_indices_ = held;
  indices.last_palette_ = colours;
  // Switched only after a draw, so a failed decode leaves the last image's area and record intact.
  indices.last_area_ = indices.taken_;
  return read;
}

}  // namespace gifsmith::gif
