'use strict';

// The workloads and the implementations that run them. Each implementation
// has a load() that requires its modules and returns run(input), so a child
// process can load exactly one of them (for the memory measurements) and
// inputs stay plain data that can be written to a file.

const path = require('node:path');
const I = require('./inputs');

const SIZES = {
  full: { photo: [1920, 1080], anim: [320, 240, 100], trans: [320, 240, 50], learn: [1000, 1000], small: [[16, 16, 100], [64, 64, 100]] },
  quick: { photo: [640, 480], anim: [320, 240, 20], trans: [320, 240, 10], learn: [500, 500], small: [[16, 16, 100], [64, 64, 100]] },
};

// ---- implementations ------------------------------------------------------

// GIFSMITH_BASELINE=path/to/gifsmith.node adds "gifsmith baseline", another
// build of this module, to every workload, for before and after rows
// measured side by side in one run.
let oursFrom = null;
const ours = () => require(oursFrom || path.join(__dirname, '..'));
const baseline = (load) => () => {
  oursFrom = path.resolve(process.env.GIFSMITH_BASELINE);
  try { return load(); } finally { oursFrom = null; }
};

const impl = {
  // Decoding. Every decoder hands each frame's pixels to JavaScript.
  oursIndices: () => {
    const { Decoder } = ours();
    return ({ gif }) => {
      const decoder = new Decoder(gif);
      let bytes = 0;
      for (let frame; (frame = decoder.readNextFrame()) !== null;) bytes += frame.buffer.length;
      return bytes;
    };
  },
  oursRgba: () => {
    const { DecodeOptions, ColorOutput } = ours();
    const options = new DecodeOptions();
    options.setColorOutput(ColorOutput.Rgba);
    return ({ gif }) => {
      const decoder = options.readInfo(gif);
      let bytes = 0;
      for (let frame; (frame = decoder.readNextFrame()) !== null;) bytes += frame.buffer.length;
      return bytes;
    };
  },
  gifuct: (patches) => () => {
    const { parseGIF, decompressFrames } = require('gifuct-js');
    return ({ gif }) => {
      // parseGIF takes an ArrayBuffer holding exactly the file.
      const frames = decompressFrames(parseGIF(gif.buffer.slice(gif.byteOffset, gif.byteOffset + gif.length)), patches);
      let bytes = 0;
      for (const f of frames) bytes += patches ? f.patch.length : f.pixels.length;
      return bytes;
    };
  },
  omggifRgba: () => {
    const { GifReader } = require('omggif');
    return ({ gif }) => {
      const reader = new GifReader(gif);
      const screen = new Uint8Array(reader.width * reader.height * 4);
      const n = reader.numFrames();
      for (let i = 0; i < n; i++) reader.decodeAndBlitFrameRGBA(i, screen);
      return screen.length * n;
    };
  },
  sharpRgba: () => {
    const sharp = require('sharp');
    return async ({ gif }) => {
      const data = await sharp(gif, { pages: -1 }).ensureAlpha().raw().toBuffer();
      return data.length;
    };
  },

  // Encoding palette indices with one global palette.
  oursIndexed: () => {
    const { Encoder, Frame } = ours();
    return ({ width, height, frames, palette, locals }) => {
      if (locals) {
        // Every frame with a palette of its own and a transparent index.
        const encoder = new Encoder(width, height);
        const { palettes, transparent } = locals;
        for (let i = 0; i < frames.length; i++) {
          encoder.addFrame(Frame.fromIndexedPixels(width, height, frames[i], palettes[i], transparent));
        }
        return encoder.getBuffer();
      }
      const encoder = new Encoder(width, height, palette);
      for (const f of frames) encoder.addFrame(Frame.fromIndexedPixels(width, height, f));
      return encoder.getBuffer();
    };
  },
  gifencIndexed: () => {
    const { GIFEncoder } = require('gifenc');
    return ({ width, height, frames, palette, colorDepth, locals }) => {
      const gif = GIFEncoder();
      if (locals) {
        // The first frame's palette becomes the global table, later ones are local.
        const { triplePalettes, transparent } = locals;
        frames.forEach((f, i) => gif.writeFrame(f, width, height,
          { palette: triplePalettes[i], colorDepth, transparent: true, transparentIndex: transparent }));
        gif.finish();
        return gif.bytes();
      }
      const triples = I.triples(palette);
      frames.forEach((f, i) => gif.writeFrame(f, width, height, i === 0 ? { palette: triples, colorDepth } : { colorDepth }));
      gif.finish();
      return gif.bytes();
    };
  },
  omggifIndexed: () => {
    const { GifWriter } = require('omggif');
    return ({ width, height, frames, palette, locals }) => {
      // At most 12 bits per index plus sub-block lengths: 2 bytes per pixel is ample.
      const out = Buffer.allocUnsafe(frames.length * (width * height * 2 + 1024) + 4096);
      if (locals) {
        const { intPalettes, transparent } = locals;
        const writer = new GifWriter(out, width, height, {});
        frames.forEach((f, i) => writer.addFrame(0, 0, width, height, f, { palette: intPalettes[i], transparent }));
        return out.subarray(0, writer.end());
      }
      const colours = [];
      for (let i = 0; i < palette.length; i += 3) colours.push((palette[i] << 16) | (palette[i + 1] << 8) | palette[i + 2]);
      const writer = new GifWriter(out, width, height, { palette: colours });
      for (const f of frames) writer.addFrame(0, 0, width, height, f);
      return out.subarray(0, writer.end());
    };
  },

  // Encoding RGBA: each encoder finds its own palette.
  oursFromRgba: () => {
    const { Encoder, Frame } = ours();
    return ({ width, height, frames, speed }) => {
      const encoder = new Encoder(width, height);
      for (const f of frames) encoder.addFrame(Frame.fromRgba(width, height, f, speed));
      return encoder.getBuffer();
    };
  },
  gifencQuantise: () => {
    const { GIFEncoder, quantize, applyPalette } = require('gifenc');
    return ({ width, height, frames }) => {
      const gif = GIFEncoder();
      for (const f of frames) {
        const palette = quantize(f, 256);
        gif.writeFrame(applyPalette(f, palette), width, height, { palette });
      }
      gif.finish();
      return gif.bytes();
    };
  },
  gifencoderNeuQuant: () => {
    process.noDeprecation = true; // it still calls new Buffer()
    const GIFEncoder = require('gifencoder');
    return ({ width, height, frames, speed }) => {
      const encoder = new GIFEncoder(width, height);
      encoder.start();
      encoder.setQuality(speed);
      for (const f of frames) encoder.addFrame(f);
      encoder.finish();
      return encoder.out.getData();
    };
  },
  sharpGif: () => {
    const sharp = require('sharp');
    return async ({ width, height, frames }) =>
      sharp(frames[0], { raw: { width, height, channels: 4 } }).gif().toBuffer();
  },

  // Palette learning alone, sample factor 10, 256 colours.
  oursLearn: () => {
    const { NeuQuant } = ours();
    return ({ rgba }) => new NeuQuant(10, 256, rgba).colorMapRgb();
  },
  gifencoderLearn: () => {
    const NeuQuant = require('gifencoder/lib/TypedNeuQuant.js');
    return ({ rgb }) => {
      const nq = new NeuQuant(rgb, 10);
      nq.buildColormap();
      return nq.getColormap();
    };
  },
};

