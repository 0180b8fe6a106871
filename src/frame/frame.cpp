/*
 * Builds Frame objects from RGBA, RGB, hex or indexed pixels and describes the class to
 * JavaScript. The factories check their arguments and go through Frame::build, which insists that
 * the byte count fits the dimensions and format. When a palette is given, place_pixels puts it
 * directly behind the pixels in one run of engine memory, so frame.palette is only a view into the
 * run that frame.buffer holds. Buffer and palette therefore have to be replaced through
 * place_pixels whenever a palette must survive. Plain fields are read and assigned directly, with
 * no check against the buffer.
 */
#include "frame/frame.hpp"

#include <cstring>
#include <span>
#include <string>

#include "binding/call.hpp"
#include "util/util.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

// Converts a JavaScript number to the enum for the dispose setter. The range test comes before the
// cast, so 0 to 3 convert while -1 or 4 give no value.
struct DisposalTraits {
  using type = DisposalMethod;
  static constexpr const char* name = "DisposalMethod";
  static std::optional<type> from(int32_t value) {
    if (value < 0 || value > 3) return std::nullopt;
    return static_cast<DisposalMethod>(value);
  }
};

// Widened to 64 bits before multiplying: 65535 x 65535 is 4,294,836,225, which would already
// overflow the int that two uint16_t operands promote to.
uint64_t pixel_bytes(uint16_t width, uint16_t height, FrameFormat format) {
  return uint64_t{width} * height * bytes_per_pixel(format);
}

// An absent speed passes; 0 and 31 are both refused.
Status check_speed(std::optional<uint8_t> speed) {
  if (speed && (*speed < 1 || *speed > 30)) return invalid_arg("Speed needs to be in the range 1-30");
  return {};
}

Result<std::unique_ptr<Frame>> true_colour_frame(uint16_t width, uint16_t height,
                                                 std::span<const uint8_t> pixels,
                                                 std::optional<uint8_t> speed, FrameFormat format) {
  if (auto valid = check_speed(speed); !valid) return std::move(valid).error();
  return Frame::build(width, height, pixels, format, speed);
}

Result<std::unique_ptr<Frame>> from_rgba(uint16_t width, uint16_t height,
                                         std::span<const uint8_t> pixels,
                                         std::optional<uint8_t> speed) {
  return true_colour_frame(width, height, pixels, speed, FrameFormat::Rgba);
}

Result<std::unique_ptr<Frame>> from_rgb(uint16_t width, uint16_t height,
                                        std::span<const uint8_t> pixels,
                                        std::optional<uint8_t> speed) {
  return true_colour_frame(width, height, pixels, speed, FrameFormat::Rgb);
}

// Speed is checked before the colours are parsed, so a bad speed is reported first and costs no
// parsing. The parsed run is then moved into the frame, where build checks its length against the
// dimensions.
Result<std::unique_ptr<Frame>> from_hex(uint16_t width, uint16_t height,
                                        std::vector<std::string> colors,
                                        std::optional<uint8_t> speed) {
  if (auto valid = check_speed(speed); !valid) return std::move(valid).error();
  // Parsed straight into the frame's own memory.
  auto rgba = parse_hex_rgba(colors);
  if (!rgba) return std::move(rgba).error();
  return Frame::build(width, height, std::move(rgba).value(), FrameFormat::Hex, speed);
}

