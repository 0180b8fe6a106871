/*
 * Carries out the colour conversions offered to script callers and lists them for registration.
 * Colour bytes become text one pixel at a time through the hex formatters, and text becomes bytes
 * written straight into an engine allocation that is then handed over as the result.
 * Palette-indexed pixels are first checked as a whole against the palette; the later lookups have
 * no bounds test and depend on that check having passed.
 */
#include "util/util.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "binding/call.hpp"
#include "gif/expand.hpp"
#include "util/hex.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

using Strings = std::vector<std::string>;

// An optional flag counts as set only when it is true.
bool is_set(std::optional<bool> flag) { return flag.value_or(false); }

Result<Strings> rgba_to_hex(std::span<const uint8_t> rgba, std::optional<bool> force_alpha,
                            std::optional<bool> shorthand) {
  // Whole pixels only, so that rgba[i + 3] below stays in range. Empty input passes and gives an
  // empty list.
  if (rgba.size() % 4 != 0) return invalid_arg("RGBA length must be a multiple of 4");
  Strings out;
  out.reserve(rgba.size() / 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // Alpha is written when forced or when the pixel is not fully opaque: 255, 0, 0, 128 gives
    // "#FF000080", but 255, 0, 0, 255 gives "#FF0000".
    std::string text = is_set(force_alpha) || rgba[i + 3] != 255
                           ? hex::format_rgba(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3])
                           : hex::format_rgb(rgba[i], rgba[i + 1], rgba[i + 2]);
    // Runs after the alpha choice, so an alpha that was written must repeat its digit too:
    // "#FF000088" shortens to "#F008", while "#FF000080" stays long.
    if (is_set(shorthand)) hex::apply_shorthand(text);
    out.push_back(std::move(text));
  }
  return out;
}

Result<Strings> rgb_to_hex(std::span<const uint8_t> rgb, std::optional<bool> shorthand) {
  if (rgb.size() % 3 != 0) return invalid_arg("RGB length must be a multiple of 3");
  Strings out;
  out.reserve(rgb.size() / 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    std::string text = hex::format_rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
    if (is_set(shorthand)) hex::apply_shorthand(text);
    out.push_back(std::move(text));
  }
  return out;
}

// `per_colour` must be the byte count that `parse` writes per string, because the parser refuses a
// span of any other size. On failure the allocation, perhaps partly filled, is dropped and only
// the error is returned.
Result<binding::EngineBytes> parse_hex(const Strings& colors, size_t per_colour,
                                       Status (*parse)(std::span<const std::string>, std::span<uint8_t>)) {
  auto bytes = binding::EngineBytes::allocate(colors.size() * per_colour);
  if (!bytes) return bytes;
  if (auto parsed = parse(colors, {bytes.value().data(), bytes.value().size()}); !parsed) {
    return std::move(parsed).error();
  }
  return bytes;
}

// Results are made in engine memory and become the returned Buffer.
Result<ByteBuffer> hex_to_rgba(Strings colors) {
  auto bytes = parse_hex_rgba(colors);
  if (!bytes) return std::move(bytes).error();
  return ByteBuffer{std::move(bytes).value()};
}

Result<ByteBuffer> hex_to_rgb(Strings colors) {
  auto bytes = parse_hex_rgb(colors);
  if (!bytes) return std::move(bytes).error();
  return ByteBuffer{std::move(bytes).value()};
}

// Every index must have a whole palette entry; nothing past the palette is
// ever read and no partial result is produced.
Status check_indices(std::span<const uint8_t> indexed, std::span<const uint8_t> palette) {
  // The division drops an incomplete last entry: 7 palette bytes make 2 colours, so index 2 is
  // refused. An empty palette refuses any index, yet passes when there are no pixels.
  size_t colours = palette.size() / 3;
  for (uint8_t index : indexed) {
    if (index >= colours) {
      return invalid_arg("Palette index " + std::to_string(index) +
                         " is out of range for a palette of " + std::to_string(colours) +
                         " colors");
    }
  }
  return {};
}

