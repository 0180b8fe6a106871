/*
 * Exposes gif::optimize to JavaScript under the name "optimize": the binding layer hands over the
 * input bytes and optional decode options, and the rewritten GIF goes back as a buffer in engine
 * memory.
 */
#include "encoder/optimize.hpp"

#include <optional>
#include <string>

#include "binding/call.hpp"
#include "decoder/decode_options.hpp"
#include "gif/optimizer.hpp"

namespace gifsmith {

namespace {

namespace kind = binding::kind;

// Errors read as the decoder's at the same point: opening, then frames.
Result<binding::ByteBuffer> optimize_gif(std::span<const uint8_t> gif, std::optional<DecodeOptions*> options) {
  // Filled in by gif::optimize through the pointer, and read only on failure to pick the message
  // prefix.
  bool opening = false;
  auto result = gif::optimize(gif, options ? (*options)->settings : gif::DecodeSettings{}, &opening);
  if (auto* error = std::get_if<gif::DecodeError>(&result)) {
    return generic_failure(std::string(opening ? "Failed to create a GIF decoder: " : "Failed to get next frame info: ") +
                           gif::message(*error));
  }
  // The result is an ordinary vector, so it is copied into engine memory, which can itself fail.
  auto bytes = binding::EngineBytes::copy(std::get<std::vector<uint8_t>>(result));
  if (!bytes) return std::move(bytes).error();
  return binding::ByteBuffer{std::move(bytes).value()};
}

}  // namespace

binding::FunctionExport optimize_export() {
  return {"optimize", "optimize",
          binding::function<&optimize_gif, kind::Bytes, kind::Optional<kind::Instance<DecodeOptions>>>};
}

}  // namespace gifsmith
