// The optimising writer: takes the canvases a viewer should show, one after
// another, and writes each as the smallest change to what the viewer shows
// at that point. Plain C++, no Node-API; nothing here throws.
//
// For each new canvas it finds the rectangle of pixels that differ, writes
// only that, makes unchanged pixels inside it transparent when that gives
// the shorter LZW data (an image that fills the code table keeps it full
// to its end instead of clearing it when that is shorter), and chooses the
// disposal of the frame written before it: 1 (keep) when nothing has to
// turn transparent, 2 (clear to transparent) when something has; the
// earlier frame is widened first when the pixels that must turn
// transparent lie outside it. A frame whose
// colours the global table holds uses it; any other gets a local table just
// big enough for its colours. A canvas equal to the one shown adds its delay
// to the frame before (split past 65535), except where that would change
// the time a browser plays: delays 0 and 1 play as 10, so only two delays of
// 2 or more merge, and never into or from a frame that waits for user input.
//
// The last frame written stays open: its Graphic Control Extension (and, to
// widen it, its whole image) is rewritten when the next canvas arrives. The
// stream is a complete GIF after every call, once a trailer is added.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "gif/writer.hpp"

namespace gifsmith::gif {

// Where the optimised frames go: a byte stream the optimiser appends to and
// may revise (the open frame's bytes, and whatever was appended after it).
class OptimizerOutput {
 public:
  virtual size_t size() const noexcept = 0;
  // The stream's bytes (size() of them), valid until the next replace.
  virtual std::span<const uint8_t> bytes() const noexcept = 0;
  // Replaces `length` bytes at `offset` with `bytes`, moving the bytes after
  // them. False when memory runs out, with the stream unchanged.
  virtual bool replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept = 0;

 protected:
  ~OptimizerOutput() = default;
};

// An OptimizerOutput over a vector.
class VectorOutput final : public OptimizerOutput {
 public:
  explicit VectorOutput(std::vector<uint8_t>& bytes) noexcept : bytes_(bytes) {}
  size_t size() const noexcept override { return bytes_.size(); }
  std::span<const uint8_t> bytes() const noexcept override;
  bool replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept override;

 private:
  std::vector<uint8_t>& bytes_;
};

enum class OptimizeError : uint8_t {
  None,
  OutOfMemory,
  // A change that no single GIF image can draw: more than 256 colours must
  // be painted at once, or the open frame cannot be widened.
  TooManyColors,
};

// "out of memory", "the change needs more than 256 colors"; "" for None.
const char* message(OptimizeError error) noexcept;

struct Rect {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  bool empty() const noexcept { return width == 0 || height == 0; }
};

// A vector whose resize leaves the new elements unset, for working memory
// in which every element is written before it is read.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using WorkVector = std::vector<T, UnsetAllocator<T>>;

// Per-pixel working memory of Optimizer::add (12 bytes a pixel of the
// rectangle drawn, in one block), for a caller that adds many canvases and
// wants it kept between them (it grows to the largest frame).
struct OptimizerScratch {
  std::unique_ptr<uint8_t[]> block;  // unset: every byte is written before it is read
  size_t pixels = 0;                 // the most the block holds
};

// What a caller that quantised a target knows of it: a palette index for
// each pixel of `rect` (canvas coordinates), row y's at
// indices + (y - rect.top) * rect.width, pixels of one index sharing one
// colour. add() then finds a pixel's colour by its index instead of by
// its word; it still checks the word, so an index that does not hold may
// cost time, never a wrong colour.
struct IndexHint {
  const uint8_t* indices = nullptr;
  Rect rect;
};

class Optimizer {
 public:
  // Bytes of memory the optimiser keeps for a canvas of this size: the
  // canvas it shows (RGBA), the global colour table and its lookup. What
  // else it needs of the frames it wrote, it reads back from the stream,
  // but for 64 bytes (on the heap) for each of the first 1,024 frames that
  // paint with a global table it fills.
  static size_t memory_bytes(uint16_t width, uint16_t height) noexcept;

