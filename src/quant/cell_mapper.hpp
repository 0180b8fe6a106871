// Nearest-entry lookups for many pixels against one colour map. The colour
// space is cut into cells; each cell that a pixel falls into gets, once, the
// short list of entries that can be nearest to any point of it, and every
// pixel of the cell then only measures those. Results are those of
// SearchTable::nearest, ties included.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/simd.hpp"
#include "quant/neuquant_detail.hpp"

namespace gifsmith::quant::detail {

class CellMapper {
 public:
  // Maps of up to this many entries use the cells; larger ones are searched
  // directly.
  static constexpr size_t kMaxEntries = 256;

  // Keeps a reference to `table`, which must outlive the mapper. Throws
  // std::bad_alloc, as does nearest() when a new cell needs memory. A mapper
  // builds its cells in tables its thread keeps for the next mapper, so it
  // is used and destroyed on the thread that made it; mappers on different
  // threads share nothing.
  explicit CellMapper(const SearchTable& table);
  ~CellMapper();
  CellMapper(const CellMapper&) = delete;
  CellMapper& operator=(const CellMapper&) = delete;

  uint32_t nearest(Rgba pixel);

  // Maps RGBA pixels whose alpha is 0 or 255, 4 bytes each, one index per
  // pixel into `out`: transparent pixels to `transparent`, opaque ones as
  // nearest() would.
  void map(std::span<const uint8_t> rgba, uint8_t transparent, uint8_t* out);

 private:
  // Coarse cells have edge 16 and are split into 16 fine cells of edge 8.
  // Per fine cell 1 + the offset of its list in fine_lists_, 0 while not
  // built; one block (a cache line) per coarse cell keeps the lookups of
  // nearby colours together.
  struct alignas(64) Block {
    uint32_t fine[16] = {};
  };
  // An opaque cell's list in the form the AVX-512 dot-product path reads:
  // per candidate its colour with 128 taken from each channel (signed
  // bytes) and its key, its squared length << 8 | its entry index; unused
  // lanes hold kUnusedKey.
  struct alignas(64) DotList {
    uint32_t colours[16];
    int32_t keys[16];
  };
  // The coarse cell's own list, from which its fine cells draw theirs: it
  // holds every entry they need.
  struct CoarseList {
    uint32_t offset;
    uint32_t count;
  };

  // Leaves in scratch_ the entries out of `from` that can be nearest to a
  // point of the box with corner `corner` and edges `edges`.
  // `colours`, where given, holds the packed colours of `from` in its order,
  // and both can be read in whole groups of eight.
  void select(const Rgba& corner, const std::array<int, 4>& edges, const uint8_t* from, size_t count,
              const uint32_t* colours = nullptr);
  uint32_t new_block(const Rgba& pixel);
  uint32_t new_fine_list(const Rgba& pixel, const CoarseList& coarse);
  // Appends scratch_ to fine_lists_ as a fine list; returns its offset.
  uint32_t append_fine_list();

  // Everything a mapper builds. Each thread keeps one set between mappers
  // (a second mapper alive on the same thread makes its own), so a new
  // mapper finds the tables allocated and clear and its set-up costs in
  // proportion to the cells it builds (see release()).
  struct Tables {
    std::vector<uint32_t> packed;
    std::vector<uint8_t> all_entries;
    std::vector<uint32_t> coarse;
    std::vector<Block> blocks;
    std::vector<CoarseList> coarse_lists;
    std::vector<uint8_t> coarse_entries;
    std::vector<uint8_t> fine_lists;
    std::vector<uint8_t> scratch;
    std::vector<int32_t> select_planes;
    std::vector<uint32_t> opaque;
    std::vector<uint8_t> opaque_hits;
    std::vector<uint32_t> opaque_lists;
    std::vector<DotList> dot_lists;
    std::vector<uint8_t> answers;
    std::vector<CoarseList> opaque_wide;
    std::vector<CoarseList> opaque_coarse;
    std::vector<uint8_t> opaque_entries;
    std::vector<uint32_t> opaque_colours;
    // Per candidate parts of the keys while a cell gets its answers.
    std::vector<uint32_t> answer_red;
    std::vector<uint32_t> answer_green;
    std::vector<int32_t> answer_blue;
    // The opaque and four-channel cells built, to clear just those.
    std::vector<uint32_t> built_opaque;
    std::vector<uint32_t> built_coarse;
    bool in_use = false;
  };
  static Tables& thread_tables();
  // Back to clear tables, keeping their memory unless it has grown large.
  void release() noexcept;

