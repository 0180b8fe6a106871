'use strict';

// Hostile input: streams that are cut short, corrupted, oversized or
// simply strange. Every call must end in a result or in one of the
// decoder's own messages behind the prefix of the operation, after bounded
// work, without allocating more than the memory limit allows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Decoder, DecodeOptions, ColorOutput, Encoder, Frame } = require('..');
const { gif, lzwEncode, packCodes, prng, u16 } = require('./helpers/gif');

const OPEN = 'Failed to create a GIF decoder: ';
const NEXT = 'Failed to get next frame info: ';
const PALETTE = 'Failed to get the palette: ';

const MESSAGES = new Set([
  'malformed GIF header', 'unexpected end of file', 'unknown block type encountered',
  'control extension has wrong length', 'memory limit reached', 'frame descriptor is out-of-bounds',
  'invalid minimal code size', 'no color table available for current frame', 'invalid code in LZW stream',
  'no end code in lzw stream', 'image is too large', 'image truncated', 'odd-sized buffer', 'out of memory',
]);
// What opening can report.
const OPENING = new Set([
  'malformed GIF header', 'unexpected end of file', 'unknown block type encountered',
  'control extension has wrong length', 'memory limit reached', 'out of memory',
]);
// Faults in the block structure: the stream stays at the fault.
const REPEATING = new Set([
  'unexpected end of file', 'unknown block type encountered', 'control extension has wrong length',
  'memory limit reached', 'frame descriptor is out-of-bounds', 'invalid minimal code size',
  'no end code in lzw stream',
]);

const PAL4 = [0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255];
const PAL8 = Array.from({ length: 24 }, (_, i) => (i * 37) & 0xff);

// Every combination of the four switches and both colour outputs.
const ALL_SETTINGS = Array.from({ length: 32 }, (_, bits) => ({
  consistency: !!(bits & 1), skip: !!(bits & 2), endCode: !!(bits & 4), unknown: !!(bits & 8), rgba: !!(bits & 16),
}));

let inputsTried = 0;
const baselinePeak = process.resourceUsage().maxRSS * 1024;

function options({ rgba, limit, consistency, endCode, unknown, skip } = {}) {
  const o = new DecodeOptions();
  if (rgba) o.setColorOutput(ColorOutput.Rgba);
  if (limit) o.setMemoryLimit(limit);
  if (consistency) o.checkFrameConsistency(true);
  if (endCode) o.checkLzwEndCode(true);
  if (unknown) o.allowUnknownBlocks(true);
  if (skip) o.skipFrameDecoding(true);
  return o;
}

// Runs `fn`; a failure must be an Error with code GenericFailure whose
// message is `prefix` and one of the decoder's messages.
function attempt(fn, prefix) {
  try {
    return { value: fn() };
  } catch (e) {
    assert.ok(e instanceof Error, `threw ${e}`);
    assert.equal(e.code, 'GenericFailure', e.message);
    assert.ok(e.message.startsWith(prefix), e.message);
    const message = e.message.slice(prefix.length);
    assert.ok(MESSAGES.has(message), `undocumented message: ${e.message}`);
    return { error: message };
  }
}

