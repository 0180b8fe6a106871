'use strict';

// Smaller animations: the optimising encoder and optimize() against the
// plain encoding, `gifsicle -O3` and ffmpeg's palettegen/paletteuse, in one
// run (the tools are run when installed; their columns are left empty
// otherwise).
//
//   node bench/optimize.js [--quick] [--out FILE]
//   (also the last section of `npm run bench`)
//
// Sizes are exact; times are medians of a few runs of one whole operation
// (for the tools, one process run each, including their start-up) and
// noisy on a shared machine: compare within a row.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const gifsmith = require('..');
const { composeAll } = require('../test/helpers/compose');

const { Encoder, Frame, optimize } = gifsmith;

// ---- Inputs -----------------------------------------------------------------

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s;
  };
}

class Canvas {
  constructor(w, h, rgba = [0, 0, 0, 0]) {
    this.w = w;
    this.h = h;
    this.px = new Uint8Array(w * h * 4);
    const v = new Uint32Array(this.px.buffer);
    v.fill(Buffer.from(rgba).readUInt32LE(0));
  }
  fill(x0, y0, x1, y1, rgba) {
    const v = new Uint32Array(this.px.buffer);
    const word = Buffer.from(rgba).readUInt32LE(0);
    for (let y = Math.max(0, y0); y < Math.min(this.h, y1); y++) {
      v.fill(word, y * this.w + Math.max(0, x0), y * this.w + Math.min(this.w, x1));
    }
    return this;
  }
  clone() {
    const c = new Canvas(this.w, this.h);
    c.px.set(this.px);
    return c;
  }
}

// A text editor: lines of glyph blocks, a line being typed, a blinking
// block cursor, the mouse pointer moving, and a scroll of a few lines.
function screenRecording(w, h, count) {
  const next = rng(11);
  const lineHeight = 18;
  const lines = [];
  for (let l = 0; l < 200; l++) {
    const glyphs = [];
    let x = 40 + (next() % 4) * 16;
    const end = 200 + (next() % (w - 300));
    while (x < end) {
      const g = 4 + (next() % 6);
      glyphs.push([x, g, next() % 3]);
      x += g + 2 + (next() % 6 === 0 ? 8 : 0);
    }
    lines.push(glyphs);
  }
  const colours = [[30, 30, 30, 255], [0, 90, 180, 255], [160, 40, 40, 255]];
  const frames = [];
  let typed = 0;
  let scroll = 0;
  for (let f = 0; f < count; f++) {
    const c = new Canvas(w, h, [250, 250, 250, 255]);
    c.fill(0, 0, w, 28, [60, 63, 70, 255]);
    c.fill(0, 28, 32, h, [235, 235, 235, 255]);
    if (f > count * 0.6 && f < count * 0.8) scroll += 3;
    const first = scroll;
    for (let row = 0; row * lineHeight + 34 < h; row++) {
      const l = first + row;
      const y = 34 + row * lineHeight;
      const glyphs = lines[l % lines.length];
      const limit = l === 20 ? typed : glyphs.length;
      for (let i = 0; i < Math.min(limit, glyphs.length); i++) {
        const [x, g, colour] = glyphs[i];
        c.fill(x, y + 3, x + g, y + 13, colours[colour]);
      }
      c.fill(8, y + 4, 24, y + 12, [150, 150, 150, 255]);
    }
    typed += 1;
    if (f % 10 < 5) {
      const row = 20 - first;
      const glyph = lines[20][Math.min(typed, lines[20].length - 1)];
      if (row >= 0) c.fill(glyph[0] + 8, 34 + row * lineHeight + 2, glyph[0] + 10, 34 + row * lineHeight + 15, [0, 0, 0, 255]);
    }
    const mx = Math.round(w * 0.3 + Math.sin(f / 7) * w * 0.2);
    const my = Math.round(h * 0.5 + Math.cos(f / 9) * h * 0.3);
    for (let k = 0; k < 16; k++) c.fill(mx, my + k, mx + Math.max(1, 11 - (k >> 1)), my + k + 1, [255, 255, 255, 255]);
    for (let k = 0; k < 14; k++) c.fill(mx + 1, my + k + 1, mx + Math.max(2, 10 - (k >> 1)), my + k + 2, [0, 0, 0, 255]);
    frames.push({ canvas: c, delay: 4 });
  }
  return frames;
}

