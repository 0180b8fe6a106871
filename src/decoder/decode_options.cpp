/*
 * Lets JavaScript fill in a set of decode settings and then open decoders with them. Each setter
 * writes one field of the native object's settings, and readInfo hands those settings with the GIF
 * bytes to Decoder::open, so setters called after it do not affect the arguments of that open. The
 * class definition at the end ties the functions to their JavaScript names.
 */
#include "decoder/decode_options.hpp"

#include <span>

#include "binding/call.hpp"
#include "decoder/decoder.hpp"

namespace gifsmith {

namespace {

namespace kind = binding::kind;

struct ColorOutputTraits {
  using type = bool;  // true for Rgba
  static constexpr const char* name = "ColorOutput";
  // The numbering runs against the bool: 0 gives true (RGBA) and 1 gives false (indexed), so a
  // plain cast would swap the formats. Other values, such as 2, give no value.
  static std::optional<type> from(int32_t value) {
    if (value == 0) return true;
    if (value == 1) return false;
    return std::nullopt;
  }
};

// The member pointer is a template argument, so each boolean setting gets a function of its own
// that method can take at compile time.
template <auto Switch>
void set_switch(DecodeOptions& options, bool value) {
  options.settings.*Switch = value;
}

void set_color_output(DecodeOptions& options, bool rgba) { options.settings.rgba_output = rgba; }

Status set_memory_limit(DecodeOptions& options, int64_t limit) {
  // Checked while still signed: cast first, -1 would become 2^64 - 1, practically no limit. A
  // refused value leaves the earlier limit in place.
  if (limit < 1) return invalid_arg("Limit must be a positive non-zero integer");
  options.settings.memory_limit = static_cast<uint64_t>(limit);
  return {};
}

Result<std::unique_ptr<Decoder>> read_info(DecodeOptions& options, std::span<const uint8_t> data) {
  // open copies the bytes into engine memory, so `data` need only stay valid during this call.
  return Decoder::open(data, options.settings);
}

Result<std::unique_ptr<DecodeOptions>> make_decode_options() {
  return std::make_unique<DecodeOptions>();
}

}  // namespace

binding::ClassDefinition decode_options_class() {
  using namespace binding;
  using gif::DecodeSettings;
  return ClassDefinition{
      "DecodeOptions",
      "DecodeOptions",
      ClassId::DecodeOptions,
      {
          method_entry("allowUnknownBlocks",
                       method<DecodeOptions, set_switch<&DecodeSettings::allow_unknown_blocks>,
                              kind::Bool>),
          method_entry("checkFrameConsistency",
                       method<DecodeOptions, set_switch<&DecodeSettings::check_frame_consistency>,
                              kind::Bool>),
          method_entry("checkLzwEndCode",
                       method<DecodeOptions, set_switch<&DecodeSettings::check_lzw_end_code>,
                              kind::Bool>),
          constructor_entry(constructor<DecodeOptions, make_decode_options>),
          method_entry("readInfo", method<DecodeOptions, read_info, kind::Bytes>),
          method_entry("setColorOutput",
                       method<DecodeOptions, set_color_output, kind::Enum<ColorOutputTraits>>),
          method_entry("setMemoryLimit", method<DecodeOptions, set_memory_limit, kind::I64>),
          method_entry("skipFrameDecoding",
                       method<DecodeOptions, set_switch<&DecodeSettings::skip_frame_decoding>,
                              kind::Bool>),
      }};
}

}  // namespace gifsmith