Result<std::unique_ptr<Frame>> from_indexed_pixels(uint16_t width, uint16_t height,
                                                   std::span<const uint8_t> pixels,
                                                   std::optional<std::span<const uint8_t>> palette,
                                                   std::optional<uint8_t> transparent) {
  // Without a palette the run holds pixels alone, so the copying build is enough and place_pixels
  // isn't needed.
  if (!palette) {
    auto frame = Frame::build(width, height, pixels, FrameFormat::Indexed, std::nullopt);
    if (frame) frame.value()->transparent = transparent;
    return frame;
  }
  // Pixels and palette in one engine run: the frame is built on a view of
  // the caller's pixels, which place_pixels then copies with the palette.
  auto frame = Frame::build(width, height,
                            binding::EngineBytes::adopt(nullptr, const_cast<uint8_t*>(pixels.data()), pixels.size()),
                            FrameFormat::Indexed, std::nullopt);
  // The size check in build has to pass before anything is copied. Until place_pixels succeeds the
  // frame refers to the caller's memory, so a frame whose placement failed must not be returned.
  if (!frame) return frame;
  if (auto placed = place_pixels(*frame.value(), pixels, palette); !placed) return std::move(placed).error();
  frame.value()->transparent = transparent;
  return frame;
}

ByteBuffer get_buffer(const Frame& frame) { return ByteBuffer{frame.buffer.bytes(), {}}; }

std::optional<ByteBuffer> get_palette(const Frame& frame) {
  if (!frame.palette) return std::nullopt;
  return ByteBuffer{*frame.palette, {}};
}

// The palette lives in the same run as the old pixels, so it has to be carried into the new run;
// swapping the buffer alone would leave it pointing at released memory. The new length isn't
// compared with width and height here, which is what size_matches is for.
Status set_buffer(Frame& frame, std::span<const uint8_t> pixels) {
  if (frame.palette) return place_pixels(frame, pixels, frame.palette);
  auto copy = binding::EngineBytes::copy(pixels);
  if (!copy) return std::move(copy).error();
  frame.buffer = std::move(copy).value();
  return {};
}

// Passes the frame's own pixels back in as the source, relying on place_pixels to copy them before
// it drops the old run.
Status set_palette(Frame& frame, std::optional<std::span<const uint8_t>> palette) {
  if (palette) return place_pixels(frame, frame.buffer.bytes(), palette);
  // The old palette stays in the pixels' run until they are replaced.
  frame.palette.reset();
  return {};
}

// Field accessors: a getter and a setter per JavaScript-visible field.
template <auto Field>
auto get_field(const Frame& frame) {
  return frame.*Field;
}

template <auto Field, class T>
void set_field(Frame& frame, T value) {
  frame.*Field = value;
}

uint8_t get_dispose(const Frame& frame) { return static_cast<uint8_t>(frame.dispose); }

// Makes the getter and setter for one field from its member pointer. Kind decides how the
// JavaScript value is converted, and its type must be assignable to the field.
template <auto Field, class Kind>
binding::PropertyEntry field_entry(const char* name) {
  using binding::getter;
  using binding::setter;
  return binding::accessor_entry(name, getter<Frame, get_field<Field>>,
                                 setter<Frame, set_field<Field, typename Kind::type>, Kind>);
}

}  // namespace

Result<std::unique_ptr<Frame>> Frame::build(uint16_t width, uint16_t height,
                                            std::span<const uint8_t> pixels, FrameFormat format,
                                            std::optional<uint8_t> speed) {
  // Checked before copying so that a wrong length costs no allocation; the overload below checks
  // again because from_hex and from_indexed_pixels call it directly.
  if (pixels.size() != pixel_bytes(width, height, format)) return invalid_arg("Buffer size mismatch");
  auto copy = binding::EngineBytes::copy(pixels);
  if (!copy) return std::move(copy).error();
  return build(width, height, std::move(copy).value(), format, speed);
}

Result<std::unique_ptr<Frame>> Frame::build(uint16_t width, uint16_t height,
                                            binding::EngineBytes pixels, FrameFormat format,
                                            std::optional<uint8_t> speed) {
  if (pixels.size() != pixel_bytes(width, height, format)) return invalid_arg("Buffer size mismatch");
  auto frame = std::make_unique<Frame>();
  frame->width = width;
  frame->height = height;
  frame->buffer = std::move(pixels);
  frame->format = format;
  frame->speed = speed;
  return frame;
}

