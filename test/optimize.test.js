'use strict';

// The optimising encoder and optimize(): what a viewer shows must be the
// plain encoding's canvases, moment for moment, for the same time.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Encoder, Frame, Decoder, DecodeOptions, Animation, optimize } = require('..');
const { composeAll, timeline } = require('./helpers/compose');
const { prng, gif } = require('./helpers/gif');

const FIXTURES = path.join(__dirname, 'fixtures', 'optimize');

// ---- Frames ----------------------------------------------------------------

function canvas(w, h, rgba = [0, 0, 0, 0]) {
  const px = new Uint8Array(w * h * 4);
  for (let i = 0; i < w * h; i++) px.set(rgba, 4 * i);
  return { w, h, px };
}
function fill(c, x0, y0, x1, y1, rgba) {
  for (let y = Math.max(0, y0); y < Math.min(c.h, y1); y++) {
    for (let x = Math.max(0, x0); x < Math.min(c.w, x1); x++) c.px.set(rgba, 4 * (y * c.w + x));
  }
  return c;
}
const copy = (c) => ({ w: c.w, h: c.h, px: c.px.slice() });

function rgbaFrame(c, delay = 5, extra = {}) {
  const f = Frame.fromRgba(c.w, c.h, c.px);
  f.delay = delay;
  Object.assign(f, extra);
  return f;
}

function screenWithCursor() {
  const out = [];
  for (let i = 0; i < 10; i++) {
    const c = fill(canvas(64, 40, [240, 240, 240, 255]), 2, 2, 62, 8, [30, 60, 160, 255]);
    for (let k = 0; k < i; k++) fill(c, 4 + 5 * k, 12, 7 + 5 * k, 17, [20, 20, 20, 255]);
    fill(c, 8 + 4 * i, 20 + i, 11 + 4 * i, 26 + i, [0, 0, 0, 255]);
    out.push(rgbaFrame(c, 4));
  }
  return out;
}

function spriteOnBackground() {
  const out = [];
  for (let i = 0; i < 10; i++) {
    const c = canvas(40, 30);
    for (let y = 0; y < 30; y++) fill(c, 0, y, 40, y + 1, [20, 40 + 5 * y, 90, 255]);
    fill(c, 2 + 3 * i, 10, 9 + 3 * i, 17, [250, 30, 30, 255]);
    fill(c, 4 + 3 * i, 12, 6 + 3 * i, 14, [255, 255, 0, 255]);
    out.push(rgbaFrame(c, 8));
  }
  return out;
}

function growingChart() {
  const out = [];
  const c = canvas(50, 36, [255, 255, 255, 255]);
  for (let i = 0; i < 9; i++) {
    fill(c, 2 + 5 * i, 34 - 3 * i, 6 + 5 * i, 34, [40, 90, 200 - 10 * i, 255]);
    out.push(rgbaFrame(copy(c), 5));
  }
  return out;
}

// Delays that merge, delays browsers play as 10 (never merged), a pause
// past 65535, and frames waiting for user input.
function identicalRuns() {
  const a = canvas(16, 16, [128, 128, 128, 255]);
  const b = fill(copy(a), 5, 5, 9, 9, [0, 255, 0, 255]);
  const plan = [[a, 5], [a, 5], [a, 5], [b, 0], [b, 0], [b, 1], [b, 1], [a, 60000], [a, 60000], [a, 3],
    [a, 7, { needsUserInput: true }], [a, 7], [b, 2], [b, 1], [b, 2], [b, 2, { needsUserInput: true }]];
  return plan.map(([c, d, extra]) => rgbaFrame(c, d, extra));
}

// A sticker on a transparent background whose shape shrinks: opaque
// pixels must turn transparent again.
function shrinkingSticker() {
  const out = [];
  for (let i = 0; i < 7; i++) {
    const c = fill(canvas(32, 32), 2 + i, 2 + i, 30 - i, 30 - i, [200, 40, 140, 255]);
    fill(c, 12, 12, 20, 20, [255, 255, 255, 255]);
    if (i % 3 === 2) fill(c, 0, 0, 3, 3, [0, 170, 0, 255]);
    out.push(rgbaFrame(c, 6));
  }
  return out;
}