// ---- inputs ----------------------------------------------------------------

function makeInputs(sizes) {
  const cache = new Map();
  const memo = (key, make) => () => {
    if (!cache.has(key)) cache.set(key, make());
    return cache.get(key);
  };
  const [pw, ph] = sizes.photo;
  const [aw, ah, an] = sizes.anim;
  const [tw, th, tn] = sizes.trans;
  const [lw, lh] = sizes.learn;
  const inputs = {};
  inputs.photo = memo('photo', () => I.photo(pw, ph, { seed: 1 }));
  inputs.photo256 = memo('photo256', () => I.quantise(inputs.photo(), 256));
  inputs.photo16 = memo('photo16', () => I.quantise(inputs.photo(), 16));
  inputs.animRgba = memo('animRgba', () => Array.from({ length: an }, (_, t) => I.photo(aw, ah, { seed: 2, t })));
  inputs.anim256 = memo('anim256', () => {
    // One palette for the whole animation, from its first frame.
    const frames = inputs.animRgba();
    const { palette } = I.quantise(frames[0], 256);
    const { applyPalette } = require('gifenc');
    const found = I.triples(palette);
    return { palette, frames: frames.map((f) => applyPalette(f, found)) };
  });
  inputs.trans = memo('trans', () => I.transparentFrames(tw, th, tn, 3));
  inputs.learn = memo('learn', () => {
    const rgba = I.photo(lw, lh, { seed: 4 });
    const rgb = new Uint8Array(lw * lh * 3);
    for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) { rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2]; }
    return { rgba, rgb };
  });
  inputs.gif = {
    anim: memo('gif.anim', () => {
      const { palette, frames } = inputs.anim256();
      return I.gifencGif(aw, ah, frames.map((indices) => ({ indices })), { palette });
    }),
    photo: memo('gif.photo', () => {
      const { palette, indices } = inputs.photo256();
      return I.gifencGif(pw, ph, [{ indices }], { palette });
    }),
    interlaced: memo('gif.interlaced', () => {
      const { palette, indices } = inputs.photo256();
      return I.markInterlaced(I.gifencGif(pw, ph, [{ indices: I.interlaceRows(indices, pw, ph) }], { palette }));
    }),
    trans: memo('gif.trans', () => I.gifencGif(tw, th, inputs.trans())),
  };
  // Small animations, stickers and emoji: every frame has a local palette
  // and marks the pixels unchanged since the previous frame transparent.
  inputs.small = {};
  inputs.gif.small = {};
  for (const [w, h, n] of sizes.small) {
    const key = `${w}x${h}`;
    inputs.small[key] = memo(`small.${key}`, () => I.transparentFrames(w, h, n, 5));
    inputs.gif.small[key] = memo(`gif.small.${key}`, () => I.gifencGif(w, h, inputs.small[key]()));
  }
  return inputs;
}

