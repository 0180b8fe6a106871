#include "neuquant/neuquant.hpp"

#include <array>
#include <atomic>
#include <cstring>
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

std::atomic<uint64_t> NEXT_SERIAL{1};

// The search tables of the quantisers this thread looked up in last. Building
// one from the colour map takes about as long as a few hundred lookups, so
// runs of lookups in a few quantisers at a time build each table once. A
// quantiser's finaliser lets its table go.
struct ThreadTables {
  static constexpr size_t kSlots = 4;
  struct Slot {
    uint64_t serial = 0;  // 0: empty
    uint64_t last_use = 0;
    std::optional<quant::detail::SearchTable> table;
  };
  std::array<Slot, kSlots> slots;
  uint64_t uses = 0;
};

ThreadTables& thread_tables() noexcept {
  thread_local ThreadTables cached;
  return cached;
}

size_t entry_count(const NeuQuant& nq) noexcept { return nq.colour_map.size() / 4; }

quant::Rgba entry_at(const NeuQuant& nq, size_t index) noexcept {
  const uint8_t* e = nq.colour_map.data() + 4 * index;
  return quant::Rgba{e[0], e[1], e[2], e[3]};
}

// Throws std::bad_alloc when the table cannot be built (the call reports
// "out of memory").
const quant::detail::SearchTable& search_table(const NeuQuant& nq) {
  ThreadTables& cached = thread_tables();
  ThreadTables::Slot* slot = &cached.slots[0];
  for (ThreadTables::Slot& s : cached.slots) {
    if (s.serial == nq.serial) {
      slot = &s;
      break;
    }
    if (s.last_use < slot->last_use) slot = &s;  // else the least recently used
  }
  if (slot->serial != nq.serial) {
    slot->serial = 0;
    slot->table.reset();
    std::vector<quant::Rgba> entries(entry_count(nq));
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = entry_at(nq, i);
    slot->table.emplace(std::move(entries));
    slot->serial = nq.serial;
  }
  slot->last_use = ++cached.uses;
  return *slot->table;
}

Result<std::unique_ptr<NeuQuant>> make_neuquant(int32_t sample_factor, uint32_t colour_count,
                                                std::span<const uint8_t> pixels) {
  auto learnt = quant::NeuQuant::learn(sample_factor, colour_count, pixels);
  if (!learnt) return std::move(learnt).error();
  return NeuQuant::keep(learnt.value());
}

// NeuQuant.learnAsync: the pixels are copied at the call and learnt from on
// a pool thread; back on the JavaScript thread the colour map moves into
// engine memory and the quantiser becomes a JavaScript object.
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
    return NeuQuant::keep(learnt->value());
  }
};

Result<LearnWork> prepare_learn(int32_t sample_factor, uint32_t colour_count,
                                std::span<const uint8_t> pixels) {
  // Arguments learning would refuse are refused at the call, as errors of
  // the call's own arguments.
  if (auto checked = quant::NeuQuant::check_arguments(sample_factor, colour_count); !checked) {
    return std::move(checked).error();
  }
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

ByteBuffer color_map_rgb(const NeuQuant& nq) {
  std::vector<uint8_t> out(3 * entry_count(nq));
  for (size_t i = 0; i < entry_count(nq); ++i) std::memcpy(&out[3 * i], nq.colour_map.data() + 4 * i, 3);
  return ByteBuffer{std::move(out)};
}

ByteBuffer color_map_rgba(const NeuQuant& nq) { return ByteBuffer{nq.colour_map.bytes(), {}}; }

Result<uint32_t> index_of(const NeuQuant& nq, std::span<const uint8_t> pixel) {
  auto rgba = one_pixel(pixel);
  if (!rgba) return std::move(rgba).error();
  return search_table(nq).nearest(rgba.value());
}

std::optional<ByteBuffer> lookup(const NeuQuant& nq, uint32_t index) {
  if (index >= entry_count(nq)) return std::nullopt;
  const quant::Rgba entry = entry_at(nq, index);
  return ByteBuffer{std::vector<uint8_t>(entry.begin(), entry.end())};
}

// Replaces the caller's pixel by the nearest palette entry.
Status map_pixel(const NeuQuant& nq, std::span<uint8_t> pixel) {
  auto rgba = one_pixel(pixel);
  if (!rgba) return std::move(rgba).error();
  const uint32_t index = search_table(nq).nearest(rgba.value());
  if (index < entry_count(nq)) {
    const quant::Rgba entry = entry_at(nq, index);
    std::copy(entry.begin(), entry.end(), pixel.begin());
  }
  return {};
}

}  // namespace

NeuQuant::NeuQuant() noexcept : serial(NEXT_SERIAL.fetch_add(1, std::memory_order_relaxed)) {}

NeuQuant::~NeuQuant() {
  for (ThreadTables::Slot& slot : thread_tables().slots) {
    if (slot.serial == serial) {
      slot.serial = 0;
      slot.last_use = 0;
      slot.table.reset();
    }
  }
}

Result<std::unique_ptr<NeuQuant>> NeuQuant::keep(const quant::NeuQuant& learnt) {
  const auto& entries = learnt.search_table().entries();
  auto bytes = binding::EngineBytes::allocate(4 * entries.size());
  if (!bytes) return std::move(bytes).error();
  auto nq = std::make_unique<NeuQuant>();
  nq->colour_map = std::move(bytes).value();
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(nq->colour_map.data() + 4 * i, entries[i].data(), 4);
  }
  return nq;
}

size_t external_size(const NeuQuant&) noexcept { return 0; }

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