Result<ByteBuffer> indexed_to_rgba(std::span<const uint8_t> indexed, std::span<const uint8_t> palette,
                                   std::optional<uint8_t> opaque) {
  if (auto valid = check_indices(indexed, palette); !valid) return std::move(valid).error();
  // Only the presence of `opaque` counts, not its value; the one alpha applies to the whole image.
  const uint8_t alpha = opaque ? 255 : 0;
  auto out = binding::EngineBytes::allocate(indexed.size() * 4);
  if (!out) return std::move(out).error();
  // One slot for each value a byte index can take. Slots past the palette stay zero, and
  // check_indices has ruled out any pixel that would select them.
  uint32_t lut[256] = {};
  // A palette may hold more than 256 entries; the surplus can't be reached by a byte index and
  // would overrun the table.
  for (size_t i = 0; i < std::min<size_t>(palette.size() / 3, 256); ++i) {
    const uint8_t entry[4] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2], alpha};
    // Copying the bytes keeps red, green, blue, alpha in that memory order whatever the byte order
    // of the machine, which shifting into a uint32_t would not.
    std::memcpy(&lut[i], entry, 4);
  }
  gif::expand_indices(out.value().data(), indexed.data(), indexed.size(), lut);
  return ByteBuffer{std::move(out).value()};
}

Result<Strings> indexed_to_hex(std::span<const uint8_t> indexed, std::span<const uint8_t> palette,
                               std::optional<uint8_t> opaque, std::optional<bool> force_alpha,
                               std::optional<bool> shorthand) {
  if (auto valid = check_indices(indexed, palette); !valid) return std::move(valid).error();
  const uint8_t alpha = opaque ? 255 : 0;
  Strings out;
  out.reserve(indexed.size());
  for (uint8_t index : indexed) {
    // In range because check_indices accepted this index: its three bytes lie wholly inside the
    // palette.
    const uint8_t* entry = palette.data() + 3 * index;
    // Without `opaque` the alpha is 0 and has to be shown, as in "#FF000000". With it, the text
    // ends in FF only when alpha is forced.
    std::string text = is_set(force_alpha) || !opaque
                           ? hex::format_rgba(entry[0], entry[1], entry[2], alpha)
                           : hex::format_rgb(entry[0], entry[1], entry[2]);
    if (is_set(shorthand)) hex::apply_shorthand(text);
    out.push_back(std::move(text));
  }
  return out;
}

using OptBool = kind::Optional<kind::Bool>;

}  // namespace

Result<binding::EngineBytes> parse_hex_rgba(const std::vector<std::string>& colors) {
  return parse_hex(colors, 4, hex::parse_rgba_list_into);
}

Result<binding::EngineBytes> parse_hex_rgb(const std::vector<std::string>& colors) {
  return parse_hex(colors, 3, hex::parse_rgb_list_into);
}

std::vector<binding::FunctionExport> util_exports() {
  using binding::function;
  // The kinds after each function follow its parameters in order, so a changed signature needs the
  // same change here.
  return {
      {"rgbaToHex", "rgba_to_hex", function<&rgba_to_hex, kind::Bytes, OptBool, OptBool>},
      {"rgbToHex", "rgb_to_hex", function<&rgb_to_hex, kind::Bytes, OptBool>},
      {"hexToRgba", "hex_to_rgba", function<&hex_to_rgba, kind::StringList>},
      {"hexToRgb", "hex_to_rgb", function<&hex_to_rgb, kind::StringList>},
      {"indexedToRgba", "indexed_to_rgba",
       function<&indexed_to_rgba, kind::Bytes, kind::Bytes, kind::Optional<kind::U8>>},
      {"indexedToHex", "indexed_to_hex",
       function<&indexed_to_hex, kind::Bytes, kind::Bytes, kind::Optional<kind::U8>, OptBool,
                OptBool>},
  };
}

}  // namespace gifsmith