function background(w, h) {
  const next = rng(5);
  const c = new Canvas(w, h);
  for (let y = 0; y < h; y++) c.fill(0, y, w, y + 1, [40 + (y * 80 / h | 0), 90 + (y * 60 / h | 0), 160, 255]);
  for (let k = 0; k < 60; k++) {
    const x = next() % w, y = (h * 0.6 | 0) + (next() % (h * 0.4 | 0)), s = 4 + (next() % 12);
    c.fill(x, y, x + s, y + s, [30 + (next() % 40), 110 + (next() % 60), 40, 255]);
  }
  return c;
}

function sprite(w, h, count) {
  const bg = background(w, h);
  const frames = [];
  for (let f = 0; f < count; f++) {
    const c = bg.clone();
    const x = Math.round((f * 5) % (w + 40)) - 20;
    const y = Math.round(h * 0.45 + Math.sin(f / 5) * 20);
    c.fill(x, y, x + 24, y + 24, [230, 60, 40, 255]);
    c.fill(x + 4, y + 4, x + 10, y + 10, [255, 255, 255, 255]);
    c.fill(x + 14, y + 4, x + 20, y + 10, [255, 255, 255, 255]);
    c.fill(x + 6, y + 16, x + 18, y + 20, [60, 20, 20, 255]);
    frames.push({ canvas: c, delay: 5 });
  }
  return frames;
}

function chart(w, h, count) {
  const c = new Canvas(w, h, [255, 255, 255, 255]);
  for (let y = 20; y < h - 20; y += 20) c.fill(30, y, w - 10, y + 1, [220, 220, 220, 255]);
  c.fill(30, 10, 31, h - 20, [0, 0, 0, 255]);
  c.fill(30, h - 20, w - 10, h - 19, [0, 0, 0, 255]);
  const frames = [];
  const bar = Math.max(3, Math.floor((w - 50) / count) - 2);
  for (let f = 0; f < count; f++) {
    const value = Math.round((h - 40) * (0.2 + 0.7 * Math.abs(Math.sin(f / 6))));
    const x = 34 + f * (bar + 2);
    c.fill(x, h - 20 - value, x + bar, h - 20, [40 + (f * 3) % 120, 100, 200, 255]);
    // The axis label of the newest bar.
    c.fill(x, h - 15, x + Math.max(2, bar - 1), h - 10, [90, 90, 90, 255]);
    frames.push({ canvas: c.clone(), delay: f % 10 === 9 ? 100 : 6 });
  }
  return frames;
}

function sticker(w, h, count) {
  const frames = [];
  for (let f = 0; f < count; f++) {
    const c = new Canvas(w, h);
    const r = Math.round(w * (0.45 - 0.3 * Math.abs(Math.sin(f / 8))));
    const cx = w / 2, cy = h / 2;
    for (let y = 0; y < h; y++) {
      const dy = y - cy;
      if (Math.abs(dy) > r) continue;
      const dx = Math.round(Math.sqrt(r * r - dy * dy));
      c.fill(cx - dx, y, cx + dx, y + 1, [240, 180, 30, 255]);
    }
    c.fill(cx - r / 3, cy - r / 3, cx - r / 6, cy - r / 6, [40, 40, 40, 255]);
    c.fill(cx + r / 6, cy - r / 3, cx + r / 3, cy - r / 6, [40, 40, 40, 255]);
    c.fill(cx - r / 3, cy + r / 4, cx + r / 3, cy + r / 3, [160, 40, 40, 255]);
    frames.push({ canvas: c, delay: 6 });
  }
  return frames;
}

