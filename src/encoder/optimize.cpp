#include "encoder/optimize.hpp"

#include <optional>
#include <string>

#include "binding/async.hpp"
#include "binding/call.hpp"
#include "decoder/decode_options.hpp"
#include "gif/optimizer.hpp"

namespace gifsmith {

namespace {

namespace kind = binding::kind;

// Errors read as the decoder's at the same point: opening, then frames.
Result<binding::ByteBuffer> optimize_gif(std::span<const uint8_t> gif, std::optional<DecodeOptions*> options) {
  bool opening = false;
  auto result = gif::optimize(gif, options ? (*options)->settings : gif::DecodeSettings{}, &opening);
  if (auto* error = std::get_if<gif::DecodeError>(&result)) {
    return generic_failure(std::string(opening ? "Failed to create a GIF decoder: " : "Failed to get next frame info: ") +
                           gif::message(*error));
  }
  auto bytes = binding::EngineBytes::copy(std::get<std::vector<uint8_t>>(result));
  if (!bytes) return std::move(bytes).error();
  return binding::ByteBuffer{std::move(bytes).value()};
}

// optimizeAsync: the GIF and the settings are copied at the call; the whole
// optimisation runs on a pool thread, and the result moves into engine
// memory back on the JavaScript thread.
struct OptimizeWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Parallel;

  std::vector<uint8_t> gif;
  gif::DecodeSettings settings;
  bool opening = false;
  std::optional<gif::DecodeResult<std::vector<uint8_t>>> result;

  bool has_work() const noexcept { return true; }
  void run() noexcept {
    result.emplace(gif::optimize(gif, settings, &opening));
    std::vector<uint8_t>().swap(gif);
  }
  Result<binding::ByteBuffer> finish() {
    if (auto* error = std::get_if<gif::DecodeError>(&*result)) {
      return generic_failure(std::string(opening ? "Failed to create a GIF decoder: " : "Failed to get next frame info: ") +
                             gif::message(*error));
    }
    auto bytes = binding::EngineBytes::copy(std::get<std::vector<uint8_t>>(*result));
    if (!bytes) return std::move(bytes).error();
    return binding::ByteBuffer{std::move(bytes).value()};
  }
};

Result<OptimizeWork> prepare_optimize(std::span<const uint8_t> gif, std::optional<DecodeOptions*> options) {
  OptimizeWork work;
  work.gif.assign(gif.begin(), gif.end());
  work.settings = options ? (*options)->settings : gif::DecodeSettings{};
  return work;
}

}  // namespace

binding::FunctionExport optimize_export() {
  return {"optimize", "optimize",
          binding::function<&optimize_gif, kind::Bytes, kind::Optional<kind::Instance<DecodeOptions>>>};
}

binding::FunctionExport optimize_async_export() {
  return {"optimizeAsync", "optimizeAsync",
          binding::async_function<&prepare_optimize, kind::Bytes, kind::Optional<kind::Instance<DecodeOptions>>>};
}

}  // namespace gifsmith
