'use strict';

// Deterministic synthetic inputs: photo-like pictures (smooth gradients,
// texture, hard-edged shapes and sensor-like noise), animations of them,
// palette-indexed versions with 256 and 16 colours, and the GIFs that the
// decode workloads read. Every GIF input is written by gifenc, so no decoder
// under test reads its own encoder's output; the interlaced input is gifenc's
// output of rows permuted into the four-pass order with the interlace bit
// set in the image descriptor.

const { GIFEncoder, quantize, applyPalette } = require('gifenc');

// mulberry32: a small, fast 32-bit generator; the same seed gives the same
// pictures on every machine.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
}

const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v | 0);

// Shapes of a scene, fixed by the seed; `t` moves them for animations.
function sceneShapes(seed, width, height) {
  const next = prng(seed);
  const unit = () => next() / 4294967296;
  const shapes = [];
  for (let i = 0; i < 14; i++) {
    shapes.push({
      circle: unit() < 0.5,
      x: unit() * width, y: unit() * height,
      rx: (0.03 + 0.12 * unit()) * width, ry: (0.03 + 0.12 * unit()) * height,
      vx: (unit() - 0.5) * 6, vy: (unit() - 0.5) * 4,
      r: 255 * unit(), g: 255 * unit(), b: 255 * unit(),
      shade: 0.4 + 0.6 * unit(),
    });
  }
  const blobs = [];
  for (let i = 0; i < 5; i++) {
    blobs.push({ x: unit() * width, y: unit() * height, s: (0.15 + 0.3 * unit()) * Math.max(width, height),
      r: 120 * (unit() - 0.5), g: 120 * (unit() - 0.5), b: 120 * (unit() - 0.5) });
  }
  return { shapes, blobs };
}

// RGBA bytes of a photo-like picture: a sky gradient over a textured
// landscape with a wavy horizon, soft colour blobs, hard-edged shapes with
// shading, and per-pixel noise of about +-8 levels. Opaque. At time `t` the
// shapes have moved; with `pan` the landscape scrolls and the noise is drawn
// afresh, as with a moving camera, without it the background stays the same.
function photo(width, height, { seed = 1, t = 0, pan = true } = {}) {
  const { shapes, blobs } = sceneShapes(seed, width, height);
  const noise = prng(seed * 7919 + (pan ? t : 0) + 1);
  const out = new Uint8Array(width * height * 4);
  const horizon = new Float32Array(width);
  const shift = pan ? t * 3 : 0;
  for (let x = 0; x < width; x++) {
    const u = (x + shift) / width;
    horizon[x] = height * (0.58 + 0.07 * Math.sin(u * 9.1) + 0.03 * Math.sin(u * 31.7));
  }
  const blobRow = new Float32Array(width * 3);
  for (let y = 0; y < height; y++) {
    blobRow.fill(0);
    for (const b of blobs) {
      const dy = (y - b.y) / b.s;
      const ey = Math.exp(-dy * dy);
      if (ey < 0.01) continue;
      for (let x = 0; x < width; x++) {
        const dx = (x - b.x) / b.s;
        const w = ey * Math.exp(-dx * dx);
        blobRow[3 * x] += w * b.r; blobRow[3 * x + 1] += w * b.g; blobRow[3 * x + 2] += w * b.b;
      }
    }
    const v = y / height;
    for (let x = 0; x < width; x++) {
      let r, g, b;
      if (y < horizon[x]) {
        r = 70 + 150 * v; g = 110 + 90 * v; b = 230 - 80 * v;
      } else {
        const depth = (y - horizon[x]) / height;
        const tex = 18 * Math.sin((x + shift) * 0.043 + y * 0.011) * Math.sin(y * 0.067 - x * 0.005);
        r = 90 + 80 * depth + tex; g = 120 - 40 * depth + tex; b = 50 + 20 * depth + tex * 0.5;
      }
      r += blobRow[3 * x]; g += blobRow[3 * x + 1]; b += blobRow[3 * x + 2];
      const i = 4 * (y * width + x);
      out[i] = clamp(r); out[i + 1] = clamp(g); out[i + 2] = clamp(b); out[i + 3] = 255;
    }
  }
  for (const s of shapes) {
    const cx = s.x + s.vx * t, cy = s.y + s.vy * t;
    const x0 = Math.max(0, Math.floor(cx - s.rx)), x1 = Math.min(width, Math.ceil(cx + s.rx));
    const y0 = Math.max(0, Math.floor(cy - s.ry)), y1 = Math.min(height, Math.ceil(cy + s.ry));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const dx = (x - cx) / s.rx, dy = (y - cy) / s.ry;
        if (s.circle && dx * dx + dy * dy > 1) continue;
        const light = 1 - s.shade * 0.5 * (dx + dy + 2) / 2;
        const i = 4 * (y * width + x);
        out[i] = clamp(s.r * light + 20); out[i + 1] = clamp(s.g * light + 20); out[i + 2] = clamp(s.b * light + 20);
      }
    }
  }
  for (let i = 0; i < out.length; i += 4) {
    const n = noise();
    // Triangular noise per channel from three bytes of one draw.
    out[i] = clamp(out[i] + ((n & 15) + ((n >>> 4) & 15)) / 2 - 7.5);
    out[i + 1] = clamp(out[i + 1] + (((n >>> 8) & 15) + ((n >>> 12) & 15)) / 2 - 7.5);
    out[i + 2] = clamp(out[i + 2] + (((n >>> 16) & 15) + ((n >>> 20) & 15)) / 2 - 7.5);
  }
  return out;
}

