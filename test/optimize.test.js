'use strict';

// The optimising encoder and optimize(): what a viewer shows must be the
// plain encoding's canvases, moment for moment, for the same time.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Encoder, Decoder, DecodeOptions, Animation, DisposalMethod, optimize } = require('..');
const { composeAll, timeline } = require('./helpers/compose');
const { gif } = require('./helpers/gif');

const FIXTURES = path.join(__dirname, 'fixtures', 'optimize');

// ---- Frames (made in helpers/sequences.js) ---------------------------------

const { canvas, rgbaFrame, spriteOnBackground, growingChart, shrinkingSticker, noisyPan, EXACT } = require('./helpers/sequences');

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

test('quantised frames that change nearly everywhere show the plain colours, the few still pixels left transparent', () => {
  // Fresh noise every frame but at five pixels that stand still.
  const w = 48, h = 32, still = [5, 99, 700, 1201, 1535];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 8;
  const make = () => {
    seed = 7;
    return [0, 1, 2, 3].map(() => {
      const c = canvas(w, h);
      for (let p = 0; p < w * h; p++) {
        const v = still.includes(p) ? p * 40503 : next();
        c.px.set([v & 255, (v >> 8) & 255, (v >> 16) & 255, 255], 4 * p);
      }
      return rgbaFrame(c, 4);
    });
  };
  const optimisedGif = encode(w, h, make(), null, true);
  const optimised = composeAll(optimisedGif).frames;
  const plain = composeAll(encode(w, h, make(), null, false)).frames;
  const decoder = new Decoder(optimisedGif);
  for (let k = 0; k < 4; k++) {
    // The changed pixels take the plain encoding's colours, but for those
    // of the one colour given up for transparency.
    const moved = new Set();
    for (let p = 0; p < w * h; p++) {
      const shown = optimised[k].canvas.subarray(4 * p, 4 * p + 4), own = plain[k].canvas.subarray(4 * p, 4 * p + 4);
      if (k > 0 && still.includes(p)) assert.ok(shown.equals(optimised[k - 1].canvas.subarray(4 * p, 4 * p + 4)));
      else if (!shown.equals(own)) moved.add(own.toString('hex'));
    }
    assert.ok(moved.size <= (k === 0 ? 0 : 1), `frame ${k}: ${moved.size} colours moved`);
    // Each image covers the canvas; after the first, exactly the still
    // pixels are transparent.
    const image = decoder.readNextFrame();
    const clear = [];
    for (let p = 0; p < image.buffer.length; p++) if (image.buffer[p] === image.transparent) clear.push(p);
    assert.deepEqual(clear, k === 0 ? [] : still, `frame ${k}`);
  }
});

test('a quantised frame that changes every pixel shows the plain encoding\'s colours, every one of them', () => {
  // Noise that uses every entry of its palette: no entry is needed for
  // transparency, so none is given up.
  const w = 96, h = 64, c = canvas(w, h);
  let seed = 9;
  for (let p = 0; p < w * h; p++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    c.px.set([seed >>> 24, (seed >>> 16) & 255, (seed >>> 8) & 255, 255], 4 * p);
  }
  const shown = (optimise) => composeAll(encode(w, h, [rgbaFrame(c)], null, optimise)).frames[0].canvas;
  assert.ok(shown(true).equals(shown(false)));
});

test('a frame of 256 colours over a disposed canvas, a few pixels turning transparent, gives up one colour', () => {
  // Every pixel changes: the most are painted in one of 256 colours, a few
  // turn transparent, which takes an entry of the table too.
  const w = 32, h = 16, holes = [3, 200, 511];
  const make = (colours, blue, clear, dispose) => {
    const c = canvas(w, h);
    for (let p = 0; p < w * h; p++) c.px.set([p % colours, (7 * p) % colours, blue, clear.includes(p) ? 0 : 255], 4 * p);
    return rgbaFrame(c, 4, { dispose });
  };
  for (const [before, dispose] of [[256, DisposalMethod.Background], [300, DisposalMethod.Background], [4, DisposalMethod.Previous]]) {
    const frames = () => [make(before, 1, [], dispose), make(256, 2, holes, DisposalMethod.Keep)];
    const shown = composeAll(encode(w, h, frames(), null, true)).frames[1].canvas;
    const plain = composeAll(encode(w, h, frames(), null, false)).frames[1].canvas;
    const source = frames()[1].buffer;
    let off = 0, offPlain = 0;
    for (let p = 0; p < w * h; p++) {
      assert.equal(shown[4 * p + 3], holes.includes(p) ? 0 : 255, `${before}: pixel ${p}`);
      if (holes.includes(p)) continue;
      for (let i = 0; i < 3; i++) off += (shown[4 * p + i] - source[4 * p + i]) ** 2, offPlain += (plain[4 * p + i] - source[4 * p + i]) ** 2;
    }
    assert.ok(off <= offPlain, `${before}: ${off} > ${offPlain}`);
  }
});

