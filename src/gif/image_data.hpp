// The LZW data of the images the optimiser writes: coding it the shorter
// way a full code table can go on (and with an early Clear), packing it into
// sub-blocks and image bytes, and reading written images back (their
// indices, where their parts lie, their codes renamed in place). Internal
// to src/gif/; nothing here throws unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "gif/lzw_encoder.hpp"
#include "gif/writer.hpp"

namespace gifsmith::gif::detail {

// LZW data as GIF stores it: sub-blocks of at most 255 bytes, each after
// its length, then the zero-length block that ends them.
void append_sub_blocks(std::vector<uint8_t>& out, std::span<const uint8_t> data);

// The bytes Writer::write_image writes for `image`, from LZW data coded
// already: Graphic Control Extension, image descriptor, local table, data.
std::vector<uint8_t> image_bytes(const OutputImage& image, uint8_t code_size, std::span<const uint8_t> data);

// Data coded by code_shortest: its size, and its bytes unless only the
// size was asked for (valid until the next coding on this thread).
struct Coded {
  size_t size = 0;
  std::span<const uint8_t> data;
};

// Codes `indices` the shorter of the two ways a full code table can go on
// (Clear when both are as short). Only an image that ends a string with all
// codes taken can differ, and both ways code alike up to there. The way
// that won last on this thread is coded first and kept aside; the other
// then starts where the table filled and stops as soon as it is sure to
// lose, so the losing way costs only as far as it takes to lose. Nullopt
// when memory runs out.
std::optional<Coded> code_shortest(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size,
                                   bool only_size = false) noexcept;

// A Coded size for data sure to be longer than the budget it was given.
constexpr size_t kOver = SIZE_MAX;

// code_shortest() of `indices` when the shorter way's data takes at most
// `budget` bytes, else a size of kOver; the coding stops as soon as both
// ways are sure to be longer (they code alike until the table fills).
std::optional<Coded> code_within(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size, size_t budget,
                                 bool only_size) noexcept;

// An image whose code table fills once, late, often codes shorter with a
// Clear somewhere before that: the strings of its first rows give way to
// those of the rows that follow at narrow codes again, and the table fills
// where it loses less. Tries a Clear where a quarter, a half and three
// quarters of the indices before the fill end, keeps the shortest data in
// `data` (the indices coded from the Clear on the shorter way a full table
// can go on), and tries the same again on the indices after the Clear
// kept. False when memory runs out.
bool shorter_cleared(LzwEncoder& lzw, std::span<const uint8_t> indices, uint8_t code_size,
                     std::vector<uint8_t>& data) noexcept;

// The bytes of `image` (any disposal) with its indices coded the shorter
// way (a first image also with an early Clear where that is shorter); empty
// when memory runs out.
std::vector<uint8_t> shortest_image_bytes(const OutputImage& image, bool first);

// An image the optimiser wrote, read back from the `length` bytes at
// `start` of the stream (extensions, descriptor, local table, data): its
// `count` indices, and the first `colours` entries of its local table when
// `palette` is given. False when memory runs out or the bytes are not such
// an image.
bool read_written(std::span<const uint8_t> stream, size_t start, size_t length, size_t count,
                  std::vector<uint8_t>& indices, std::vector<uint8_t>* palette = nullptr, size_t colours = 0);

// Where the parts of an image the optimiser wrote lie, `length` bytes at
// `start` of the stream: its Graphic Control Extension's transparent index
// (0 when it has none), its code size byte. Nullopt when the bytes are not
// such an image or it has a local table.
struct WrittenParts {
  size_t transparent = 0;  // from the image's start
  size_t code_size = 0;
};
std::optional<WrittenParts> written_parts(std::span<const uint8_t> stream, size_t start, size_t length) noexcept;

// Gives the single-index codes of LZW data (`blocks`: its sub-blocks, the
// closing zero-length one included) the indices `rename` maps them to, in
// place. The other codes, and with them the data's length, stay as they
// are: an image renamed this way codes to the same bits a coding of the
// renamed indices would give. False when the data holds a code its
// decoder would refuse, ends before its End-of-Information code, or a new
// index does not fit the code size (the data is then left as it was).
// Without `kRename` it only counts the codes, into `*codes`. Throws when
// memory runs out.
template <bool kRename>
bool rename_codes(std::span<std::conditional_t<kRename, uint8_t, const uint8_t>> blocks, unsigned code_size,
                  const uint8_t* rename, size_t* codes = nullptr);

// The bits `codes` codes take at `code_size` with no Clear code among
// them after the first: each as wide as the next code to be defined needs
// (the k-th code after the first is read once clear + 1 + k codes exist).
size_t code_bits(size_t codes, unsigned code_size) noexcept;

}  // namespace gifsmith::gif::detail
