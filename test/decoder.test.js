'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { GIFEncoder, quantize, applyPalette } = require('gifenc');
const { Decoder, DecodeOptions, ColorOutput, Frame, Encoder } = require('..');
const { blocks, gif, interlaceOrder, prng } = require('./helpers/gif');

const PAL4 = [0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255];
const OPEN = 'Failed to create a GIF decoder: ';
const NEXT = 'Failed to get next frame info: ';

function options(settings = {}) {
  const o = new DecodeOptions();
  if (settings.rgba) o.setColorOutput(ColorOutput.Rgba);
  if (settings.limit) o.setMemoryLimit(settings.limit);
  if (settings.consistency) o.checkFrameConsistency(true);
  if (settings.endCode) o.checkLzwEndCode(true);
  if (settings.unknown) o.allowUnknownBlocks(true);
  if (settings.skip) o.skipFrameDecoding(true);
  return o;
}

const open = (bytes, settings) => new Decoder(bytes, settings ? options(settings) : undefined);
const failsWith = (fn, message) => assert.throws(fn, { code: 'GenericFailure', message });

// Two 2x2 frames on a 4-colour global table.
const twoFrames = () => gif().header().screen({ width: 2, height: 2, colors: PAL4 })
  .gce({ delay: 7, disposal: 2 }).image({ width: 2, height: 2, indices: [0, 1, 2, 3] })
  .image({ width: 2, height: 2, indices: [3, 2, 1, 0] });

test('opening reads the screen; a stream of only a trailer has no frames', () => {
  const d = open(gif().header().screen({ width: 300, height: 7 }).trailer().build());
  assert.deepEqual([d.width, d.height, d.bgColor, d.globalPalette, d.loops, d.bufferSize, d.lineLength],
    [300, 7, 0, null, 0, 0, 0]);
  assert.equal(d.readNextFrame(), null);
  assert.equal(d.nextFrameInfo(), null);
  assert.equal(d.readNextFrame(), null);
});

test('opening failures', () => {
  failsWith(() => open(Buffer.alloc(0)), OPEN + 'unexpected end of file');
  for (const sig of ['GIF88a', 'GIF89b', 'PNG89a']) {
    failsWith(() => open(gif().header(sig).screen().trailer().build()), OPEN + 'malformed GIF header');
  }
  open(gif().header('GIF87a').screen().trailer().build());
  failsWith(() => open(gif().header().raw(1, 0, 1).build()), OPEN + 'unexpected end of file');
  failsWith(() => open(gif().header().screen({ colors: PAL4 }).build().subarray(0, 20)), OPEN + 'unexpected end of file');
  assert.throws(() => new Decoder([1, 2, 3]), { code: 'InvalidArg', message: 'Get TypedArray info failed' });
  for (const bad of [5, {}, new Encoder(1, 1)]) {
    assert.throws(() => new Decoder(twoFrames().trailer().build(), bad),
      { code: 'InvalidArg', message: 'Failed to recover `DecodeOptions` type from napi value' });
  }
});

test('loop count from a NETSCAPE2.0 extension before the first image', () => {
  for (const [count, loops] of [[null, 0], [0, -1], [5, 5], [40000, -25536]]) {
    const b = gif().header().screen({ colors: PAL4 });
    if (count !== null) b.loop(count);
    const d = open(b.image().trailer().build());
    assert.equal(d.loops, loops, `count ${count}`);
  }
  const late = open(gif().header().screen({ colors: PAL4 }).image().loop(5).image().trailer().build());
  late.readNextFrame();
  late.readNextFrame();
  assert.equal(late.loops, 0);
});

test('background colour and global palette', () => {
  const twoColours = gif().header().screen({ colors: [1, 2, 3, 4, 5, 6], background: 5 }).trailer().build();
  assert.equal(open(twoColours).bgColor, null);
  assert.equal(open(gif().header().screen({ colors: [1, 2, 3, 4, 5, 6], background: 1 }).trailer().build()).bgColor, 1);
  assert.equal(open(gif().header().screen({ background: 5 }).trailer().build()).bgColor, 5);
  const d = open(gif().header().screen({ colors: PAL4 }).trailer().build());
  assert.deepEqual([...d.globalPalette], PAL4);
  assert.deepEqual([...d.palette], PAL4);
  failsWith(() => open(gif().header().screen().trailer().build()).palette,
    'Failed to get the palette: no color table available for current frame');
});

