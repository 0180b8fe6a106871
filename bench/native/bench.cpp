// The native anchor: the C++ core's GIF decoding and encoding next to
// giflib's, on the same inputs, in one process, with interleaved timing.
//
//   gifsmith_native_bench <manifest> [--quick]
//
// The manifest (written by bench/native.js) lists one workload a line:
//   decode-indices <id> <gif file>
//   decode-rgba <id> <gif file>
//   encode-indexed <id> <width> <height> <frames> <colours> <indices file> <palette file>
//                  [<local palettes file> <transparent index>]
// naming the workload <kind>/<id>. The indices file holds the frames' palette
// indices one after another, the palette file RGB triples. With local
// palettes (one table of <colours> triples per frame, one after another)
// every image gets its own colour table and a Graphic Control Extension
// with the transparent index, and the screen has no global table.
//
// Output, tab-separated, one line per measurement:
//   time  <workload> <implementation> <median ms> <runs>
//   size  <workload> <implementation> <file bytes> <image data bytes>
// where image data bytes are the LZW code bytes of all images, without
// sub-block lengths.

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif/decoder.hpp"
#include "gif/lzw_decoder.hpp"
#include "gif/lzw_encoder.hpp"
#include "gif/reader.hpp"
#include "gif/writer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace gifsmith;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Keeps results alive so the work that produced them is not optimised away.
volatile uint64_t g_sink = 0;
void consume(const Bytes& bytes) {
  g_sink = g_sink + bytes.size() + (bytes.empty() ? 0 : bytes[bytes.size() / 2]);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- giflib over memory buffers ----------------------------------------------

struct MemoryInput {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int read_memory(GifFileType* file, GifByteType* out, int count) {
  auto* in = static_cast<MemoryInput*>(file->UserData);
  const size_t n = std::min<size_t>(static_cast<size_t>(count), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

int write_memory(GifFileType* file, const GifByteType* bytes, int count) {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

constexpr int kInterlaceFirst[4] = {0, 4, 2, 1};
constexpr int kInterlaceStep[4] = {8, 8, 4, 2};

// Decodes every frame into a new zero-filled buffer of its own, as the core
// does: one index per pixel, or RGBA through a 256-entry table made from the
// frame's colour map and its transparent index.
uint64_t giflib_decode(const Bytes& gif, bool rgba) {
  MemoryInput in{gif.data(), gif.size(), 0};
  int error = 0;
  GifFileType* file = DGifOpen(&in, read_memory, &error);
  if (file == nullptr) fail("DGifOpen failed");
  uint64_t total = 0;
  GraphicsControlBlock control{};
  control.TransparentColor = NO_TRANSPARENT_COLOR;
  Bytes line;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(file, &type) == GIF_ERROR) fail("DGifGetRecordType failed");
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(file, &code, &ext) == GIF_ERROR) fail("DGifGetExtension failed");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) DGifExtensionToGCB(ext[0], ext + 1, &control);
      while (ext != nullptr) {
        if (DGifGetExtensionNext(file, &ext) == GIF_ERROR) fail("DGifGetExtensionNext failed");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(file) == GIF_ERROR) fail("DGifGetImageDesc failed");
    const GifImageDesc& desc = file->Image;
    const int width = desc.Width;
    const int height = desc.Height;
    Bytes pixels(size_t(width) * height * (rgba ? 4 : 1));
    uint32_t lut[256] = {};
    if (rgba) {
      line.resize(width);
      const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : file->SColorMap;
      for (int i = 0; map != nullptr && i < map->ColorCount; ++i) {
        const GifColorType c = map->Colors[i];
        const uint8_t px[4] = {c.Red, c.Green, c.Blue, uint8_t(i == control.TransparentColor ? 0 : 255)};
        std::memcpy(&lut[i], px, 4);
      }
    }
    auto read_row = [&](int y) {
      if (!rgba) {
        if (DGifGetLine(file, pixels.data() + size_t(y) * width, width) == GIF_ERROR) fail("DGifGetLine failed");
        return;
      }
      if (DGifGetLine(file, line.data(), width) == GIF_ERROR) fail("DGifGetLine failed");
      uint8_t* row = pixels.data() + size_t(y) * width * 4;
      for (int x = 0; x < width; ++x) std::memcpy(row + 4 * x, &lut[line[x]], 4);
    };
    if (desc.Interlace) {
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kInterlaceFirst[pass]; y < height; y += kInterlaceStep[pass]) read_row(y);
      }
    } else {
      for (int y = 0; y < height; ++y) read_row(y);
    }
    total += pixels.size();
    consume(pixels);
    control = GraphicsControlBlock{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
  }
  DGifCloseFile(file, &error);
  return total;
}