// Lays out pixels, then palette, in one new run. With 8 pixel bytes and a 6-byte palette, 14 bytes
// are allocated, the buffer is narrowed to 8, and the palette views the 6 bytes from offset 8. If
// allocation fails the frame is left unchanged.
Status place_pixels(Frame& frame, std::span<const uint8_t> pixels,
                    std::optional<std::span<const uint8_t>> palette, bool pooled) {
  const size_t tail = palette ? palette->size() : 0;
  auto run = pooled ? binding::EngineBytes::allocate_pooled(pixels.size() + tail)
                    : binding::EngineBytes::allocate(pixels.size() + tail);
  if (!run) return std::move(run).error();
  binding::EngineBytes bytes = std::move(run).value();
  // Both are copied before the frame lets go of its old run, which either
  // may be part of.
  if (!pixels.empty()) std::memcpy(bytes.data(), pixels.data(), pixels.size());
  if (tail != 0) std::memcpy(bytes.data() + pixels.size(), palette->data(), tail);
  // Hides the palette's bytes from the buffer's size, which size_matches and the buffer getter
  // rely on.
  bytes.narrow(pixels.size());
  if (palette) {
    // An empty palette is still stored as present with length 0, distinct from having none.
    frame.palette = std::span<const uint8_t>(bytes.data() == nullptr ? nullptr : bytes.data() + pixels.size(), tail);
  } else {
    frame.palette.reset();
  }
  // The palette view set above stays valid only because the move hands over the same memory.
  frame.buffer = std::move(bytes);
  return {};
}

// Pixels and palette both sit in engine memory, so there are no native bytes to report.
size_t external_size(const Frame&) noexcept { return 0; }

// Needed because width, height and the buffer can each be changed on their own after build:
// widening a frame makes this false until matching pixels are set.
bool Frame::size_matches() const noexcept {
  return buffer.size() == pixel_bytes(width, height, format);
}

// The buffer and palette entries are getters only, so replacing either goes through setBuffer or
// setPalette and keeps the shared run consistent. Format and speed have no entry and stay as the
// factory set them.
binding::ClassDefinition frame_class() {
  using namespace binding;
  return ClassDefinition{
      "Frame",
      "Frame",
      ClassId::Frame,
      {
          getter_entry("buffer", getter<Frame, get_buffer>),
          static_entry("fromHex",
                       function<from_hex, kind::U16, kind::U16, kind::StringList,
                                kind::Optional<kind::U8>>),
          static_entry("fromIndexedPixels",
                       function<from_indexed_pixels, kind::U16, kind::U16, kind::Bytes,
                                kind::Optional<kind::Bytes>, kind::Optional<kind::U8>>),
          static_entry("fromRgb", function<from_rgb, kind::U16, kind::U16, kind::Bytes,
                                           kind::Optional<kind::U8>>),
          static_entry("fromRgba", function<from_rgba, kind::U16, kind::U16, kind::Bytes,
                                            kind::Optional<kind::U8>>),
          getter_entry("palette", getter<Frame, get_palette>),
          method_entry("setBuffer", method<Frame, set_buffer, kind::Bytes>),
          method_entry("setPalette", method<Frame, set_palette, kind::Optional<kind::Bytes>>),
          field_entry<&Frame::delay, kind::U16>("delay"),
          accessor_entry("dispose", getter<Frame, get_dispose>,
                         setter<Frame, set_field<&Frame::dispose, DisposalMethod>,
                                kind::Enum<DisposalTraits>>),
          field_entry<&Frame::transparent, kind::Optional<kind::U8>>("transparent"),
          field_entry<&Frame::needs_user_input, kind::Bool>("needsUserInput"),
          field_entry<&Frame::top, kind::U16>("top"),
          field_entry<&Frame::left, kind::U16>("left"),
          field_entry<&Frame::width, kind::U16>("width"),
          field_entry<&Frame::height, kind::U16>("height"),
          field_entry<&Frame::interlaced, kind::Bool>("interlaced"),
      }};
}

}  // namespace gifsmith