test('frames carry their metadata; pixels as indices or RGBA', () => {
  const bytes = gif().header().screen({ width: 20, height: 20, colors: PAL4 })
    .gce({ delay: 9, disposal: 3, transparent: 2, userInput: true })
    .image({ left: 3, top: 4, width: 10, height: 20, indices: Array.from({ length: 200 }, (_, i) => i % 4) })
    .image({ width: 2, height: 1, colors: [7, 7, 7, 8, 8, 8], indices: [1, 0] })
    .trailer().build();
  const d = open(bytes);
  const f = d.readNextFrame();
  assert.ok(f instanceof Frame);
  assert.deepEqual([f.delay, f.dispose, f.transparent, f.needsUserInput, f.left, f.top, f.width, f.height, f.interlaced, f.palette],
    [9, 3, 2, true, 3, 4, 10, 20, false, null]);
  assert.deepEqual([d.bufferSize, d.lineLength], [200, 10]);
  assert.deepEqual([...f.buffer.subarray(0, 5)], [0, 1, 2, 3, 0]);
  const g2 = d.readNextFrame();
  assert.deepEqual([g2.delay, g2.dispose, g2.transparent, g2.needsUserInput], [0, 1, null, false]);
  assert.deepEqual([...g2.palette], [7, 7, 7, 8, 8, 8]);
  assert.deepEqual([...d.palette], [7, 7, 7, 8, 8, 8]);

  const rgba = open(bytes, { rgba: true });
  const r = rgba.readNextFrame();
  assert.deepEqual([rgba.bufferSize, rgba.lineLength], [800, 40]);
  assert.deepEqual([...r.buffer.subarray(0, 16)], [0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255]);
  // The frame is ready to re-encode as it is.
  const e = new Encoder(10, 20);
  e.addFrame(r);
});

test('RGBA expansion: indices past the palette are zero pixels', () => {
  const bytes = gif().header().screen({ width: 3, height: 1, colors: [1, 2, 3, 4, 5, 6] })
    .gce({ transparent: 1 }).image({ width: 3, height: 1, indices: [0, 1, 3], minCodeSize: 2 }).trailer().build();
  const px = open(bytes, { rgba: true }).readNextFrame().buffer;
  assert.deepEqual([...px], [1, 2, 3, 255, 4, 5, 6, 0, 0, 0, 0, 0]);
  assert.deepEqual([...open(bytes).readNextFrame().buffer], [0, 1, 3]);
});

test('Graphic Control Extension rules', () => {
  const d = open(gif().header().screen({ colors: PAL4 })
    .gce({ delay: 1, transparent: 3 }).gce({ delay: 2, disposal: 5 }).image()
    .image().trailer().build());
  const f = d.readNextFrame();
  assert.deepEqual([f.delay, f.dispose, f.transparent], [2, 0, 0]); // flag stays; index from the last GCE
  const next = d.readNextFrame();
  assert.deepEqual([next.delay, next.dispose, next.transparent], [0, 1, null]); // nothing carries over
  const wrong = gif().header().screen({ colors: PAL4 }).image().gce({ size: 5 }).image().trailer().build();
  const w = open(wrong);
  w.readNextFrame();
  for (let i = 0; i < 2; i++) failsWith(() => w.readNextFrame(), NEXT + 'control extension has wrong length');
  failsWith(() => open(gif().header().screen({ colors: PAL4 }).gce({ size: 3 }).image().trailer().build()),
    OPEN + 'control extension has wrong length');
});

test('unknown blocks and extension labels', () => {
  const stray = [0x2a, 0x02, 0xaa, 0xbb, 0x00];
  const between = gif().header().screen({ colors: PAL4 }).image().raw(stray).image().trailer().build();
  const strict = open(between);
  strict.readNextFrame();
  for (let i = 0; i < 2; i++) failsWith(() => strict.readNextFrame(), NEXT + 'unknown block type encountered');
  const lenient = open(between, { unknown: true });
  assert.ok(lenient.readNextFrame());
  assert.ok(lenient.readNextFrame());
  assert.equal(lenient.readNextFrame(), null);
  const before = open(gif().header().screen({ colors: PAL4 }).raw(stray).image().trailer().build());
  failsWith(() => before.readNextFrame(), NEXT + 'unknown block type encountered');
  const label = gif().header().screen({ colors: PAL4 }).raw(0x21, 0x02, 1, 0, 0).image().trailer().build();
  failsWith(() => open(label, { unknown: true }), OPEN + 'unknown block type encountered');
});