// Opens `bytes` and reads until the trailer or a fault that stays, calling
// nextFrameInfo instead of readNextFrame on every `infoEvery`-th call.
// Returns the steps: a summary of each frame, or a message, and 'end'.
function decodeAll(bytes, settings = {}, { infoEvery = 0 } = {}) {
  inputsTried++;
  const limit = settings.limit ?? 50000000;
  const bpp = settings.rgba ? 4 : 1;
  const opened = attempt(() => new Decoder(bytes, options(settings)), OPEN);
  if (opened.error) {
    assert.ok(OPENING.has(opened.error), opened.error);
    return [opened.error];
  }
  const d = opened.value;
  const steps = [];
  // A call that does not stay at a fault moves past an image descriptor,
  // ten bytes at least: the input bounds the number of calls.
  const calls = bytes.length / 10 + 2;
  for (let call = 0; call <= calls; call++) {
    const info = infoEvery > 0 && call % infoEvery === 0;
    const r = attempt(() => (info ? d.nextFrameInfo() : d.readNextFrame()), NEXT);
    // The getters answer whatever happened.
    for (const getter of ['width', 'height', 'bgColor', 'globalPalette', 'loops', 'bufferSize', 'lineLength']) {
      assert.doesNotThrow(() => d[getter], getter);
    }
    const palette = attempt(() => d.palette, PALETTE);
    if (palette.error) assert.equal(palette.error, 'no color table available for current frame');
    if (r.error) {
      steps.push(r.error);
      if (REPEATING.has(r.error)) {
        const again = attempt(() => (info ? d.readNextFrame() : d.nextFrameInfo()), NEXT);
        assert.equal(again.error, r.error, 'a fault in the block structure stays');
        return steps;
      }
      continue;
    }
    const f = r.value;
    if (f === null) {
      assert.equal(d.readNextFrame(), null);
      steps.push('end');
      return steps;
    }
    assert.ok(f instanceof Frame);
    const length = f.buffer.length;
    if (info) assert.equal(length, 0);
    else if (settings.skip) assert.ok(length >= 1 && length <= limit);
    else assert.equal(length, f.width * f.height * bpp);
    assert.ok(length <= limit);
    steps.push(`${f.left},${f.top} ${f.width}x${f.height} d${f.delay}/${f.dispose} t${f.transparent} ${f.buffer.toString('hex')}`);
  }
  assert.fail(`more calls than the input can account for: ${steps.slice(-3)}`);
}

// An animation that uses most of the syntax: loop and comment extensions,
// control extensions, a local colour table, interlacing, another
// application extension and plain text.
function animation() {
  return gif().header().screen({ width: 8, height: 6, colors: PAL4, background: 1 })
    .loop(0).comment(10)
    .gce({ delay: 5, transparent: 1, disposal: 2 })
    .image({ width: 8, height: 6, indices: Array.from({ length: 48 }, (_, i) => (i * 5) % 4) })
    .gce({ delay: 7, userInput: true })
    .image({ left: 2, top: 1, width: 4, height: 3, colors: PAL8, interlaced: true, indices: [7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4] })
    .app('XMP DataXMP', [1, 2, 3, 4, 5]).extension(0x01, Buffer.alloc(13, 0x20))
    .image({ width: 8, height: 6, minCodeSize: 3, indices: Array.from({ length: 48 }, (_, i) => (i >> 3) & 3) })
    .trailer().build();
}

test('an animation cut at every byte gives its first frames, then unexpected end of file', () => {
  const full = animation();
  for (const settings of [{}, { rgba: true }, { skip: true }, { endCode: true, consistency: true }]) {
    // Passing over undecoded data never meets an end code, so the end-code
    // check is only read frame by frame.
    for (const infoEvery of settings.endCode ? [0] : [0, 2]) {
      const whole = decodeAll(full, settings, { infoEvery });
      assert.equal(whole.at(-1), 'end');
      const frames = whole.slice(0, -1);
      for (let cut = 0; cut < full.length; cut++) {
        const steps = decodeAll(full.subarray(0, cut), settings, { infoEvery });
        const at = JSON.stringify({ cut, settings, infoEvery });
        assert.equal(steps.at(-1), 'unexpected end of file', at);
        assert.deepEqual(steps.slice(0, -1), frames.slice(0, steps.length - 1), at);
      }
    }
  }
});

test('every single bit flip, spread over every combination of settings, ends in a result or a documented message', () => {
  const full = animation();
  const changed = Buffer.from(full);
  for (let bit = 0; bit < full.length * 8; bit++) {
    changed[bit >> 3] ^= 1 << (bit & 7);
    const settings = ALL_SETTINGS[bit % ALL_SETTINGS.length];
    decodeAll(changed, { ...settings, limit: 4096 }, { infoEvery: bit % 3 });
    changed[bit >> 3] = full[bit >> 3];
  }
});