// ---- workloads -------------------------------------------------------------

const mp = (w, h, n = 1) => (w * h * n) / 1e6;
const x = '\u00d7';

function defineWorkloads(sizes) {
  const inputs = makeInputs(sizes);
  const [pw, ph] = sizes.photo;
  const [aw, ah, an] = sizes.anim;
  const [tw, th, tn] = sizes.trans;
  const [lw, lh] = sizes.learn;
  const photoLabel = `${pw}${x}${ph} photo-like frame`;
  const animLabel = `${an}-frame ${aw}${x}${ah} animation`;
  const list = [];

  const decodeInputs = [
    ['animation', animLabel, inputs.gif.anim, mp(aw, ah, an), aw * ah],
    ['photo', `${photoLabel}, 256 colours`, inputs.gif.photo, mp(pw, ph), pw * ph],
    ['interlaced', `${photoLabel}, interlaced`, inputs.gif.interlaced, mp(pw, ph), pw * ph],
    ['transparency', `${tn} frames ${tw}${x}${th}, local palettes and transparency`, inputs.gif.trans, mp(tw, th, tn), tw * th],
    ...sizes.small.map(([w, h, n]) => [`small-${w}x${h}`, `${n} frames ${w}${x}${h}, local palettes and transparency`,
      inputs.gif.small[`${w}x${h}`], mp(w, h, n), w * h]),
  ];
  for (const [id, label, gif, megapixels, framePixels] of decodeInputs) {
    list.push({
      id: `decode-indices/${id}`, group: 'Decode to indices', label, megapixels, kind: 'decode', framePixels, bpp: 1,
      input: () => ({ gif: gif() }),
      impls: [
        { name: 'gifsmith', ours: true, load: impl.oursIndices },
        { name: 'gifuct-js', load: impl.gifuct(false) },
      ],
    });
  }
  for (const [id, label, gif, megapixels, framePixels] of decodeInputs) {
    list.push({
      id: `decode-rgba/${id}`, group: 'Decode to RGBA', label, megapixels, kind: 'decode', framePixels, bpp: 4,
      input: () => ({ gif: gif() }),
      impls: [
        { name: 'gifsmith', ours: true, load: impl.oursRgba },
        { name: 'omggif', load: impl.omggifRgba, note: 'composed onto the screen' },
        { name: 'gifuct-js', load: impl.gifuct(true), note: 'frame patches' },
        { name: 'sharp', load: impl.sharpRgba, note: 'composed, all pages' },
      ],
    });
  }

  const indexedImpls = () => [
    { name: 'gifsmith', ours: true, load: impl.oursIndexed },
    { name: 'gifenc', load: impl.gifencIndexed },
    { name: 'omggif', load: impl.omggifIndexed },
  ];
  const indexedInput = (w, h, get, colorDepth) => () => {
    const { palette, frames, indices } = get();
    const list = frames || [indices];
    return { width: w, height: h, palette, frames: list, colorDepth, sources: list.map((f) => I.expand(f, palette)) };
  };
  list.push(
    { id: 'encode-indexed/photo-256', group: 'Encode indexed frames', label: `${photoLabel}, 256 colours`,
      megapixels: mp(pw, ph), kind: 'encode', framePixels: pw * ph, bpp: 1,
      input: indexedInput(pw, ph, inputs.photo256, 8), impls: indexedImpls() },
    { id: 'encode-indexed/photo-16', group: 'Encode indexed frames', label: `${photoLabel}, 16 colours`,
      megapixels: mp(pw, ph), kind: 'encode', framePixels: pw * ph, bpp: 1,
      input: indexedInput(pw, ph, inputs.photo16, 4), impls: indexedImpls() },
    { id: 'encode-indexed/animation-256', group: 'Encode indexed frames', label: `${animLabel}, 256 colours`,
      megapixels: mp(aw, ah, an), kind: 'encode', framePixels: aw * ah, bpp: 1,
      input: indexedInput(aw, ah, inputs.anim256, 8), impls: indexedImpls() },
  );
  // Small frames, each with its own palette and transparent index 255.
  const localInput = (w, h, get) => () => {
    const frames = get();
    const palettes = frames.map((f) => f.palette);
    const transparent = frames[0].transparent;
    const triplePalettes = palettes.map(I.triples);
    const intPalettes = palettes.map((p) => I.triples(p).map(([r, g, b]) => (r << 16) | (g << 8) | b));
    return { width: w, height: h, frames: frames.map((f) => f.indices), palette: palettes[0], colorDepth: 8,
      locals: { palettes, transparent, triplePalettes, intPalettes },
      sources: frames.map((f) => I.expand(f.indices, f.palette, transparent)) };
  };
  for (const [w, h, n] of sizes.small) {
    list.push({ id: `encode-indexed/small-${w}x${h}`, group: 'Encode indexed frames',
      label: `${n} frames ${w}${x}${h}, local palettes and transparency`,
      megapixels: mp(w, h, n), kind: 'encode', framePixels: w * h, bpp: 1,
      input: localInput(w, h, inputs.small[`${w}x${h}`]), impls: indexedImpls() });
  }

  const exactInput = (w, h, get) => () => {
    const { palette, frames, indices } = get();
    const rgba = (frames || [indices]).map((f) => I.expand(f, palette));
    return { width: w, height: h, frames: rgba, sources: rgba };
  };
  const exactImpls = () => [
    { name: 'gifsmith', ours: true, load: impl.oursFromRgba },
    { name: 'gifenc', load: impl.gifencQuantise },
  ];
  list.push(
    { id: 'encode-exact/photo', group: 'Encode RGBA, exact palette (at most 256 colours)', label: `${photoLabel}, 256 colours`,
      megapixels: mp(pw, ph), kind: 'encode', quality: true, framePixels: pw * ph, bpp: 4,
      input: exactInput(pw, ph, inputs.photo256), impls: exactImpls() },
    { id: 'encode-exact/animation', group: 'Encode RGBA, exact palette (at most 256 colours)', label: `${animLabel}, 256 colours`,
      megapixels: mp(aw, ah, an), kind: 'encode', quality: true, framePixels: aw * ah, bpp: 4,
      input: exactInput(aw, ah, inputs.anim256), impls: exactImpls() },
  );

  for (const speed of [1, 10, 30]) {
    const impls = [
      { name: 'gifsmith', ours: true, load: impl.oursFromRgba },
      { name: 'gifencoder', load: impl.gifencoderNeuQuant },
      { name: 'gifenc', load: impl.gifencQuantise, note: 'no speed setting' },
    ];
    if (speed === 10) impls.push({ name: 'sharp', load: impl.sharpGif, note: 'libvips defaults' });
    list.push({
      id: `encode-neuquant/speed-${speed}`, group: 'Encode RGBA through NeuQuant', label: `${photoLabel}, full colour, speed ${speed}`,
      megapixels: mp(pw, ph), kind: 'encode', quality: true, framePixels: pw * ph, bpp: 4,
      input: () => ({ width: pw, height: ph, frames: [inputs.photo()], sources: [inputs.photo()], speed }),
      impls,
    });
  }

  // Small frames pay the quantiser's set-up per frame; the 1 MP photo shows
  // the quality at speed 1 beside the 1080p one.
  const sn = Math.min(an, 25);
  list.push({
    id: 'encode-neuquant/small-frames', group: 'Encode RGBA through NeuQuant', label: `${sn} frames ${aw}${x}${ah}, full colour, speed 10`,
    megapixels: mp(aw, ah, sn), kind: 'encode', quality: true, framePixels: aw * ah, bpp: 4,
    input: () => { const frames = inputs.animRgba().slice(0, sn); return { width: aw, height: ah, frames, sources: frames, speed: 10 }; },
    impls: [
      { name: 'gifsmith', ours: true, load: impl.oursFromRgba },
      { name: 'gifencoder', load: impl.gifencoderNeuQuant },
      { name: 'gifenc', load: impl.gifencQuantise, note: 'no speed setting' },
    ],
  }, {
    id: 'encode-neuquant/1mp-speed-1', group: 'Encode RGBA through NeuQuant', label: `${lw}${x}${lh} photo-like frame, full colour, speed 1`,
    megapixels: mp(lw, lh), kind: 'encode', quality: true, framePixels: lw * lh, bpp: 4,
    input: () => { const { rgba } = inputs.learn(); return { width: lw, height: lh, frames: [rgba], sources: [rgba], speed: 1 }; },
    impls: [
      { name: 'gifsmith', ours: true, load: impl.oursFromRgba },
      { name: 'gifencoder', load: impl.gifencoderNeuQuant },
    ],
  });

  list.push(...require('./composited').compositedWorkloads(inputs, sizes, mp));

  list.push({
    id: 'neuquant-learn/1mp', group: 'NeuQuant learning alone', label: `${lw}${x}${lh} photo-like pixels, sample factor 10, 256 colours`,
    megapixels: mp(lw, lh), kind: 'learn', framePixels: lw * lh, bpp: 4,
    input: inputs.learn,
    impls: [
      { name: 'gifsmith', ours: true, load: impl.oursLearn },
      { name: 'gifencoder', load: impl.gifencoderLearn, note: 'TypedNeuQuant, RGB input' },
    ],
  });
  if (process.env.GIFSMITH_BASELINE) {
    for (const w of list) {
      // Only the implementations here load the module through ours().
      const mine = w.impls.find((i) => i.ours && Object.values(impl).includes(i.load));
      if (!mine) continue;
      w.impls.splice(1, 0, { name: 'gifsmith baseline', load: baseline(mine.load), note: process.env.GIFSMITH_BASELINE });
    }
  }
  return list;
}

module.exports = { SIZES, defineWorkloads };