  const SearchTable& table_;
  std::unique_ptr<Tables> own_;
  Tables& t_;
  const bool avx2_;
  // Short opaque lists are DotLists, picked with AVX-512 dot products.
  const bool dots_;
  // Pixels an opaque cell measures before it gets all its answers.
  const uint8_t answer_after_;
  // With dots_, each entry's DotList key.
  std::array<int32_t, kMaxEntries> dot_keys_{};
  // The pixel of an opaque cell that builds its list (see kBuildAfter).
  uint32_t build_after_ = 1;
  // Whether the map is small enough for the cells.
  bool cells_ = false;
  // The entries as red | green << 8 | blue << 16 | alpha << 24.
  std::vector<uint32_t>& packed_ = t_.packed;
  std::vector<uint8_t>& all_entries_ = t_.all_entries;
  // Per coarse cell 1 + its block number, 0 while it has none.
  std::vector<uint32_t>& coarse_ = t_.coarse;
  std::vector<Block>& blocks_ = t_.blocks;
  std::vector<CoarseList>& coarse_lists_ = t_.coarse_lists;
  std::vector<uint8_t>& coarse_entries_ = t_.coarse_entries;
  // Fine lists: a count of groups, then four entry indices per group.
  std::vector<uint8_t>& fine_lists_ = t_.fine_lists;
  std::vector<uint8_t>& scratch_ = t_.scratch;
  std::vector<int32_t>& select_planes_ = t_.select_planes;

  // Opaque cells: the fine cells of edge 8 in red, green and blue at alpha
  // 255 alone, which is all that normalised pixels need. Their lists are
  // shorter than those of the four-channel cells and come in a form the
  // vector path reads at once: the count, the packed colours padded to 16,
  // then their entry indices, four to a word. Longer lists are fine lists.
  // A cell that many pixels fall into gets the answers for all 512 of its
  // colours, worked out together.
  static constexpr uint32_t kOpaqueCells = 1u << 15;
  // Per opaque cell offset << 2 | kind: into opaque_lists_ (dot_lists_ with
  // dots_), fine_lists_ or answers_.
  enum OpaqueKind : uint32_t { Unbuilt, Short, Listed, Answered };
  std::vector<uint32_t>& opaque_ = t_.opaque;
  std::vector<uint8_t>& opaque_hits_ = t_.opaque_hits;
  std::vector<uint32_t>& opaque_lists_ = t_.opaque_lists;
  std::vector<DotList>& dot_lists_ = t_.dot_lists;
  std::vector<uint8_t>& answers_ = t_.answers;

  // Opaque cells draw their candidates from the lists of wider cells at
  // alpha 255: edge 32 in red, green and blue, then edge 16 from those.
  // A list is never empty, so a count of 0 marks a cell not built yet.
  static constexpr uint32_t kOpaqueWideCells = 1u << 9;
  static constexpr uint32_t kOpaqueCoarseCells = 1u << 12;
  std::vector<CoarseList>& opaque_wide_ = t_.opaque_wide;
  std::vector<CoarseList>& opaque_coarse_ = t_.opaque_coarse;
  std::vector<uint8_t>& opaque_entries_ = t_.opaque_entries;
  // The packed colours of opaque_entries_, at the same offsets.
  std::vector<uint32_t>& opaque_colours_ = t_.opaque_colours;

  // The candidates of the opaque cell of `word` into scratch_.
  void select_opaque(uint32_t word);
  // The list of the edge-16 cell of `word`, built with its edge-32 one when
  // they are not there yet.
  const CoarseList& opaque_coarse_list(uint32_t word);
  // Appends scratch_ to opaque_entries_.
  CoarseList append_opaque_list();
  uint32_t new_opaque_cell(uint32_t word);
  void map_scalar(std::span<const uint8_t> rgba, uint8_t transparent, uint8_t* out);
#if defined(GIFSMITH_X86_SIMD)
  void map_avx2(std::span<const uint8_t> rgba, uint8_t transparent, uint8_t* out);
  uint8_t map_one_avx2(uint32_t word, uint8_t transparent);
  // All answers of the opaque cell of `word`, whose list `entry` is.
  uint32_t answer_opaque_cell(uint32_t word, uint32_t entry);
#endif
};

}  // namespace gifsmith::quant::detail