test('pixels that stay inside a canvas that must be cleared, in colours the change lacks, still encode', () => {
  // Pixels turn transparent, so the frame before is cleared and every pixel
  // that stays must be painted again: the change's colours and theirs do
  // not fit one table.
  const w = 64, h = 48;
  const noise = (salt, colours, p) => {
    const v = Math.imul(p + salt, 2654435761) >>> 8;
    return colours ? [p % colours, (7 * p) % colours, 9, 255] : [v & 255, (v >> 8) & 255, (v >> 16) & 255, 255];
  };
  const cases = [
    // Noise restored away but where a partial frame covers it, a few of
    // its pixels as they were.
    ['partial frame', DisposalMethod.Previous, { left: 1, top: 9 }, (p, x, y) => (p % 97 === 0 ? noise(1, 0, (y + 9) * w + x + 1) : noise(5, 0, p))],
    // 256 colours, the same again but for a few pixels turning transparent.
    ['256 colours', DisposalMethod.Background, {}, (p) => (p % 301 === 0 ? [0, 0, 0, 0] : noise(1, 256, p))],
  ];
  for (const [name, dispose, place, second] of cases) {
    const frames = () => {
      const a = canvas(w, h), b = canvas(w, h);
      for (let p = 0; p < w * h; p++) a.px.set(noise(1, name === '256 colours' ? 256 : 0, p), 4 * p), b.px.set(second(p, p % w, (p / w) | 0), 4 * p);
      return [rgbaFrame(a, 4, { dispose }), rgbaFrame(b, 4, place)];
    };
    const shown = composeAll(encode(w, h, frames(), null, true)).frames[1].canvas;
    const plain = composeAll(encode(w, h, frames(), null, false)).frames[1].canvas;
    let off = 0, offPlain = 0;
    for (let p = 0; p < w * h; p++) {
      assert.equal(shown[4 * p + 3], plain[4 * p + 3], `${name}: pixel ${p}`);
    }
    // No further from the canvas drawn than the plain encoding (0.2 dB).
    const b = frames()[1], left = place.left ?? 0, top = place.top ?? 0;
    for (let y = top; y < h; y++) {
      for (let x = left; x < w; x++) {
        const q = 4 * ((y - top) * w + x - left), p = 4 * (y * w + x);
        if (b.buffer[q + 3] === 0) continue;
        for (let i = 0; i < 3; i++) off += (shown[p + i] - b.buffer[q + i]) ** 2, offPlain += (plain[p + i] - b.buffer[q + i]) ** 2;
      }
    }
    assert.ok(off <= 10 ** 0.02 * offPlain, `${name}: ${off} against ${offPlain}`);
  }
});

test('a repeating pattern painted over noise, a few pixels left as they were, codes shorter than the plain frame', () => {
  // The code table fills early; keeping it then codes the pattern far
  // shorter than clearing it.
  const w = 400, h = 300;
  const colour = (i) => [i, (37 * i) & 255, (91 * i) & 255, 255];
  const noise = canvas(w, h), pattern = canvas(w, h);
  for (const [period, still] of [[256, 1000], [1000, 400]]) {
    for (let p = 0; p < w * h; p++) {
      const n = (Math.imul(p + 1, 2654435761) >>> 24) % 255;
      noise.px.set(colour(n), 4 * p);
      pattern.px.set(p % still === 0 ? colour(n) : colour((Math.imul(p % period, 40503) >>> 8) % 255), 4 * p);
    }
    const second = (optimise) => {
      const e = new Encoder(w, h);
      if (optimise) e.setOptimize(true);
      e.addFrame(rgbaFrame(noise));
      const first = e.getBuffer().length;
      e.addFrame(rgbaFrame(pattern));
      return e.getBuffer().length - first;
    };
    const optimised = second(true), plain = second(false);
    assert.ok(optimised < 0.8 * plain, `period ${period}: ${optimised} against ${plain}`);
  }
});

test('a frame of 256 colours that changes nearly everywhere shows the few pixels left as they were', () => {
  // No entry of the table is free for transparency: those pixels must keep
  // their own colour.
  const w = 64, h = 64;
  const colour = (i) => [i, (37 * i) & 255, (91 * i) & 255, 255];
  const first = canvas(w, h), second = canvas(w, h);
  for (const still of [1000, 200]) {
    for (let p = 0; p < w * h; p++) {
      first.px.set(colour(p & 255), 4 * p);
      const moved = (p + 1 + (Math.imul(p + 7, 2654435761) >>> 24) % 255) & 255;
      second.px.set(colour(p % still === 0 ? p & 255 : moved), 4 * p);
    }
    const plain = encode(w, h, [rgbaFrame(first), rgbaFrame(second)]);
    sameShow(optimize(plain), plain, `optimize(), one pixel in ${still} left`);
    sameShow(encode(w, h, [rgbaFrame(first), rgbaFrame(second)], undefined, true), plain, `encoder, one pixel in ${still} left`);
  }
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
  // Disposal 4 is read as 3.
  for (const restore of [3, 4]) {
    const b = gif().header().screen({ width: 8, height: 6, colors }).loop(0);
    for (const [left, top, width, height, colour, disposal] of images) {
      b.gce({ delay: 5, disposal: disposal === 3 ? restore : disposal })
        .image({ left, top, width, height, indices: box(width, height, colour) });
    }
    const input = b.trailer().build();
    const output = optimize(input);
    assert.ok(output.length < input.length, `${output.length} < ${input.length}`);
    sameShow(output, input, `small images, disposal ${restore}`);
  }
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