test('random bytes after a valid screen, and random bytes alone', () => {
  const next = prng(20240611);
  const head = gif().header().screen({ width: 16, height: 16, colors: PAL8 }).build();
  for (let n = 0; n < 600; n++) {
    const body = Buffer.alloc(next() % 400);
    for (let i = 0; i < body.length; i++) {
      // Mostly block introducers and small numbers, so that blocks parse.
      const r = next();
      body[i] = r % 5 === 0 ? [0x21, 0x2c, 0xf9, 0xfe, 0xff, 0x3b, 0x01][r % 7] : r % 256 < 200 ? r % 16 : r & 0xff;
    }
    const settings = { ...ALL_SETTINGS[n % 32], limit: 1 + (next() % 2048) };
    decodeAll(Buffer.concat([head, body]), settings, { infoEvery: n % 4 });
    decodeAll(body, settings);
  }
});

test('giant declared screens and frames are refused or read without the memory they declare', () => {
  const screen = gif().header().screen({ width: 65535, height: 65535, colors: PAL4 }).image().trailer().build();
  const d = new Decoder(screen);
  assert.deepEqual([d.width, d.height], [65535, 65535]);
  assert.equal(d.readNextFrame().buffer.length, 1);

  // 65535 x 65535 frames: over the default limit whatever their data; with
  // a limit above their size, data far too short to fill them is found
  // truncated without the 4 or 17 GB buffer ever being made.
  const giant = (data) => gif().header().screen({ colors: PAL4 })
    .image({ width: 65535, height: 65535, minCodeSize: 2, data })
    .image({ width: 1, height: 1, indices: [3] }).trailer().build();
  const short = packCodes([[4, 3], [0, 3], [6, 3], [7, 3], [8, 4]]);
  // All ones: code 7 first, which is not defined.
  const long = giant(Buffer.alloc(50000, 0xff));
  for (const rgba of [false, true]) {
    for (const bytes of [giant(short), long]) {
      assert.deepEqual(decodeAll(bytes, { rgba }), ['image is too large', `0,0 1x1 d0/1 tnull ${rgba ? '0000ffff' : '03'}`, 'end']);
      const steps = decodeAll(bytes, { rgba, limit: 2 ** 40 });
      assert.equal(steps[0], bytes === long ? 'invalid code in LZW stream' : 'image truncated');
      assert.equal(steps.length, 3);
    }
    const info = new Decoder(giant(short), options({ rgba })).nextFrameInfo();
    assert.deepEqual([info.width, info.height, info.buffer.length], [65535, 65535, 0]);
  }
  const wide = gif().header().screen({ colors: PAL4 }).image({ width: 65535, height: 1, indices: new Array(65535).fill(2) }).trailer().build();
  assert.equal(decodeAll(wide, { rgba: true }).length, 2);
  assert.deepEqual(decodeAll(wide, { rgba: true, limit: 65535 * 4 - 1 }), ['image is too large', 'end']);
});

test('frames outside the screen are read as they are, or refused by the consistency check', () => {
  const rectangles = [
    [65535, 65535, 1, 1], [0, 0, 65535, 1], [65534, 0, 2, 1], [0, 65535, 1, 1], [3, 3, 0, 0], [9, 0, 1, 1],
  ];
  for (const [left, top, width, height] of rectangles) {
    const bytes = gif().header().screen({ width: 10, height: 10, colors: PAL4 })
      .image({ left, top, width, height, indices: new Array(width * height).fill(1) })
      .image({ width: 1, height: 1, indices: [2] }).trailer().build();
    const inside = left + width <= 10 && top + height <= 10;
    const strict = decodeAll(bytes, { consistency: true });
    if (inside) assert.notEqual(strict[0], 'frame descriptor is out-of-bounds');
    else assert.deepEqual(strict, ['frame descriptor is out-of-bounds']);
    const lenient = decodeAll(bytes, { rgba: true });
    assert.equal(lenient.at(-1), 'end');
    if (width * height > 0) assert.ok(lenient[0].startsWith(`${left},${top} ${width}x${height}`), lenient[0]);
  }
});