// Indexed frames over the encoder's global palette, one with its own.
const GLOBAL = new Uint8Array([0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 90, 90, 90]);
function indexedWithGlobalPalette() {
  const out = [];
  const next = prng(7);
  const px = new Uint8Array(24 * 20).fill(1);
  for (let i = 0; i < 8; i++) {
    for (let k = 0; k < 6; k++) px[next() % px.length] = next() % 6;
    const own = i === 5 ? new Uint8Array([9, 9, 9, 200, 100, 0, 0, 100, 200, 255, 255, 255, 1, 2, 3, 4, 5, 6]) : null;
    const f = Frame.fromIndexedPixels(24, 20, px, own, i === 3 ? 1 : null);
    f.delay = 6;
    out.push(f);
  }
  return out;
}

// Frames with disposals of their own over transparency: clearing (2) and
// restoring (3) between frames, which the plain encoding writes as given.
function ownDisposals() {
  const out = [];
  const pal = new Uint8Array([255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250]);
  const plan = [[1, 0], [3, 1], [2, 2], [3, 0], [1, 1], [2, 2], [0, 0], [3, 2]];
  plan.forEach(([dispose, colour], i) => {
    const px = new Uint8Array(20 * 12).fill(3);  // 3 is transparent
    for (let y = 2 + (i % 3); y < 8; y++) for (let x = i * 2; x < i * 2 + 5; x++) px[y * 20 + x] = colour;
    if (i === 0) px.fill(0, 0, 20);  // a red top row to begin with
    const f = Frame.fromIndexedPixels(20, 12, px, pal, 3);
    f.delay = 5;
    f.dispose = dispose;
    out.push(f);
  });
  return out;
}

// True-colour frames of more than 256 colours: quantised.
function noisyPan(count = 6, w = 40, h = 30) {
  const out = [];
  const next = prng(3);
  const base = new Uint8Array((w + 2 * count) * h * 3);
  for (let i = 0; i < base.length; i++) base[i] = (next() % 64) + ((i % 3) * 60);
  for (let f = 0; f < count; f++) {
    const c = canvas(w, h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        // The right half pans, the left half stands still.
        const sx = x < w / 2 ? x : x + 2 * f;
        const s = 3 * (y * (w + 2 * count) + sx);
        c.px.set([base[s], base[s + 1], base[s + 2], 255], 4 * (y * w + x));
      }
    }
    out.push(rgbaFrame(c, 4));
  }
  return out;
}

const EXACT = [
  ['a cursor moving on a static screen, with typing', 64, 40, screenWithCursor, null],
  ['a sprite on a background', 40, 30, spriteOnBackground, null],
  ['a chart growing', 50, 36, growingChart, null],
  ['runs of identical frames', 16, 16, identicalRuns, null],
  ['a sticker on a transparent background whose shape shrinks', 32, 32, shrinkingSticker, null],
  ['indexed frames with a global palette', 24, 20, indexedWithGlobalPalette, GLOBAL],
  ['frames with disposals of their own over transparency', 20, 12, ownDisposals, null],
];

function encode(w, h, frames, palette, optimise, repeat) {
  const e = new Encoder(w, h, palette);
  if (repeat !== undefined) e.setRepeat(repeat);
  if (optimise) e.setOptimize(true);
  for (const f of frames) e.addFrame(f);
  return e.getBuffer();
}

function sameShow(actual, expected, what) {
  const a = timeline(composeAll(actual).frames);
  const b = timeline(composeAll(expected).frames);
  assert.equal(a.length, b.length, `${what}: stretches`);
  a.forEach((s, i) => {
    assert.ok(s.canvas.equals(b[i].canvas), `${what}: canvas of stretch ${i}`);
    assert.deepEqual([s.stored, s.played, s.needsUserInput], [b[i].stored, b[i].played, b[i].needsUserInput],
      `${what}: time of stretch ${i}`);
  });
}

// ---- The optimising encoder -----------------------------------------------

