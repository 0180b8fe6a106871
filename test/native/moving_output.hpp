// An optimiser output whose every write moves the optimiser's memory
// elsewhere, as the module's memory moves when its engine stream grows. The
// old memory is overwritten and kept, so whatever is still read from or
// written to it goes astray instead of crashing. Shared by the native tests
// and the optimiser's fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "gif/optimizer.hpp"

namespace gifsmith::gif {

class MovingOutput final : public OptimizerOutput {
 public:
  using Bytes = std::vector<uint8_t>;
  MovingOutput(Bytes& bytes, Bytes& memory) noexcept : bytes_(bytes), memory_(memory) {}
  void attach(Optimizer& optimizer) noexcept { optimizer_ = &optimizer; }
  size_t size() const noexcept override { return bytes_.size(); }
  std::span<const uint8_t> bytes() const noexcept override { return bytes_; }
  bool replace(size_t offset, size_t length, std::span<const uint8_t> bytes) noexcept override {
    VectorOutput plain(bytes_);
    if (!plain.replace(offset, length, bytes)) return false;
    try {
      Bytes moved = memory_;
      std::fill(memory_.begin(), memory_.end(), 0xA5);
      old_.push_back(std::move(memory_));
      memory_ = std::move(moved);
    } catch (...) {
      return false;
    }
    optimizer_->relocate(memory_);
    return true;
  }

 private:
  Bytes& bytes_;
  Bytes& memory_;
  Optimizer* optimizer_ = nullptr;
  std::vector<Bytes> old_;
};

}  // namespace gifsmith::gif
