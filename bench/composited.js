'use strict';

// "Decode composited": every implementation hands JavaScript the whole
// canvas after each image, as a browser shows it, in a buffer of its own.
// gifsmith's Animation does the compositing natively; gifuct-js and omggif
// decode the images and a straightforward JavaScript compositor applies the
// disposals; sharp composes all pages through libvips.

const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const ours = () => require(path.join(__dirname, '..'));

// Applies `previous`'s disposal to `canvas` (2 clears its rectangle, 3
// restores it from `saved`), clipped to the canvas.
function dispose(canvas, width, height, previous, saved) {
  if (!previous || (previous.disposal !== 2 && previous.disposal !== 3)) return;
  const x1 = Math.min(previous.left + previous.width, width);
  const y1 = Math.min(previous.top + previous.height, height);
  for (let y = previous.top; y < y1; y++) {
    const from = (y * width + previous.left) * 4;
    const to = (y * width + x1) * 4;
    if (previous.disposal === 2) canvas.fill(0, from, to);
    else canvas.set(saved.subarray(from, to), from);
  }
}

const impl = {
  oursAnimation: () => {
    const { Animation } = ours();
    return ({ gif }) => {
      let bytes = 0;
      for (const frame of new Animation(gif)) bytes += frame.buffer.length;
      return bytes;
    };
  },
  gifuctComposited: () => {
    const { parseGIF, decompressFrames } = require('gifuct-js');
    return ({ gif }) => {
      const parsed = parseGIF(gif.buffer.slice(gif.byteOffset, gif.byteOffset + gif.length));
      const { width, height } = parsed.lsd;
      const canvas = new Uint8Array(width * height * 4);
      let saved = null;
      let previous = null;
      let bytes = 0;
      for (const f of decompressFrames(parsed, true)) {
        dispose(canvas, width, height, previous, saved);
        const { left, top, width: w, height: h } = f.dims;
        if (f.disposalType === 3) saved = canvas.slice();
        const patch = f.patch;
        for (let y = 0; y < h && top + y < height; y++) {
          for (let x = 0; x < w && left + x < width; x++) {
            const s = (y * w + x) * 4;
            if (patch[s + 3] === 0) continue;
            const d = ((top + y) * width + left + x) * 4;
            canvas[d] = patch[s]; canvas[d + 1] = patch[s + 1]; canvas[d + 2] = patch[s + 2]; canvas[d + 3] = 255;
          }
        }
        bytes += canvas.slice().length; // the frame handed out
        previous = { left, top, width: w, height: h, disposal: f.disposalType };
      }
      return bytes;
    };
  },
  omggifComposited: () => {
    const { GifReader } = require('omggif');
    return ({ gif }) => {
      const reader = new GifReader(gif);
      const { width, height } = reader;
      const canvas = new Uint8Array(width * height * 4);
      let saved = null;
      let previous = null;
      let bytes = 0;
      for (let i = 0; i < reader.numFrames(); i++) {
        const info = reader.frameInfo(i);
        dispose(canvas, width, height, previous, saved);
        if (info.disposal === 3) saved = canvas.slice();
        reader.decodeAndBlitFrameRGBA(i, canvas);
        bytes += canvas.slice().length;
        previous = { left: info.x, top: info.y, width: info.width, height: info.height, disposal: info.disposal };
      }
      return bytes;
    };
  },
  // For a file without transparency sharp hands out RGB, 3 bytes a pixel.
  sharpComposited: () => {
    const sharp = require('sharp');
    return async ({ gif }) => (await sharp(gif, { animated: true, pages: -1 }).raw().toBuffer()).length;
  },
};

const hasGifsicle = () => spawnSync('gifsicle', ['--version']).status === 0;

// Full frames of a cluster of small patterned shapes drifting over a
// transparent background (each frame cleared before the next), then
// optimised by gifsicle -O3: each frame becomes the small rectangle that
// changed, cleared again by its disposal.
function sprites(width, height, count) {
  const { GIFEncoder } = require('gifenc');
  const palette = Array.from({ length: 256 }, (_, i) => [(i * 37) & 255, (i * 91) & 255, (i * 53) & 255]);
  const gif = GIFEncoder();
  for (let t = 0; t < count; t++) {
    const indices = new Uint8Array(width * height).fill(255);
    // The cluster crosses the canvas once, 120 pixels across.
    const cx = 60 + Math.floor(((width - 120) * t) / Math.max(1, count - 1));
    const cy = 60 + Math.floor((height - 120) * (0.5 + 0.4 * Math.sin(t / 7)));
    for (let k = 0; k < 6; k++) {
      const size = 16 + 4 * k;
      const x0 = cx - 60 + ((k * 37 + 3 * t) % (120 - size));
      const y0 = cy - 60 + ((k * 53 + 2 * t) % (120 - size));
      for (let y = y0; y < y0 + size; y++) {
        for (let x = x0; x < x0 + size; x++) indices[y * width + x] = (k * 40 + ((x - x0) ^ (y - y0))) % 250;
      }
    }
    gif.writeFrame(indices, width, height, { palette, delay: 40, repeat: 0, transparent: true, transparentIndex: 255, dispose: 2 });
  }
  gif.finish();
  return execFileSync('gifsicle', ['-O3'], { input: Buffer.from(gif.bytes()), maxBuffer: 1 << 28 });
}

function compositedWorkloads(inputs, sizes, mp) {
  const [aw, ah, an] = sizes.anim;
  const [tw, th, tn] = sizes.trans;
  const [sw, sh, sn] = sizes.sprites ?? [640, 480, an];
  const x = '\u00d7';
  const cases = [
    ['animation', `${an}-frame ${aw}${x}${ah} animation`, inputs.gif.anim, aw, ah, an],
    ['transparency', `${tn} frames ${tw}${x}${th}, local palettes and transparency`, inputs.gif.trans, tw, th, tn],
  ];
  if (hasGifsicle()) {
    let made = null;
    cases.push(['sprites', `${sn} frames ${sw}${x}${sh}, small images moving over transparency (gifsicle -O3)`,
      () => (made ??= sprites(sw, sh, sn)), sw, sh, sn]);
  }
  return cases.map(([id, label, gif, width, height, count]) => ({
    id: `decode-composited/${id}`, group: 'Decode composited (whole canvas per image)', label,
    megapixels: mp(width, height, count), kind: 'decode', framePixels: width * height, bpp: 4,
    input: () => ({ gif: gif() }),
    // The input's copy, the canvas and its save area, one image's indices
    // and the frames handed out (dropped, but only a collection frees them).
    budget: (input) => input.gif.length + 2 * width * height * 4 + width * height + count * width * height * 4,
    budgetLabel: 'input + canvas + save area + indices + the frames returned',
    impls: [
      { name: 'gifsmith', ours: true, load: impl.oursAnimation, note: 'Animation' },
      { name: 'sharp', load: impl.sharpComposited, note: 'animated, all pages' },
      { name: 'gifuct-js', load: impl.gifuctComposited, note: 'patches + JS compositor' },
      { name: 'omggif', load: impl.omggifComposited, note: 'blit + JS disposal' },
    ],
  }));
}

const COMPOSITED_GOALS = [{ prefix: 'decode-composited/', peers: { sharp: 4, 'gifuct-js': 10 } }];

module.exports = { compositedWorkloads, COMPOSITED_GOALS, impl };