test('optimised sequences show the plain encoding\'s canvases for the same time, in fewer bytes', () => {
  for (const [name, w, h, make, palette] of EXACT) {
    const plain = encode(w, h, make(), palette, false, -1);
    const optimised = encode(w, h, make(), palette, true, -1);
    sameShow(optimised, plain, name);
    assert.ok(optimised.length < plain.length, `${name}: ${optimised.length} < ${plain.length}`);
    assert.equal(new Decoder(optimised).loops, -1, name);
    // optimize() of the plain file shows the same too.
    const again = optimize(plain);
    sameShow(again, plain, `optimize(${name})`);
    assert.ok(again.length < plain.length, `optimize(${name})`);
  }
});

test('getBuffer() is a complete GIF of what was added, after every frame', () => {
  for (const [name, w, h, make, palette] of EXACT) {
    const frames = make();
    const plain = new Encoder(w, h, palette);
    const optimised = new Encoder(w, h, palette);
    optimised.setOptimize(true);
    frames.forEach((f, i) => {
      plain.addFrame(f);
      optimised.addFrame(f);
      sameShow(optimised.getBuffer(), plain.getBuffer(), `${name} after frame ${i}`);
    });
  }
});

test('setOptimize applies to the frames added after it, on and off, with the loop extension anywhere', () => {
  const frames = spriteOnBackground().concat(shrinkingSticker().map((f) => {
    const c = canvas(40, 30);
    const px = f.buffer;
    for (let y = 0; y < 30; y++) c.px.set(px.subarray(4 * 32 * y, 4 * 32 * y + 4 * 32), 4 * 40 * y);
    return rgbaFrame(c, 6);
  }));
  for (const switches of [[3], [0, 12], [4, 9], [5, 8, 11]]) {
    const e = new Encoder(40, 30);
    let on = false;
    frames.forEach((f, i) => {
      if (switches.includes(i)) e.setOptimize((on = !on));
      if (i === 6) e.setRepeat(2);
      e.addFrame(f);
    });
    const expected = new Encoder(40, 30);
    frames.forEach((f, i) => { if (i === 6) expected.setRepeat(2); expected.addFrame(f); });
    sameShow(e.getBuffer(), expected.getBuffer(), `switches at ${switches}`);
    // The loop extension written between frames stays whole.
    assert.ok(e.getBuffer().includes(Buffer.from('NETSCAPE2.0\x03\x01\x02\x00\x00', 'latin1')));
  }
});

test('off, the encoder writes exactly the plain bytes', () => {
  for (const [name, w, h, make, palette] of EXACT) {
    const e = new Encoder(w, h, palette);
    e.setOptimize(true);
    e.setOptimize(false);
    for (const f of make()) e.addFrame(f);
    assert.ok(e.getBuffer().equals(encode(w, h, make(), palette, false)), name);
  }
});

test('quantised frames: still pixels keep their colour, and canvases stay as close to the source', () => {
  const frames = noisyPan();
  const sources = frames.map((f) => f.buffer);
  const plain = composeAll(encode(40, 30, noisyPan(), null, false)).frames;
  const optimisedGif = encode(40, 30, noisyPan(), null, true);
  const optimised = composeAll(optimisedGif).frames;
  assert.equal(optimised.length, plain.length);
  const psnr = (shown, source) => {
    let sum = 0;
    for (let i = 0; i < source.length; i++) if (i % 4 !== 3) sum += (shown[i] - source[i]) ** 2;
    return 10 * Math.log10((255 * 255) / (sum / (source.length * 0.75)));
  };
  for (let k = 0; k < sources.length; k++) {
    assert.ok(psnr(optimised[k].canvas, sources[k]) >= psnr(plain[k].canvas, sources[k]) - 0.2, `frame ${k} PSNR`);
    if (k === 0) continue;
    for (let p = 0; p < 40 * 30; p++) {
      const still = sources[k].subarray(4 * p, 4 * p + 4).equals(sources[k - 1].subarray(4 * p, 4 * p + 4));
      if (still) {
        assert.ok(optimised[k].canvas.subarray(4 * p, 4 * p + 4).equals(optimised[k - 1].canvas.subarray(4 * p, 4 * p + 4)),
          `frame ${k} pixel ${p} flickers`);
      }
    }
  }
  assert.ok(optimisedGif.length < encode(40, 30, noisyPan(), null, false).length);
});

// ---- optimize() ------------------------------------------------------------

