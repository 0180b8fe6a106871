'use strict';

// Frame sequences for the optimising encoder: canvases a viewer should
// show, one after another, made into frames. Each builder makes fresh
// frames.

const { Frame } = require('../..');
const { prng } = require('./gif');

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

module.exports = {
  canvas, fill, copy, rgbaFrame, screenWithCursor, spriteOnBackground, growingChart, identicalRuns,
  shrinkingSticker, GLOBAL, indexedWithGlobalPalette, ownDisposals, noisyPan, EXACT,
};