  // `memory` (memory_bytes(width, height) bytes, owned by the caller, for as
  // long as the optimiser is used) is overwritten. The canvas is `width` x
  // `height`; the screen written in the logical screen descriptor is
  // `screen_width` x `screen_height` (the canvas may be larger: then the
  // first frame reaches its right or bottom edge, as it must for a viewer to
  // make the canvas that large). `global` is the global colour table the
  // stream was started with (RGB triples; empty when it has none usable).
  //
  // `grow_global`: the stream was started by Writer::start without colours
  // and nothing else uses its global table; the optimiser then fills the
  // table itself with the colours frames need (entries once given never
  // change, so every earlier frame keeps its colours), rewriting it in the
  // stream as it grows.
  Optimizer(uint16_t width, uint16_t height, uint16_t screen_width, uint16_t screen_height,
            std::span<const uint8_t> global, std::span<uint8_t> memory, bool grow_global = false) noexcept;

  // Writes `target` (width x height RGBA pixels; alpha 0 is transparent,
  // any other alpha opaque) as the next canvas, shown for `delay`
  // centiseconds. On failure the stream and the optimiser are unchanged.
  // `out` is the stream as the last call left it (the optimiser reads the
  // frames it wrote back from there).
  // `within`, when given, holds every pixel where `target` may differ from
  // shown(): once started(), no pixel of `target` outside it is read (it
  // may be left unwritten). `spans` and `may_clear`, when given, are what
  // the caller found comparing `target` with shown(), as for add_at.
  OptimizeError add(std::span<const uint8_t> target, uint16_t delay, bool needs_user_input,
                    OptimizerOutput& out, const Rect* within = nullptr, std::span<const uint32_t> spans = {},
                    bool may_clear = true) noexcept;

  // add() of a target that lies `offset` bytes from the start of the
  // optimiser's memory, in the same block (the caller's canvas after it), so
  // that it moves with the memory when writing relocates it.
  //
  // A caller that has compared the target with shown() already passes what
  // it found: in `spans`, for each row y, the first and the last x where the
  // target differs (spans[2y], spans[2y+1]; first > last where none does),
  // all of them inside `within`; and `may_clear` false when no pixel turns
  // transparent. The target is then not compared again.
  OptimizeError add_at(size_t offset, uint16_t delay, bool needs_user_input, OptimizerOutput& out,
                       const Rect* within = nullptr, std::span<const uint32_t> spans = {},
                       bool may_clear = true) noexcept;

  // Continues a stream written by someone else: `canvas` (width x height
  // RGBA) is what the next frame is drawn on, the last frame's disposal
  // already applied. That frame stays as it is, so a later canvas can only
  // make pixels transparent inside frames this optimiser writes.
  void resume(std::span<const uint8_t> canvas) noexcept;

  // The memory moved (same contents): later calls use it there.
  void relocate(std::span<uint8_t> memory) noexcept { memory_ = memory; }

  // Later calls work in `scratch` (owned by the caller, for as long as it
  // is set) instead of allocating their own; nullptr goes back to that.
  void use_scratch(OptimizerScratch* scratch) noexcept { scratch_ = scratch; }

  // Later calls read `hint` (owned by the caller, for as long as it is set)
  // of each target; nullptr for none.
  void use_hint(const IndexHint* hint) noexcept { hint_ = hint; }

  // The canvas shown after the last frame (RGBA, transparent as 0,0,0,0).
  std::span<const uint8_t> shown() const noexcept { return {memory_.data(), canvas_bytes()}; }
  bool started() const noexcept { return open_; }
  uint16_t width() const noexcept { return width_; }
  uint16_t height() const noexcept { return height_; }

 private:
  struct Frame;  // a planned image, in optimizer.cpp

  size_t pixels() const noexcept { return size_t{width_} * height_; }
  size_t canvas_bytes() const noexcept { return pixels() * 4; }
  uint32_t* shown_pixels() noexcept;
  uint8_t* global_palette() noexcept;
  uint32_t* global_lookup() noexcept;
  int global_index(uint32_t colour) noexcept;
  void remember_global(size_t index) noexcept;
  bool grow_table(std::span<const uint32_t> colours, size_t at_least, OptimizerOutput& out) noexcept;
  OptimizeError reorder_global(std::span<const uint32_t> first, Rect near, OptimizerOutput& out) noexcept;
  OptimizeError reorder_written(std::span<const uint32_t> colours, bool kept, OptimizerOutput& out) noexcept;
  OptimizeError reorder_painted(std::span<const uint32_t> colours, bool kept, OptimizerOutput& out);
  bool refresh_open_painted() noexcept;

  // add(), told each row's differing columns when `known` is not null (see
  // add_at).
  OptimizeError add_known(std::span<const uint8_t> target, uint16_t delay, bool needs_user_input,
                          OptimizerOutput& out, const Rect* within, const uint32_t* known, bool may_clear) noexcept;

