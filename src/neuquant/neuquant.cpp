#include "neuquant/neuquant.hpp"

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/async.hpp"
#include "binding/call.hpp"

namespace gifsmith {

namespace {

using binding::ByteBuffer;
namespace kind = binding::kind;

Result<std::unique_ptr<NeuQuant>> make_neuquant(int32_t sample_factor, uint32_t colour_count,
                                                std::span<const uint8_t> pixels) {
  auto learnt = quant::NeuQuant::learn(sample_factor, colour_count, pixels);
  if (!learnt) return std::move(learnt).error();
  return std::unique_ptr<NeuQuant>(new NeuQuant{std::move(learnt).value()});
}

// NeuQuant.learnAsync: the pixels are copied at the call and learnt from on
// a pool thread; the quantiser becomes a JavaScript object when it is done.
struct LearnWork {
  static constexpr binding::AsyncOrder order = binding::AsyncOrder::Parallel;

  int32_t sample_factor = 0;
  uint32_t colour_count = 0;
  std::vector<uint8_t> pixels;
  std::optional<Result<quant::NeuQuant>> learnt;

  bool has_work() const noexcept { return true; }
  void run() noexcept {
    learnt.emplace(quant::NeuQuant::learn(sample_factor, colour_count, pixels));
    std::vector<uint8_t>().swap(pixels);
  }
  Result<std::unique_ptr<NeuQuant>> finish() {
    if (!learnt->ok()) return std::move(*learnt).error();
    return std::unique_ptr<NeuQuant>(new NeuQuant{std::move(*learnt).value()});
  }
};

Result<LearnWork> prepare_learn(int32_t sample_factor, uint32_t colour_count,
                                std::span<const uint8_t> pixels) {
  LearnWork work;
  work.sample_factor = sample_factor;
  work.colour_count = colour_count;
  work.pixels.assign(pixels.begin(), pixels.end());
  return work;
}

Result<quant::Rgba> one_pixel(std::span<const uint8_t> pixel) {
  if (pixel.size() != 4) {
    return invalid_arg("A pixel must be exactly 4 bytes (red, green, blue, alpha), got " +
                       std::to_string(pixel.size()));
  }
  return quant::Rgba{pixel[0], pixel[1], pixel[2], pixel[3]};
}

ByteBuffer color_map_rgb(const NeuQuant& nq) { return ByteBuffer{nq.quantiser.colour_map_rgb()}; }
ByteBuffer color_map_rgba(const NeuQuant& nq) { return ByteBuffer{nq.quantiser.colour_map_rgba()}; }

Result<uint32_t> index_of(const NeuQuant& nq, std::span<const uint8_t> pixel) {
  auto rgba = one_pixel(pixel);
  if (!rgba) return std::move(rgba).error();
  return nq.quantiser.index_of(rgba.value());
}

std::optional<ByteBuffer> lookup(const NeuQuant& nq, uint32_t index) {
  auto entry = nq.quantiser.entry(index);
  if (!entry) return std::nullopt;
  return ByteBuffer{std::vector<uint8_t>(entry->begin(), entry->end())};
}

// Replaces the caller's pixel by the nearest palette entry.
Status map_pixel(const NeuQuant& nq, std::span<uint8_t> pixel) {
  auto rgba = one_pixel(pixel);
  if (!rgba) return std::move(rgba).error();
  auto entry = nq.quantiser.entry(nq.quantiser.index_of(rgba.value()));
  if (entry) std::copy(entry->begin(), entry->end(), pixel.begin());
  return {};
}

}  // namespace

size_t external_size(const NeuQuant& nq) noexcept {
  return nq.quantiser.footprint();
}

binding::ClassDefinition neuquant_class() {
  using namespace binding;
  return ClassDefinition{
      "NeuQuant",
      "NeuQuant",
      ClassId::NeuQuant,
      {
          method_entry("colorMapRgb", method<NeuQuant, color_map_rgb>),
          method_entry("colorMapRgba", method<NeuQuant, color_map_rgba>),
          constructor_entry(constructor<NeuQuant, make_neuquant, kind::I32, kind::U32, kind::Bytes>),
          method_entry("indexOf", method<NeuQuant, index_of, kind::Bytes>),
          method_entry("lookup", method<NeuQuant, lookup, kind::U32>),
          method_entry("mapPixel", method<NeuQuant, map_pixel, kind::WritableBytes>),
          static_entry("learnAsync",
                       async_function<prepare_learn, kind::I32, kind::U32, kind::Bytes>),
      }};
}

}  // namespace gifsmith