test('LZW minimum code size 1 to 11 are read, 0 and 12 refused', () => {
  for (const m of [1, 2, 8, 11]) {
    const d = open(gif().header().screen({ width: 2, height: 1, colors: PAL4 })
      .image({ width: 2, height: 1, indices: [1, 0], minCodeSize: m }).trailer().build());
    assert.deepEqual([...d.readNextFrame().buffer], [1, 0], `min code size ${m}`);
  }
  for (const m of [0, 12]) {
    const d = open(gif().header().screen({ colors: PAL4 }).image({ minCodeSize: m, data: Buffer.from([0]) }).trailer().build());
    for (let i = 0; i < 2; i++) failsWith(() => d.readNextFrame(), NEXT + 'invalid minimal code size');
  }
});

test('frame-consistency check keeps frames inside the screen', () => {
  const at = (left) => gif().header().screen({ width: 100, height: 10, colors: PAL4 })
    .image({ left, width: 90, height: 10 }).trailer().build();
  assert.ok(open(at(10), { consistency: true }).readNextFrame());
  failsWith(() => open(at(11), { consistency: true }).readNextFrame(), NEXT + 'frame descriptor is out-of-bounds');
  assert.equal(open(at(11)).readNextFrame().left, 11);
  failsWith(() => open(at(65535), { consistency: true }).nextFrameInfo(), NEXT + 'frame descriptor is out-of-bounds');
});

test('memory limit: frame buffers and collected extension data', () => {
  const bytes = gif().header().screen({ width: 10, height: 10, colors: PAL4 })
    .image({ width: 10, height: 10 }).image({ width: 1, height: 1 }).trailer().build();
  assert.ok(open(bytes, { rgba: true, limit: 400 }).readNextFrame());
  const tight = open(bytes, { rgba: true, limit: 399 });
  failsWith(() => tight.readNextFrame(), NEXT + 'image is too large');
  assert.equal(tight.readNextFrame().width, 1); // the next frame is read

  const comment = (before) => {
    const b = gif().header().screen({ colors: PAL4 });
    if (before) b.comment(200);
    b.image();
    if (!before) b.comment(200);
    return b.image().trailer().build();
  };
  failsWith(() => open(comment(true), { limit: 100 }), OPEN + 'memory limit reached');
  const after = open(comment(false), { limit: 100 });
  after.readNextFrame();
  for (let i = 0; i < 2; i++) failsWith(() => after.readNextFrame(), NEXT + 'memory limit reached');

  const huge = gif().header().screen({ colors: PAL4 }).image({ width: 65535, height: 65535, data: Buffer.from([0x04]) }).trailer().build();
  failsWith(() => open(huge).readNextFrame(), NEXT + 'image is too large');
  failsWith(() => open(huge, { rgba: true }).readNextFrame(), NEXT + 'image is too large');
});

test('memory limit settings are checked', () => {
  const o = new DecodeOptions();
  for (const bad of [0, -5, 0.5, NaN, -Infinity]) {
    assert.throws(() => o.setMemoryLimit(bad), { code: 'InvalidArg', message: 'Limit must be a positive non-zero integer' });
  }
  assert.throws(() => o.setMemoryLimit('1'), { code: 'NumberExpected' });
  for (const [value, message] of [[2, 'value `2` does not match any variant of enum `ColorOutput`'],
    [-1, 'value `-1` does not match any variant of enum `ColorOutput`']]) {
    assert.throws(() => o.setColorOutput(value), { code: 'InvalidArg', message });
  }
  assert.throws(() => o.setColorOutput('Rgba'), { code: 'NumberExpected', message: /^Failed to convert napi value into enum `ColorOutput`\. / });
  o.setColorOutput(1.7);
  const bytes = twoFrames().trailer().build();
  assert.equal(o.readInfo(bytes).readNextFrame().buffer.length, 4);
});

test('truncated image data and odd sizes', () => {
  const short = gif().header().screen({ width: 4, height: 4, colors: PAL4 })
    .image({ width: 4, height: 4, indices: [1, 2, 3] }).image({ width: 1, height: 1, indices: [2] }).trailer().build();
  const d = open(short);
  failsWith(() => d.readNextFrame(), NEXT + 'image truncated');
  assert.deepEqual([...d.readNextFrame().buffer], [2]);
  const empty = (w, h, interlaced) => gif().header().screen({ colors: PAL4 })
    .image({ width: w, height: h, interlaced, indices: [], minCodeSize: 2 }).trailer().build();
  failsWith(() => open(empty(0, 3), { rgba: true }).readNextFrame(), NEXT + 'odd-sized buffer');
  failsWith(() => open(empty(3, 0), { rgba: true }).readNextFrame(), NEXT + 'odd-sized buffer');
  failsWith(() => open(empty(0, 3)).readNextFrame(), NEXT + 'image truncated');
  assert.equal(open(empty(3, 0, true)).readNextFrame().buffer.length, 0);
});

