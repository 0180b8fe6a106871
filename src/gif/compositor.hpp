// The compositor: draws a GIF's images, one after another, on a canvas the
// size of the whole picture, applying each image's disposal before the next
// one, so the canvas shows what a browser shows at each moment.
//
// Plain C++ over memory the caller owns: the canvas and the area that keeps
// the rectangle a "restore previous" image covers are spans given at
// construction (the JavaScript Animation keeps them in engine memory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gif/decode_types.hpp"
#include "gif/decoder.hpp"

namespace gifsmith::gif {

struct CanvasSize {
  uint32_t width = 0, height = 0;
};

// width = max(screen width, first image's left + width); likewise height.
// Only the first image counts, even a 0 x 0 one; later images are clipped.
CanvasSize canvas_size(uint16_t screen_width, uint16_t screen_height, const FrameInfo& first) noexcept;

// Bytes of the canvas alone: width * height * 4.
uint64_t canvas_bytes(CanvasSize size) noexcept;

// Bytes the compositor's memory needs for a canvas (canvas + the disposal-3
// save area, which can be as large as the canvas), for memory limits.
uint64_t compositor_bytes(CanvasSize size) noexcept;

class Compositor {
 public:
  // `canvas` (width * height * 4 bytes) and `saved` (scratch for disposal 3,
  // up to width * height * 4 bytes) are given by the caller and must outlive
  // the compositor; the canvas is cleared to fully transparent (0, 0, 0, 0).
  // A canvas span shorter than that is never drawn on; with a shorter save
  // area, disposal 3 keeps the canvas instead of restoring it.
  Compositor(CanvasSize size, std::span<uint8_t> canvas, std::span<uint8_t> saved) noexcept;

  // Applies the previous image's disposal, then draws this image at
  // (info.left, info.top), clipped to the canvas.
  //
  // `indices` holds info.width * info.height palette indices, row by row (a
  // shorter span draws only the rows it holds in full); `palette` holds RGB
  // triples. An index beyond the palette is opaque black; the index
  // info.transparent leaves the canvas pixel as it was, even beyond the
  // palette; every other pixel becomes its colour with alpha 255.
  //
  // info.dispose is the stored disposal code 0..7: 2 clears the image's
  // clipped rectangle to transparent before the next image, 3 and 4 restore
  // it to what it held before this image, every other code keeps it.
  //
  // `spans`, when given, holds two words for each of the image's rows, the
  // first and the last x in the image to draw (none when the first is
  // larger): the canvas shows the rest of the row already.
  void draw(const FrameInfo& info, std::span<const uint8_t> indices, std::span<const uint8_t> palette,
            std::span<const uint32_t> spans = {}) noexcept;

  // Applies the last drawn image's disposal now, as the next draw() would
  // first do (for callers that need the canvas the next image is drawn on).
  void dispose() noexcept;

  std::span<const uint8_t> canvas() const noexcept { return canvas_; }
  CanvasSize size() const noexcept { return size_; }

 private:
  enum class Pending : uint8_t { Keep, Clear, Restore };
  struct Rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1), inside the canvas
    bool empty() const noexcept { return x0 >= x1 || y0 >= y1; }
  };

  Rect clip(const FrameInfo& info) const noexcept;
  void save(const Rect& rect) noexcept;
  void restore(const Rect& rect) noexcept;
  void clear(const Rect& rect) noexcept;

  CanvasSize size_;
  std::span<uint8_t> canvas_;
  std::span<uint8_t> saved_;
  Rect previous_;
  Pending pending_ = Pending::Keep;
};

// ---- Reading an animation --------------------------------------------------

// The largest canvas side: a Frame, like a GIF, measures at most 65535.
inline constexpr uint32_t kMaxCanvasSide = 65535;

// The canvas of the GIF in `bytes`: canvas_size() of its screen and first
// image, each side at most kMaxCanvasSide. Reading the screen fails exactly
// as Decoder::open does; when the first image cannot be reached (no image,
// or a fault before it that the first read will report) the screen alone
// counts.
DecodeResult<CanvasSize> animation_canvas(std::span<const uint8_t> bytes, const DecodeSettings& settings) noexcept;

// The settings an animation's decoder is opened with: the memory limit and
// the strictness switches of `settings`, with indices decoded for the
// compositor and refused where RGBA output would be.
DecodeSettings animation_settings(const DecodeSettings& settings) noexcept;

// Reads the decoder's next image (decoded with animation_settings()) and
// draws it on `compositor`. The image is decoded first, into memory of this
// call: a failure returns the decoder's error and leaves the canvas as it
// was, pending disposal included. nullopt at the end, as the decoder gives
// it. The FrameInfo returned is what the decoder reports for the image.
//
// Nothing but the decoder and the compositor is touched, so the step can
// run on any thread that has them to itself.
DecodeResult<std::optional<FrameInfo>> composite_next(Decoder& decoder, Compositor& compositor) noexcept;

// Memory for the indices of the images composite_next() decodes, kept from
// one image to the next by a caller that reads many, with the image drawn
// last: an image placed where that one was, with the same colours and
// transparency, over a canvas that kept it, is drawn in each row only from
// the first to the last index that differs. Each of the two areas grows to
// the largest image read into it so far; all is freed with the object.
class ImageIndices {
 public:
  // `size` bytes, left as they were, apart from those of the image drawn
  // last; nullptr when they cannot be had.
  uint8_t* take(size_t size) noexcept;

  // When the last image read was drawn so, two words for each row of the
  // canvas: the first and the last x where it may have changed (none when
  // the first is larger); empty otherwise.
  std::span<const uint32_t> changed() const noexcept { return changed_; }

 private:
  friend DecodeResult<std::optional<FrameInfo>> composite_next(Decoder&, Compositor&, ImageIndices&) noexcept;

  std::unique_ptr<uint8_t[]> bytes_[2];
  size_t size_[2] = {0, 0};
  unsigned last_area_ = 1;  // the area of the image drawn last; take() gives the other
  unsigned taken_ = 0;      // the area take() gave last
  // The image drawn last, when it may be compared with the next one.
  FrameInfo last_;
  std::span<const uint8_t> last_indices_, last_palette_;
  std::vector<uint32_t> rows_;  // two words for each row of an image
  std::vector<uint32_t> canvas_rows_;
  std::span<const uint32_t> changed_;
};

// composite_next() with the indices decoded into `indices`.
DecodeResult<std::optional<FrameInfo>> composite_next(Decoder& decoder, Compositor& compositor,
                                                      ImageIndices& indices) noexcept;

}  // namespace gifsmith::gif
