// What the fuzz targets that read GIFs share: a check that aborts (the
// fuzzer's crash), and the decoder's faults in the block structure, which
// every later read reports again.
#pragma once

#include <cstdlib>

#include "gif/decode_types.hpp"

namespace gifsmith::gif::fuzzing {

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline bool repeats(DecodeError error) {
  switch (error) {
    case DecodeError::UnexpectedEof:
    case DecodeError::UnknownBlock:
    case DecodeError::ControlExtensionLength:
    case DecodeError::MemoryLimit:
    case DecodeError::FrameOutOfBounds:
    case DecodeError::InvalidMinCodeSize:
    case DecodeError::NoEndCode:
      return true;
    default:
      return false;
  }
}

}  // namespace gifsmith::gif::fuzzing