test('invalid and missing LZW codes', () => {
  const cases = [
    // [name, code pairs at minimum code size 2, the 2x2 frame's outcome]
    ['undefined code first', [[4, 3], [7, 3]], 'invalid code in LZW stream'],
    ['code just past the table', [[4, 3], [1, 3], [7, 3]], 'invalid code in LZW stream'],
    ['no clear code', [[1, 3], [1, 3], [6, 3], [5, 4]], '01010101'],
    ['no end code', [[4, 3], [1, 3], [1, 3], [6, 3]], '01010101'],
    ['end code only', [[5, 3]], 'image truncated'],
    ['clear codes only', [[4, 3], [4, 3], [4, 3], [4, 3]], 'image truncated'],
    ['no data at all', [], 'image truncated'],
    ['end code before the last pixel', [[4, 3], [1, 3], [1, 3], [5, 3], [1, 3]], 'image truncated'],
  ];
  for (const [name, pairs, outcome] of cases) {
    const bytes = gif().header().screen({ width: 2, height: 2, colors: PAL4 })
      .image({ width: 2, height: 2, minCodeSize: 2, data: packCodes(pairs) })
      .image({ width: 1, height: 1, indices: [2] }).trailer().build();
    const steps = decodeAll(bytes);
    const first = steps[0].startsWith('0,0 2x2') ? steps[0].split(' ').at(-1) : steps[0];
    assert.equal(first, outcome, name);
    assert.deepEqual(steps.slice(1), ['0,0 1x1 d0/1 tnull 02', 'end'], name);
    const strict = decodeAll(bytes, { endCode: true });
    if (name === 'no end code') assert.deepEqual(strict.slice(1), ['no end code in lzw stream'], name);
    if (name === 'no clear code') assert.equal(strict.at(-1), 'end', name);
  }
  // A full code table without a Clear code keeps decoding at 12 bits.
  const indices = Array.from({ length: 20000 }, (_, i) => (i * 7 + (i >> 5)) & 3);
  const full = gif().header().screen({ width: 200, height: 100, colors: PAL4 }).image({ width: 200, height: 100, indices }).trailer().build();
  assert.equal(decodeAll(full).length, 2);
});

test('endless sub-block chains stop at the memory limit or at the end of the input', () => {
  const limit = 100000;
  const screen = () => gif().header().screen({ width: 2, height: 1, colors: PAL4 });
  const oneFrame = (b) => b.image({ width: 2, height: 1, indices: [1, 2] });
  // 4000 full sub-blocks: 1 MB, ten times the limit.
  const blocks = [
    ['comment', (b) => b.raw(0x21, 0xfe).chain(4000, 255)],
    ['plain text', (b) => b.raw(0x21, 0x01).chain(4000, 255)],
    ['application', (b) => b.raw(0x21, 0xff).chain(4000, 255)],
    ['unknown block', (b) => b.raw(0x2a).chain(4000, 255)],
  ];
  for (const [name, add] of blocks) {
    const before = oneFrame(add(screen())).trailer().build();
    // An unknown block ends the opening, so there the first read meets it.
    assert.deepEqual(decodeAll(before, { limit, unknown: true }), ['memory limit reached'], name);
    const after = add(oneFrame(screen())).trailer().build();
    assert.deepEqual(decodeAll(after, { limit, unknown: true }).slice(1), ['memory limit reached'], name);
    assert.equal(decodeAll(after, { unknown: true }).at(-1), 'end', `${name} under the default limit`);
    // Never closed: the input ends inside the chain.
    const unclosed = add(oneFrame(screen())).build().subarray(0, -1);
    assert.deepEqual(decodeAll(unclosed, { unknown: true }).slice(1), ['unexpected end of file'], name);
  }
  // Image data in 60000 one-byte sub-blocks (the code stream, then bytes
  // after its end code) is joined and decoded.
  const indices = Array.from({ length: 64 * 64 }, (_, i) => i % 3);
  const code = lzwEncode(indices, 2);
  const data = Buffer.alloc(2 * 60000);
  for (let i = 0; i < 60000; i++) { data[2 * i] = 1; data[2 * i + 1] = i < code.length ? code[i] : 0; }
  const split = Buffer.concat([
    gif().header().screen({ width: 64, height: 64, colors: PAL4 }).raw(0x2c, u16(0), u16(0), u16(64), u16(64), 0, 2).build(),
    data, Buffer.from([0, 0x3b])]);
  const steps = decodeAll(split, { endCode: true });
  assert.equal(steps.length, 2);
  assert.equal(steps[0].split(' ').at(-1), Buffer.from(indices).toString('hex'));
  // Skip mode: the raw data of one frame may not pass the limit either.
  const big = gif().header().screen({ colors: PAL4 }).raw(0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2).chain(1000, 255).trailer().build();
  assert.deepEqual(decodeAll(big, { skip: true, limit: 255 * 1000 }), ['memory limit reached']);
  assert.equal(decodeAll(big, { skip: true, limit: 255 * 1000 + 1 }).length, 2);
});