// A camera pan over a textured scene with sensor noise: far more than 256
// colours, everything moves a little.
function videoPan(w, h, count) {
  const next = rng(9);
  const sw = w + 4 * count;
  const scene = new Uint8Array(sw * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < sw; x++) {
      const i = 3 * (y * sw + x);
      scene[i] = 90 + 60 * Math.sin(x / 37) + 30 * Math.sin(y / 11);
      scene[i + 1] = 110 + 50 * Math.sin((x + y) / 53);
      scene[i + 2] = 120 + 70 * Math.cos(y / 29) * Math.sin(x / 71);
    }
  }
  const frames = [];
  for (let f = 0; f < count; f++) {
    const c = new Canvas(w, h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const s = 3 * (y * sw + x + 4 * f);
        const o = 4 * (y * w + x);
        for (let k = 0; k < 3; k++) c.px[o + k] = Math.max(0, Math.min(255, scene[s + k] + (next() % 9) - 4));
        c.px[o + 3] = 255;
      }
    }
    frames.push({ canvas: c, delay: 4 });
  }
  return frames;
}

const SIZES = {
  full: { screen: [1280, 720, 60], sprite: [320, 240, 100], chart: [480, 320, 60], sticker: [240, 240, 40], video: [480, 270, 30] },
  quick: { screen: [640, 360, 20], sprite: [160, 120, 30], chart: [240, 160, 20], sticker: [120, 120, 12], video: [240, 135, 10] },
};

// ---- Encoders and tools --------------------------------------------------------

function ourEncode(frames, optimise) {
  const { w, h } = frames[0].canvas;
  const e = new Encoder(w, h);
  e.setRepeat(-1);
  if (optimise) e.setOptimize(true);
  for (const { canvas, delay } of frames) {
    const f = Frame.fromRgba(w, h, canvas.px);
    f.delay = delay;
    e.addFrame(f);
  }
  return e.getBuffer();
}

function have(command, args) {
  try {
    return spawnSync(command, args, { stdio: 'ignore' }).status === 0;
  } catch {
    return false;
  }
}
const TOOLS = {
  gifsicle: have('gifsicle', ['--version']),
  ffmpeg: have('ffmpeg', ['-version']),
  convert: have('convert', ['-version']),
  pillow: ['/usr/bin/python3', 'python3'].find((p) => have(p, ['-c', 'import PIL'])),
};

const gifsicle = (gif) => execFileSync('gifsicle', ['-O3'], { input: gif, maxBuffer: 1 << 30 });

function rawFrames(frames) {
  return Buffer.concat(frames.map((f) => Buffer.from(f.canvas.px.buffer, f.canvas.px.byteOffset, f.canvas.px.length)));
}

function ffmpegGif(frames) {
  const { w, h } = frames[0].canvas;
  const rate = 100 / frames[0].delay;
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${w}x${h}`, '-r', String(rate),
    '-i', '-', '-filter_complex', '[0:v]split[a][b];[a]palettegen[p];[b][p]paletteuse', '-f', 'gif', '-'],
  { input: rawFrames(frames), maxBuffer: 1 << 30 });
}

function withRawFile(frames, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-bench-'));
  try {
    const file = path.join(dir, 'frames.rgba');
    fs.writeFileSync(file, rawFrames(frames));
    return fn(file, dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function imagemagickGif(frames) {
  const { w, h } = frames[0].canvas;
  return withRawFile(frames, (file, dir) => {
    const out = path.join(dir, 'out.gif');
    execFileSync('convert', ['-size', `${w}x${h}`, '-depth', '8', '-delay', String(frames[0].delay), '-loop', '0',
      `rgba:${file}`, out]);
    return fs.readFileSync(out);
  });
}

function pillowGif(frames) {
  const { w, h } = frames[0].canvas;
  return withRawFile(frames, (file, dir) => {
    const out = path.join(dir, 'out.gif');
    const script = `
import sys
from PIL import Image
w, h, n, d = ${w}, ${h}, ${frames.length}, ${frames[0].delay * 10}
data = open(sys.argv[1], 'rb').read()
ims = [Image.frombytes('RGBA', (w, h), data[i * w * h * 4:(i + 1) * w * h * 4]).convert('RGB') for i in range(n)]
ims[0].save(sys.argv[2], save_all=True, append_images=ims[1:], duration=d, loop=0)
`;
    execFileSync(TOOLS.pillow, ['-c', script, file, out]);
    return fs.readFileSync(out);
  });
}

// ---- Measuring -------------------------------------------------------------------

// At least `runs` runs, and more (up to 11) while they take under a second
// in all, so that the median of a short operation is not that of three
// runs on a shared machine.
function time(fn, runs) {
  const times = [];
  let out;
  let spent = 0;
  for (let i = 0; i < runs || (runs > 1 && i < 11 && spent < 1000); i++) {
    const t0 = performance.now();
    out = fn();
    const t = performance.now() - t0;
    times.push(t);
    spent += t;
  }
  times.sort((a, b) => a - b);
  return { out, ms: times[times.length >> 1] };
}

function psnr(gif, frames) {
  const shown = composeAll(gif).frames;
  let sum = 0, count = 0;
  frames.forEach((f, k) => {
    const s = shown[Math.min(k, shown.length - 1)].canvas;
    const src = f.canvas.px;
    for (let i = 0; i < src.length; i++) {
      if ((i & 3) === 3) continue;
      sum += (s[i] - src[i]) ** 2;
      count++;
    }
  });
  return 10 * Math.log10((255 * 255) / (sum / count));
}

const kb = (n) => (n === null || n === undefined ? '' : n >= 1e6 ? `${(n / 1e6).toFixed(2)} MB` : `${(n / 1e3).toFixed(1)} KB`);
const ms = (t) => (t === null || t === undefined ? '' : t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(t < 10 ? 1 : 0)} ms`);
const pct = (a, b) => `${(((a - b) / b) * 100).toFixed(1)} %`;