struct IndexedInput {
  uint16_t width = 0, height = 0;
  std::vector<Bytes> frames;
  Bytes palette;  // RGB triples, a power of two of them
  std::vector<Bytes> locals;  // per frame, when the frames have palettes of their own
  int transparent = -1;
};

Bytes giflib_encode(const IndexedInput& input) {
  Bytes out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, write_memory, &error);
  if (file == nullptr) fail("EGifOpen failed");
  const int colours = int(input.palette.size() / 3);
  const bool local = !input.locals.empty();
  ColorMapObject* map = GifMakeMapObject(colours, reinterpret_cast<const GifColorType*>(input.palette.data()));
  if (map == nullptr) fail("GifMakeMapObject failed");
  if (EGifPutScreenDesc(file, input.width, input.height, map->BitsPerPixel, 0, local ? nullptr : map) == GIF_ERROR) {
    fail("EGifPutScreenDesc failed");
  }
  for (size_t f = 0; f < input.frames.size(); ++f) {
    const Bytes& frame = input.frames[f];
    ColorMapObject* frame_map = nullptr;
    if (local) {
      GraphicsControlBlock control{};
      control.DisposalMode = DISPOSE_DO_NOT;
      control.TransparentColor = input.transparent;
      GifByteType extension[4];
      EGifGCBToExtension(&control, extension);
      if (EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_ERROR) fail("EGifPutExtension failed");
      frame_map = GifMakeMapObject(colours, reinterpret_cast<const GifColorType*>(input.locals[f].data()));
      if (frame_map == nullptr) fail("GifMakeMapObject failed");
    }
    if (EGifPutImageDesc(file, 0, 0, input.width, input.height, false, frame_map) == GIF_ERROR) {
      fail("EGifPutImageDesc failed");
    }
    if (EGifPutLine(file, const_cast<GifPixelType*>(frame.data()), int(frame.size())) == GIF_ERROR) {
      fail("EGifPutLine failed");
    }
    if (frame_map != nullptr) GifFreeMapObject(frame_map);
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// ---- the core ----------------------------------------------------------------

uint64_t core_decode(const Bytes& gif, bool rgba) {
  gif::DecodeSettings settings;
  settings.rgba_output = rgba;
  auto opened = gif::Decoder::open(gif, settings);
  if (gif::failed(opened)) fail("core open failed");
  gif::Decoder& decoder = *std::get<std::unique_ptr<gif::Decoder>>(opened);
  uint64_t total = 0;
  for (;;) {
    auto read = decoder.read_next_frame();
    if (gif::failed(read)) fail(std::string("core decode failed: ") + gif::message(gif::error_of(read)));
    auto& frame = std::get<std::optional<gif::DecodedFrame>>(read);
    if (!frame) break;
    total += frame->pixels.size();
    consume(frame->pixels);
  }
  return total;
}

// The same, with every frame in memory of its own that is kept until the
// whole file is read, as a program that keeps its frames has it, and as
// the Node.js module has it, whose every frame is an object of its own: the
// allocator cannot hand the same warm block back frame after frame.
class KeptFrames final : public gif::PixelAllocator {
 public:
  uint8_t* allocate(size_t size) noexcept override {
    try {
      frames_.emplace_back(new uint8_t[size]);
      return frames_.back().get();
    } catch (...) {
      return nullptr;
    }
  }
  const std::vector<std::unique_ptr<uint8_t[]>>& frames() const noexcept { return frames_; }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> frames_;
};

uint64_t core_decode_kept(const Bytes& gif, bool rgba) {
  gif::DecodeSettings settings;
  settings.rgba_output = rgba;
  auto opened = gif::Decoder::open(gif, settings);
  if (gif::failed(opened)) fail("core open failed");
  gif::Decoder& decoder = *std::get<std::unique_ptr<gif::Decoder>>(opened);
  KeptFrames kept;
  uint64_t total = 0;
  for (;;) {
    auto read = decoder.read_next_frame(kept);
    if (gif::failed(read)) fail(std::string("core decode failed: ") + gif::message(gif::error_of(read)));
    auto& info = std::get<std::optional<gif::FrameInfo>>(read);
    if (!info) break;
    total += uint64_t{info->width} * info->height * (rgba ? 4 : 1);
    g_sink = g_sink + kept.frames().back()[0];
  }
  return total;
}

// Each image's data sub-blocks (with their length bytes) copied out up
// front, for timing the LZW decoder alone.
struct LzwImage {
  Bytes data;
  unsigned min_code_size;
  size_t pixels;
};

std::vector<LzwImage> gather_images(const Bytes& gif) {
  gif::DecodeSettings settings;
  gif::Reader reader(gif, settings);
  if (gif::failed(reader.read_screen())) fail("read_screen failed");
  std::vector<LzwImage> images;
  for (;;) {
    auto next = reader.next_image();
    if (gif::failed(next)) fail("next_image failed");
    auto& start = std::get<std::optional<gif::ImageStart>>(next);
    if (!start) break;
    auto data = reader.locate_image_data();
    if (gif::failed(data)) fail("locate_image_data failed");
    const auto bytes = std::get<gif::ImageData>(data).sub_blocks;
    images.push_back(LzwImage{Bytes(bytes.begin(), bytes.end()), start->min_code_size,
                              size_t(start->info.width) * start->info.height});
  }
  return images;
}

uint64_t core_lzw_decode(const std::vector<LzwImage>& images, Bytes& scratch, gif::LzwDecoder& lzw) {
  uint64_t total = 0;
  for (const LzwImage& image : images) {
    scratch.resize(image.pixels);
    lzw.start(image.data, image.min_code_size);
    if (lzw.decode(scratch.data(), image.pixels) != gif::LzwDecoder::Status::Full) fail("LZW decode stopped early");
    total += image.pixels;
    consume(scratch);
  }
  return total;
}

Bytes core_encode(const IndexedInput& input) {
  gif::Writer writer;
  const bool local = !input.locals.empty();
  if (writer.start(input.width, input.height, local ? std::span<const uint8_t>() : std::span<const uint8_t>(input.palette)) !=
      gif::WriteError::None) {
    fail("start failed");
  }
  for (size_t f = 0; f < input.frames.size(); ++f) {
    const Bytes& frame = input.frames[f];
    gif::OutputImage image;
    image.width = input.width;
    image.height = input.height;
    image.indices = frame;
    if (local) {
      image.palette = std::span<const uint8_t>(input.locals[f]);
      image.transparent = static_cast<uint8_t>(input.transparent);
      image.disposal = 1;
    }
    if (writer.write_image(image) != gif::WriteError::None) fail("write_image failed");
  }
  auto snapshot = writer.snapshot();
  if (!snapshot) fail("snapshot failed");
  return std::move(*snapshot);
}

uint64_t core_lzw_encode(const IndexedInput& input) {
  gif::LzwEncoder lzw;
  uint64_t total = 0;
  for (const Bytes& frame : input.frames) {
    if (lzw.encode(frame, gif::lzw_min_code_size(frame)) != gif::LzwError::None) fail("LZW encode failed");
    total += lzw.output().size();
  }
  return total;
}

// The LZW code bytes of all images of a GIF, sub-block lengths left out.
uint64_t image_data_bytes(const Bytes& gif) {
  size_t p = 13;
  if (gif.size() < p) fail("short GIF");
  if (gif[10] & 0x80) p += size_t(3) << ((gif[10] & 7) + 1);
  auto sub_blocks = [&](bool count) {
    uint64_t n = 0;
    while (p < gif.size() && gif[p] != 0) {
      n += gif[p];
      p += gif[p] + 1;
    }
    ++p;
    return count ? n : 0;
  };
  uint64_t total = 0;
  while (p < gif.size()) {
    const uint8_t introducer = gif[p++];
    if (introducer == 0x3B) break;
    if (introducer == 0x21) {
      ++p;  // label
      sub_blocks(false);
    } else if (introducer == 0x2C) {
      const uint8_t packed = gif[p + 8];
      p += 9;
      if (packed & 0x80) p += size_t(3) << ((packed & 7) + 1);
      ++p;  // LZW minimum code size
      total += sub_blocks(true);
    } else {
      fail("unexpected block in GIF");
    }
  }
  return total;
}

// ---- timing --------------------------------------------------------------------

struct Impl {
  std::string name;
  std::function<void()> run;
  std::vector<double> times;
};

double time_ms(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A warm-up run each, then rounds in rotating order until every
// implementation has at least min_runs runs and has used its time budget
// (or reached max_runs).
void measure(const std::string& workload, std::vector<Impl>& impls, bool quick) {
  const size_t min_runs = quick ? 3 : 7;
  const size_t max_runs = quick ? 10 : 60;
  const double budget_ms = quick ? 150 : 1000;
  for (Impl& impl : impls) time_ms(impl.run);
  auto wants_more = [&](const Impl& impl) {
    double spent = 0;
    for (double t : impl.times) spent += t;
    return impl.times.size() < min_runs || (impl.times.size() < max_runs && spent < budget_ms);
  };
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (size_t k = 0; k < impls.size(); ++k) {
      Impl& impl = impls[(k + round) % impls.size()];
      if (!wants_more(impl)) continue;
      impl.times.push_back(time_ms(impl.run));
      any = true;
    }
    if (!any) break;
  }
  for (const Impl& impl : impls) {
    std::printf("time\t%s\t%s\t%.4f\t%zu\n", workload.c_str(), impl.name.c_str(), median(impl.times),
                impl.times.size());
  }
  std::fflush(stdout);
}

void decode_workload(const std::string& id, const Bytes& gif, bool rgba, bool quick) {
  if (core_decode(gif, rgba) != giflib_decode(gif, rgba)) fail(id + ": decoders disagree on the pixel count");
  if (rgba) {
    std::vector<Impl> impls = {
        {"gifsmith core", [&] { core_decode(gif, true); }, {}},
        {"gifsmith core, every frame kept", [&] { core_decode_kept(gif, true); }, {}},
        {"giflib", [&] { giflib_decode(gif, true); }, {}},
    };
    measure("decode-rgba/" + id, impls, quick);
    return;
  }
  const std::vector<LzwImage> images = gather_images(gif);
  Bytes scratch;
  auto lzw = std::make_unique<gif::LzwDecoder>();
  std::vector<Impl> impls = {
      {"gifsmith core", [&] { core_decode(gif, false); }, {}},
      {"gifsmith core, every frame kept", [&] { core_decode_kept(gif, false); }, {}},
      {"gifsmith LzwDecoder alone", [&] { core_lzw_decode(images, scratch, *lzw); }, {}},
      {"giflib", [&] { giflib_decode(gif, false); }, {}},
  };
  measure("decode-indices/" + id, impls, quick);
}

void encode_workload(const std::string& id, const IndexedInput& input, bool quick) {
  const std::string workload = "encode-indexed/" + id;
  const Bytes ours = core_encode(input);
  const Bytes theirs = giflib_encode(input);
  std::printf("size\t%s\tgifsmith core\t%zu\t%llu\n", workload.c_str(), ours.size(),
              static_cast<unsigned long long>(image_data_bytes(ours)));
  std::printf("size\t%s\tgiflib\t%zu\t%llu\n", workload.c_str(), theirs.size(),
              static_cast<unsigned long long>(image_data_bytes(theirs)));
  std::vector<Impl> impls = {
      {"gifsmith core", [&] { consume(core_encode(input)); }, {}},
      {"gifsmith LzwEncoder alone", [&] { g_sink = g_sink + core_lzw_encode(input); }, {}},
      {"giflib", [&] { consume(giflib_encode(input)); }, {}},
  };
  measure(workload, impls, quick);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <manifest> [--quick]\n", argv[0]);
    return 2;
  }
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  try {
    std::ifstream manifest(argv[1]);
    if (!manifest) fail(std::string("cannot read ") + argv[1]);
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string kind, id;
      fields >> kind >> id;
      if (kind == "decode-indices" || kind == "decode-rgba") {
        std::string file;
        fields >> file;
        decode_workload(id, read_file(file), kind == "decode-rgba", quick);
      } else if (kind == "encode-indexed") {
        IndexedInput input;
        size_t frames = 0, colours = 0;
        std::string indices_file, palette_file;
        fields >> input.width >> input.height >> frames >> colours >> indices_file >> palette_file;
        const Bytes indices = read_file(indices_file);
        input.palette = read_file(palette_file);
        const size_t frame_bytes = size_t(input.width) * input.height;
        if (indices.size() != frames * frame_bytes || input.palette.size() != 3 * colours) fail(id + ": bad input sizes");
        for (size_t f = 0; f < frames; ++f) {
          input.frames.emplace_back(indices.begin() + f * frame_bytes, indices.begin() + (f + 1) * frame_bytes);
        }
        std::string locals_file;
        if (fields >> locals_file >> input.transparent) {
          const Bytes locals = read_file(locals_file);
          if (locals.size() != frames * 3 * colours) fail(id + ": bad local palette sizes");
          for (size_t f = 0; f < frames; ++f) {
            input.locals.emplace_back(locals.begin() + f * 3 * colours, locals.begin() + (f + 1) * 3 * colours);
          }
        }
        encode_workload(id, input, quick);
      } else if (!kind.empty()) {
        fail("unknown manifest line: " + line);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