test('thousands of extensions before one image', () => {
  const b = gif().header().screen({ width: 1, height: 1, colors: PAL4 });
  for (let i = 1; i <= 3000; i++) {
    b.gce({ delay: i, disposal: i % 4, transparent: i === 5 ? 2 : null });
    b.comment(i % 50);
    b.loop(i);
    b.app('OTHERAPP1.0', [i & 0xff]);
    b.extension(0x01, [i & 0xff, 1, 2]);
  }
  const bytes = b.image({ width: 1, height: 1, indices: [3] }).trailer().build();
  for (const settings of [{}, { rgba: true, endCode: true }, { limit: 300 }]) {
    const d = new Decoder(bytes, options(settings));
    inputsTried++;
    assert.equal(d.loops, 3000);
    const f = d.readNextFrame();
    // The last control extension decides; the transparency flag, once set, stays.
    assert.deepEqual([f.delay, f.dispose, f.transparent], [3000, 0, 0]);
    assert.equal(d.readNextFrame(), null);
  }
  assert.deepEqual(decodeAll(bytes, { limit: 48 }), ['memory limit reached']);
});

test('many tiny frames', () => {
  const count = 20000;
  const b = gif().header().screen({ width: 4, height: 4, colors: PAL4 });
  for (let i = 0; i < count; i++) b.gce({ delay: i & 0xffff }).image({ left: i % 4, top: (i >> 2) % 4, width: 1, height: 1, indices: [i % 4] });
  const bytes = b.trailer().build();
  for (const settings of [{}, { rgba: true, consistency: true, endCode: true }, { skip: true }]) {
    const steps = decodeAll(bytes, settings, { infoEvery: settings.skip ? 3 : 0 });
    assert.equal(steps.length, count + 1);
    assert.equal(steps.at(-1), 'end');
  }
  // Our own encoder's many-frame output reads back the same way.
  const e = new Encoder(2, 2, new Uint8Array(PAL4));
  for (let i = 0; i < 5000; i++) e.addFrame(Frame.fromIndexedPixels(2, 2, new Uint8Array([i & 3, 1, 2, 3])));
  assert.equal(decodeAll(e.getBuffer(), { endCode: true }).length, 5001);
});

test('memory stayed within bounds for all of the above', (t) => {
  // The inputs above declare frames of up to 17 GB; the decoder may only
  // ever allocate what the memory limit allows. The peak resident size of
  // this whole file must stay far below even one such frame.
  const peak = process.resourceUsage().maxRSS * 1024;
  assert.ok(peak - baselinePeak < 512 * 2 ** 20, `peak grew by ${((peak - baselinePeak) / 2 ** 20).toFixed(0)} MiB`);
  t.diagnostic(`hostile inputs tried: ${inputsTried}; peak RSS growth ${((peak - baselinePeak) / 2 ** 20).toFixed(1)} MiB`);
});