  Writer image_writer() noexcept;
  OptimizeError write_no_change(uint16_t delay, bool needs_user_input, OptimizerOutput& out) noexcept;
  OptimizeError widen_open(Rect wider, OptimizerOutput& out) noexcept;
  static OutputImage image_of(const Frame& frame) noexcept;
  bool prepare_write(Frame& frame) noexcept;
  OptimizeError write_frame(Frame& frame, OptimizerOutput& out) noexcept;
  bool patch_open(uint8_t disposal, uint16_t delay, OptimizerOutput& out) noexcept;

  std::span<uint8_t> memory_;
  size_t target_offset_ = SIZE_MAX;  // add_at's target, found again after writing
  OptimizerScratch* scratch_ = nullptr;
  const IndexHint* hint_ = nullptr;
  uint16_t width_ = 0, height_ = 0, screen_width_ = 0, screen_height_ = 0;
  uint16_t global_entries_ = 0;  // entries of the global table in the stream (a power of two), 0 for none
  uint16_t global_assigned_ = 0; // the first entries, whose colours frames may paint with
  bool grow_global_ = false;
  size_t global_frames_ = 0;     // frames written that paint with the global table
  size_t global_misses_ = 0;     // colours frames after the first needed that the global table lacked then
  bool noisy_ = false;           // the last big rectangle's data took over a byte per 20 pixels
  bool resumed_ = false;
  // The open frame: the last one written.
  bool open_ = false;
  Rect open_rect_;
  uint16_t open_delay_ = 0;
  bool open_user_input_ = false;
  bool open_local_ = false;
  uint16_t open_colors_ = 0;     // colours of its local table
  int open_transparent_ = -1;
  size_t open_start_ = 0;        // where its bytes start in the output
  size_t open_length_ = 0;
  uint8_t open_disposal_ = 1;    // as its Graphic Control Extension says now
  bool open_is_first_ = false;
  bool open_paints_global_ = false;  // some pixel of it takes a colour from the global table
  // The first frame once another follows it: while it alone paints with
  // the global table it fills, it is written again when the table is put
  // in a better order.
  struct First {
    bool sealed = false, global = false, user_input = false;
    size_t start = 0, length = 0;
    Rect rect;
    uint16_t delay = 0;
    uint8_t disposal = 1;
    int transparent = -1;
    unsigned reorders = 0;
  } first_;
  // Every frame written so far that paints with the global table, while
  // they are few and small enough to be renamed to another order of the
  // table (their single-index codes rewritten, or coded again).
  struct Painted {
    size_t start = 0, length = 0;  // in the stream
    Rect rect;
    std::array<uint64_t, 4> used{};  // the global indices its pixels have (a big first frame: all its codes allow)
    size_t codes = 0;                // in its data, 0 until counted
  };
  std::vector<Painted> painted_;
  bool painted_open_ = false;  // the open frame is painted_'s last
  bool renaming_ = true;       // painted_ still holds every such frame
  size_t renamed_bytes_ = 0;   // of frames renamed or coded again so far
  size_t budget_bytes_ = 0;    // what they may come to: 2 a pixel of the frames written
  // The colours and code size of the last new frame no order served; a
  // frame wanting no more than those at that size is not weighed again
  // until an order is taken.
  std::array<uint64_t, 4> refused_{};
  unsigned refused_size_ = 0;
};

// How a stream's loops are read by browsers: the count of the last
// NETSCAPE2.0 or ANIMEXTS1.0 looping extension anywhere in the file, or
// none (the file plays once). Never reads outside `gif`.
struct LoopCount {
  bool present = false;
  uint16_t count = 0;
};
LoopCount find_loop_count(std::span<const uint8_t> gif) noexcept;

}  // namespace gifsmith::gif

#include "gif/decode_types.hpp"

namespace gifsmith::gif {

// Reads a whole GIF (with `settings`' memory limit and strictness; frames
// are always decoded) and writes it again through the optimiser: the same
// canvas at every moment, the same delays as browsers play them, the same
// loop count. A file that does not get smaller comes back as a copy. The
// memory limit also counts the compositor's and the optimiser's canvases.
// A failure while opening the file (up to the first image, and the canvas
// the first image sets) sets `*opening` when given.
DecodeResult<std::vector<uint8_t>> optimize(std::span<const uint8_t> gif, const DecodeSettings& settings,
                                            bool* opening = nullptr) noexcept;

}  // namespace gifsmith::gif