test('optimize() of files written by other tools shows the same in no more bytes', () => {
  const files = fs.readdirSync(FIXTURES).filter((f) => f.endsWith('.gif'));
  assert.ok(files.length >= 5);
  for (const file of files) {
    const input = fs.readFileSync(path.join(FIXTURES, file));
    const output = optimize(input);
    assert.ok(output.length <= input.length, file);
    sameShow(output, input, file);
    assert.equal(new Decoder(output).loops, new Decoder(input).loops, `${file} loops`);
    if (output.length === input.length) assert.ok(output.equals(input), `${file}: a copy when not smaller`);
  }
  // Files straight from ImageMagick and Pillow have room to shrink.
  for (const file of ['imagemagick-chart.gif', 'imagemagick-sprite.gif', 'pillow-chart.gif']) {
    const input = fs.readFileSync(path.join(FIXTURES, file));
    assert.ok(optimize(input).length < input.length * 0.8, file);
  }
});

test('optimize() of small images whose disposals change the canvas outside the next image', () => {
  // White, red, green, blue; every image but the first covers part of the
  // screen, and some reach past its edges.
  const colors = [255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255];
  const box = (width, height, index) => new Array(width * height).fill(index);
  const images = [
    // [left, top, width, height, colour, disposal]
    [0, 0, 8, 6, 0, 1],
    [0, 0, 8, 6, 0, 1],  // the same canvas again: optimize() merges it
    [1, 1, 3, 2, 1, 3],  // restored while the next image is drawn elsewhere
    [5, 3, 2, 2, 2, 2],  // cleared while the next image is drawn elsewhere
    [0, 4, 2, 2, 3, 1],
    [6, 0, 4, 2, 1, 0],  // past the right edge
    [2, 5, 3, 3, 2, 2],  // past the bottom edge
    [0, 0, 1, 1, 3, 1],
  ];
  const b = gif().header().screen({ width: 8, height: 6, colors }).loop(0);
  for (const [left, top, width, height, colour, disposal] of images) {
    b.gce({ delay: 5, disposal }).image({ left, top, width, height, indices: box(width, height, colour) });
  }
  const input = b.trailer().build();
  const output = optimize(input);
  assert.ok(output.length < input.length, `${output.length} < ${input.length}`);
  sameShow(output, input, 'small images');
});

test('optimize() keeps the loop count browsers read: the last looping extension anywhere', () => {
  const plain = encode(50, 36, growingChart(), null, false);
  const loop = (n) => Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0'), 3, 1, n & 255, n >> 8, 0]);
  const anim = (n) => Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('ANIMEXTS1.0'), 3, 1, n & 255, n >> 8, 0]);
  const body = plain.subarray(13 + 6, plain.length - 1);  // after the two-entry global table
  const head = plain.subarray(0, 13 + 6);
  const cases = [
    [Buffer.concat([head, body, Buffer.from([0x3b])]), 0],
    [Buffer.concat([head, loop(4), body, Buffer.from([0x3b])]), 4],
    [Buffer.concat([head, loop(4), body, loop(9), Buffer.from([0x3b])]), 9],
    [Buffer.concat([head, body, anim(0), Buffer.from([0x3b])]), -1],
  ];
  for (const [input, loops] of cases) {
    const output = optimize(input);
    assert.ok(output.length < input.length);
    const decoder = new Decoder(output);
    assert.equal(decoder.loops, loops);
  }
});

test('optimize() fails as Animation does, with the same messages', () => {
  const plain = encode(50, 36, growingChart(), null, false);
  const inputs = [Buffer.from('GIF8'), Buffer.from('not a gif at all'), plain.subarray(0, 400), plain.subarray(0, 900)];
  const limited = new DecodeOptions();
  limited.setMemoryLimit(100);
  for (const [input, options] of [...inputs.map((i) => [i, null]), [plain, limited]]) {
    let expected;
    try {
      for (const frame of new Animation(input, options)) assert.ok(frame);
    } catch (e) { expected = e; }
    assert.ok(expected, 'reading fails');
    assert.throws(() => optimize(input, options), { code: expected.code, message: expected.message });
  }
  // The canvases count against the limit too.
  const tight = new DecodeOptions();
  tight.setMemoryLimit(50 * 36 * 2);
  assert.throws(() => optimize(plain, tight), { code: 'GenericFailure', message: /memory limit/ });
});
