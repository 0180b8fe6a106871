// Values shared by the GIF reading layer and the decoder built on it: the
// decode settings, the fault kinds with their message texts, and the
// metadata of one image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace gifsmith::gif {

struct DecodeSettings {
  uint64_t memory_limit = 50'000'000;
  bool rgba_output = false;  // ColorOutput.Rgba when true, IndexedPixels (default) when false
  bool check_frame_consistency = false;
  bool skip_frame_decoding = false;
  bool check_lzw_end_code = false;
  bool allow_unknown_blocks = false;
  // Indexed output refused exactly where RGBA output would be: the memory
  // limit counts 4 bytes a pixel and a 0-pixel image is an odd-sized buffer.
  // For the compositor, which draws from indices what RGBA output shows.
  bool rgba_checks = false;
};

enum class DecodeError : uint8_t {
  MalformedHeader,
  UnexpectedEof,
  UnknownBlock,
  ControlExtensionLength,
  MemoryLimit,
  FrameOutOfBounds,
  InvalidMinCodeSize,
  NoColorTable,
  InvalidLzwCode,
  NoEndCode,
  ImageTooLarge,
  ImageTruncated,
  OddSizedBuffer,
  OutOfMemory,
};

// The fixed text of each fault, e.g. "malformed GIF header".
const char* message(DecodeError error) noexcept;

struct FrameInfo {
  uint16_t delay = 0;
  uint8_t dispose = 1;  // DisposalMethod number 0..3
  std::optional<uint8_t> transparent = std::nullopt;
  bool needs_user_input = false;
  uint16_t top = 0, left = 0, width = 0, height = 0;
  bool interlaced = false;
  // The local colour table as stored: a view into the decoder's input, valid
  // as long as that input is.
  std::optional<std::span<const uint8_t>> palette = std::nullopt;
  // What the last Graphic Control Extension before the image said on its
  // own, for compositing: its disposal code as stored (0..7; `dispose`
  // reads 4..7 as 0) and its transparent index only when its flag is set
  // (`transparent` keeps an earlier extension's index).
  uint8_t stored_dispose = 0;
  std::optional<uint8_t> stored_transparent = std::nullopt;
};

template <class T>
using DecodeResult = std::variant<T, DecodeError>;

// Success without a value.
struct Done {};
using DecodeStatus = DecodeResult<Done>;

template <class T>
bool failed(const DecodeResult<T>& result) noexcept {
  return std::holds_alternative<DecodeError>(result);
}

template <class T>
DecodeError error_of(const DecodeResult<T>& result) noexcept {
  return *std::get_if<DecodeError>(&result);
}

}  // namespace gifsmith::gif