// Palette-indexed versions: gifenc's quantiser and its nearest-colour
// mapping (deterministic). A palette is RGB triples, 3 bytes per colour.
function quantise(rgba, colours) {
  const found = quantize(rgba, colours);
  const palette = new Uint8Array(found.length * 3);
  found.forEach((c, i) => palette.set(c.slice(0, 3), 3 * i));
  return { palette, indices: applyPalette(rgba, found) };
}

function expand(indices, palette, transparent = -1) {
  const out = new Uint8Array(indices.length * 4);
  for (let i = 0; i < indices.length; i++) {
    const k = indices[i];
    out[4 * i] = palette[3 * k]; out[4 * i + 1] = palette[3 * k + 1]; out[4 * i + 2] = palette[3 * k + 2];
    out[4 * i + 3] = k === transparent ? 0 : 255;
  }
  return out;
}

const triples = (p) => Array.from({ length: p.length / 3 }, (_, i) => [p[3 * i], p[3 * i + 1], p[3 * i + 2]]);

// A GIF of full-screen indexed frames written by gifenc. Each frame is
// { indices, palette?, transparent? }; the first frame's palette (or
// `palette`) is the global colour table, later palettes are local tables.
function gifencGif(width, height, frames, { palette, colorDepth = 8 } = {}) {
  const gif = GIFEncoder();
  frames.forEach((f, i) => {
    const opts = { palette: i === 0 ? (f.palette || palette) : f.palette, colorDepth, delay: 40, repeat: 0 };
    if (opts.palette) opts.palette = triples(opts.palette);
    else delete opts.palette;
    if (f.transparent !== undefined) { opts.transparent = true; opts.transparentIndex = f.transparent; opts.dispose = 1; }
    gif.writeFrame(f.indices, width, height, opts);
  });
  gif.finish();
  return Buffer.from(gif.bytes());
}

// Rows in the stream order of GIF89a interlacing: every 8th row from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
function interlaceRows(indices, width, height) {
  const out = new Uint8Array(indices.length);
  let at = 0;
  for (const [first, step] of [[0, 8], [4, 8], [2, 4], [1, 2]]) {
    for (let y = first; y < height; y += step) {
      out.set(indices.subarray(y * width, (y + 1) * width), at * width);
      at++;
    }
  }
  return out;
}

// Sets the interlace flag of the first image descriptor of a single-image
// GIF written by gifencGif (header, screen, global table, looping
// extension, control extension, then the descriptor).
function markInterlaced(gif) {
  const tableBytes = (gif[10] & 0x80) ? 3 << ((gif[10] & 7) + 1) : 0;
  let p = 13 + tableBytes;
  while (gif[p] === 0x21) { // skip extensions
    p += 2;
    while (gif[p] !== 0) p += gif[p] + 1;
    p++;
  }
  if (gif[p] !== 0x2c) throw new Error('image descriptor not found');
  gif[p + 9] |= 0x40;
  return gif;
}

// An animation over a still background where only the shapes move. Every
// frame has a local palette of its own 255 colours plus a transparent entry
// 255, which marks the pixels that equal the previous frame's.
function transparentFrames(width, height, count, seed) {
  const frames = [];
  let previous = null;
  for (let t = 0; t < count; t++) {
    const rgba = photo(width, height, { seed, t: 2 * t, pan: false });
    const { palette, indices } = quantise(rgba, 255);
    const table = new Uint8Array(256 * 3);
    table.set(palette);
    if (previous) {
      const p32 = new Uint32Array(previous.buffer), c32 = new Uint32Array(rgba.buffer);
      for (let i = 0; i < indices.length; i++) if (p32[i] === c32[i]) indices[i] = 255;
    }
    frames.push({ indices, palette: table, transparent: 255 });
    previous = rgba;
  }
  return frames;
}

module.exports = {
  prng, photo, quantise, expand, gifencGif, interlaceRows, markInterlaced, transparentFrames, triples,
};