test('missing trailer: frames first, then unexpected end of file every time', () => {
  const d = open(twoFrames().build());
  assert.ok(d.readNextFrame());
  assert.ok(d.readNextFrame());
  for (let i = 0; i < 2; i++) failsWith(() => d.readNextFrame(), NEXT + 'unexpected end of file');
  const cut = twoFrames().build().subarray(0, 40);
  const c = open(cut);
  assert.throws(() => { while (c.readNextFrame()); }, { message: NEXT + 'unexpected end of file' });
});

test('invalid LZW codes fail the frame; the next one is read', () => {
  // Clear (4), then code 7, which is not defined yet.
  const bad = gif().header().screen({ width: 2, height: 1, colors: PAL4 })
    .image({ width: 2, height: 1, minCodeSize: 2, data: Buffer.from([0x3c, 0x00]) })
    .image({ width: 2, height: 1, indices: [3, 1] }).trailer().build();
  const d = open(bad);
  failsWith(() => d.readNextFrame(), NEXT + 'invalid code in LZW stream');
  assert.deepEqual([...d.readNextFrame().buffer], [3, 1]);
});

test('end-code check', () => {
  // Clear, 1, 0 and no End-of-Information: the 3-bit codes 100 001 000.
  const noEnd = gif().header().screen({ width: 2, height: 1, colors: PAL4 })
    .image({ width: 2, height: 1, minCodeSize: 2, data: Buffer.from([0x0c, 0x00]) }).trailer().build();
  assert.deepEqual([...open(noEnd).readNextFrame().buffer], [1, 0]);
  // The frame fills before the data closes; the close is read, and refused,
  // by the next call and every one after it.
  const strict = open(noEnd, { endCode: true });
  assert.deepEqual([...strict.readNextFrame().buffer], [1, 0]);
  for (let i = 0; i < 2; i++) failsWith(() => strict.readNextFrame(), NEXT + 'no end code in lzw stream');
  const two = twoFrames().trailer().build();
  const d = open(two, { endCode: true });
  assert.ok(d.nextFrameInfo());
  failsWith(() => d.nextFrameInfo(), NEXT + 'no end code in lzw stream');
  const e = open(two, { endCode: true });
  assert.ok(e.readNextFrame());
  assert.ok(e.readNextFrame());
  assert.equal(e.readNextFrame(), null);
});

test('no colour table: the frame fails, the next call goes on', () => {
  const bytes = gif().header().screen({ width: 2, height: 1 })
    .image({ width: 2, height: 1, indices: [0, 1] })
    .image({ width: 2, height: 1, colors: [1, 1, 1, 2, 2, 2], indices: [1, 1] }).trailer().build();
  for (const method of ['readNextFrame', 'nextFrameInfo']) {
    const d = open(bytes);
    failsWith(() => d[method](), NEXT + 'no color table available for current frame');
    assert.deepEqual([d.bufferSize, d.lineLength], [2, 2]);
    failsWith(() => d.palette, 'Failed to get the palette: no color table available for current frame');
    const f = d.readNextFrame();
    assert.deepEqual([...f.buffer], [1, 1]);
  }
});

test('interlaced images come back in display order, heights 1 to 9', () => {
  for (let h = 1; h <= 9; h++) {
    const rows = interlaceOrder(h);
    const w = 3;
    const stream = [];
    for (const y of rows) for (let x = 0; x < w; x++) stream.push((y * 7 + x) % 16);
    const colors = Array.from({ length: 48 }, (_, i) => i);
    const bytes = gif().header().screen({ width: w, height: h, colors })
      .image({ width: w, height: h, interlaced: true, indices: stream }).trailer().build();
    const f = open(bytes).readNextFrame();
    assert.equal(f.interlaced, false);
    const expected = [];
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) expected.push((y * 7 + x) % 16);
    assert.deepEqual([...f.buffer], expected, `height ${h}`);
    const info = open(bytes).nextFrameInfo();
    assert.equal(info.interlaced, true);
    assert.equal(info.buffer.length, 0);
  }
});