function table(header, rows) {
  return [`| ${header.join(' | ')} |`, `| ${header.map(() => '---').join(' | ')} |`, ...rows.map((r) => `| ${r.join(' | ')} |`)];
}

function run({ quick = false, say = console.log } = {}) {
  const size = SIZES[quick ? 'quick' : 'full'];
  const runs = quick ? 1 : 3;
  const exact = [
    ['screen recording: typing, a cursor, a scroll', screenRecording(...size.screen), size.screen],
    ['sprite on a background', sprite(...size.sprite), size.sprite],
    ['growing chart, with pauses', chart(...size.chart), size.chart],
    ['sticker with transparency', sticker(...size.sticker), size.sticker],
  ];
  const video = ['video-like pan with noise (quantised)', videoPan(...size.video), size.video];
  const missing = Object.entries(TOOLS).filter(([, v]) => !v).map(([k]) => k);
  say();
  say('### Smaller animations');
  say();
  say(`Exact sequences (at most 256 colours a frame) and a quantised one, ${quick ? 'quick' : 'full'} sizes; sizes exact, times the median`);
  say(`of ${runs} to 11 run(s) (more for the shorter ones), the tools' including their process start.${missing.length ? ` Not installed, left out: ${missing.join(', ')}.` : ''}`);
  say();
  const rows = [];
  const targets = [];
  for (const [label, frames, [w, h, n]] of [...exact, video]) {
    const plain = time(() => ourEncode(frames, false), runs);
    const ours = time(() => ourEncode(frames, true), runs);
    const g = TOOLS.gifsicle ? time(() => gifsicle(plain.out), runs) : null;
    const gOurs = TOOLS.gifsicle ? gifsicle(ours.out) : null;
    const ff = TOOLS.ffmpeg ? time(() => ffmpegGif(frames), runs) : null;
    const quantised = frames === video[1];
    const quality = quantised
      ? ` (PSNR: plain ${psnr(plain.out, frames).toFixed(2)}, ours ${psnr(ours.out, frames).toFixed(2)}${ff ? `, ffmpeg ${psnr(ff.out, frames).toFixed(2)}` : ''} dB)`
      : '';
    rows.push([`${label}, ${w}×${h}, ${n} frames${quality}`, kb(plain.out.length), kb(ours.out.length), g ? kb(g.out.length) : '',
      gOurs ? `${kb(gOurs.length)} (${pct(gOurs.length, ours.out.length)})` : '', ff ? kb(ff.out.length) : '',
      ms(plain.ms), ms(ours.ms), g ? ms(g.ms) : '', ff ? ms(ff.ms) : '']);
    targets.push({ label, quantised, plain, ours, g, gOurs, ff, frames });
  }
  for (const l of table(['workload', 'plain', 'ours optimised', 'gifsicle -O3 of plain', 'gifsicle -O3 of ours',
    'ffmpeg palettegen/paletteuse', 'plain encode', 'optimised encode', 'gifsicle -O3', 'ffmpeg'], rows)) say(l);

  // optimize() on files other tools wrote from the same frames.
  say();
  const makers = [
    ['ImageMagick', TOOLS.convert && imagemagickGif],
    ['Pillow', TOOLS.pillow && pillowGif],
    ['ffmpeg', TOOLS.ffmpeg && ffmpegGif],
  ].filter(([, f]) => f);
  const orows = [];
  for (const [tool, make] of makers) {
    for (const [label, frames] of [exact[0], exact[1], exact[2]]) {
      let input;
      try {
        input = make(frames);
      } catch (e) {
        say(`${tool} could not write "${label}" (${e.message.split('\n')[0]}): left out.`);
        continue;
      }
      const ours = time(() => optimize(input), runs);
      const g = TOOLS.gifsicle ? time(() => gifsicle(input), runs) : null;
      const gOurs = TOOLS.gifsicle ? gifsicle(ours.out) : null;
      orows.push([`${tool}: ${label}`, kb(input.length), kb(ours.out.length), g ? kb(g.out.length) : '',
        gOurs ? `${kb(gOurs.length)} (${pct(gOurs.length, ours.out.length)})` : '', ms(ours.ms), g ? ms(g.ms) : '']);
      targets.push({ label: `optimize(${tool}: ${label})`, optimizeRow: true, ours, g, gOurs });
    }
  }
  if (orows.length) {
    for (const l of table(['optimize() of', 'input', 'optimize()', 'gifsicle -O3 of input', 'gifsicle -O3 of ours',
      'optimize() time', 'gifsicle -O3 time'], orows)) say(l);
  }

  // The targets, side by side.
  say();
  const trows = [];
  for (const t of targets) {
    if (t.quantised) {
      if (t.ff) {
        const ok = t.ours.out.length < t.ff.out.length && psnr(t.ours.out, t.frames) >= psnr(t.ff.out, t.frames);
        trows.push([`${t.label}: smaller than ffmpeg at equal or better PSNR`, `${kb(t.ours.out.length)} vs ${kb(t.ff.out.length)}`, ok ? 'met' : 'not met']);
      }
      trows.push([`${t.label}: optimised encode no slower than plain`, `${ms(t.ours.ms)} vs ${ms(t.plain.ms)}`,
        t.ours.ms <= t.plain.ms ? 'met' : 'not met']);
      continue;
    }
    if (t.g) {
      trows.push([`${t.label}: no larger than gifsicle -O3`, `${kb(t.ours.out.length)} vs ${kb(t.g.out.length)}`,
        t.ours.out.length <= t.g.out.length ? 'met' : 'not met']);
      trows.push([`${t.label}: gifsicle -O3 of ours shrinks it by less than 1 %`, pct(t.gOurs.length, t.ours.out.length),
        t.gOurs.length > t.ours.out.length * 0.99 ? 'met' : 'not met']);
      const speed = t.g.ms / t.ours.ms;
      trows.push([`${t.label}: at least 5 × faster than gifsicle -O3`, `${speed.toFixed(1)} ×`, speed >= 5 ? 'met' : 'not met']);
    }
    if (!t.optimizeRow) {
      trows.push([`${t.label}: optimised encode no slower than plain`, `${ms(t.ours.ms)} vs ${ms(t.plain.ms)}`,
        t.ours.ms <= t.plain.ms ? 'met' : 'not met']);
    }
  }
  for (const l of table(['target', 'measured', 'status'], trows)) say(l);
  return { rows, orows, trows };
}

module.exports = { run, screenRecording, sprite, chart, sticker, videoPan, ourEncode, ffmpegGif, imagemagickGif, pillowGif };

if (require.main === module) {
  const args = process.argv.slice(2);
  const lines = [];
  const say = (s = '') => { lines.push(s); console.log(s); };
  run({ quick: args.includes('--quick'), say });
  const out = args.indexOf('--out');
  if (out >= 0) fs.writeFileSync(args[out + 1], lines.join('\n') + '\n');
}