test('skip mode hands back the raw image data', () => {
  const bytes = twoFrames().trailer().build();
  const d = open(bytes, { skip: true });
  const raw = d.readNextFrame().buffer;
  const image = blocks(bytes).find((b) => b.type === 'image');
  assert.deepEqual(raw, Buffer.concat([Buffer.from([image.minCodeSize]), image.data]));
  assert.ok(d.readNextFrame());
  assert.equal(d.readNextFrame(), null);
});

test('nextFrameInfo skips pixels; decoders are independent of their input and options', () => {
  const input = twoFrames().trailer().build();
  const o = options();
  const d = o.readInfo(input);
  o.setColorOutput(ColorOutput.Rgba);
  input.fill(0);
  const info = d.nextFrameInfo();
  assert.equal(info.delay, 7);
  assert.equal(info.buffer.length, 0);
  assert.deepEqual([...d.readNextFrame().buffer], [3, 2, 1, 0]);
  const again = o.readInfo(twoFrames().trailer().build());
  assert.equal(again.readNextFrame().buffer.length, 16);
});

// Small frames share engine memory: each must keep exactly its own pixels
// through the frames decoded after it and setBuffer on a neighbour (the
// collection of neighbours is in lifetime.test.js). Sizes on both sides of
// the shared runs' limit (8 KB), and enough frames to fill several shared
// blocks.
test('small frames decoded one after another keep their own pixels', () => {
  const sizes = [[1, 1], [16, 16], [90, 91], [91, 91], [45, 45], [46, 46]];
  for (const [width, height] of sizes) {
    for (const rgba of [false, true]) {
      const random = prng(width * 131 + height);
      const frames = Array.from({ length: 24 }, () => Array.from({ length: width * height }, () => random() % 4));
      const builder = gif().header().screen({ width, height, colors: PAL4 });
      for (const indices of frames) builder.image({ width, height, indices });
      const d = open(builder.trailer().build(), { rgba });
      const decoded = [];
      for (let f; (f = d.readNextFrame()) !== null;) decoded.push(f);
      assert.equal(decoded.length, frames.length);
      decoded[3].setBuffer(new Uint8Array(decoded[3].buffer.length).fill(9));
      decoded.forEach((frame, i) => {
        if (i === 3) return;
        const expected = rgba ? frames[i].flatMap((k) => [...PAL4.slice(3 * k, 3 * k + 3), 255]) : frames[i];
        assert.deepEqual([...frame.buffer], expected, `${width}x${height} ${rgba ? 'RGBA' : 'indices'} frame ${i}`);
      });
    }
  }
});

test('GIFs from an independent encoder decode to exactly their indices', () => {
  const next = prng(99);
  const w = 53;
  const h = 37;
  const enc = GIFEncoder();
  const frames = [];
  for (let i = 0; i < 6; i++) {
    const rgba = new Uint8Array(w * h * 4);
    for (let p = 0; p < w * h; p++) rgba.set([next() & 255, (next() & 3) * 60, i * 40, 255], 4 * p);
    const pal = quantize(rgba, i % 2 ? 16 : 256);
    const index = applyPalette(rgba, pal);
    frames.push({ index, pal });
    enc.writeFrame(index, w, h, { palette: pal, delay: 30, repeat: 0, first: i === 0 });
  }
  enc.finish();
  const d = open(Buffer.from(enc.bytes()), { endCode: true, consistency: true });
  assert.equal(d.loops, -1);
  for (const { index, pal } of frames) {
    const f = d.readNextFrame();
    assert.deepEqual(new Uint8Array(f.buffer), index);
    const table = f.palette ?? d.globalPalette;
    assert.deepEqual([...table.subarray(0, pal.length * 3)], pal.flat());
  }
  assert.equal(d.readNextFrame(), null);
});

test('members refuse a this that is not a Decoder', () => {
  const message = 'Failed to unwrap exclusive reference of `Decoder` type from napi value';
  assert.throws(() => Decoder.prototype.readNextFrame.call(new DecodeOptions()), { code: 'InvalidArg', message });
  assert.throws(() => Object.getOwnPropertyDescriptor(Decoder.prototype, 'width').get.call({}), { code: 'InvalidArg', message });
  assert.throws(() => DecodeOptions.prototype.readInfo.call({}, Buffer.alloc(0)),
    { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `DecodeOptions` type from napi value' });
});
