'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { parseGIF, decompressFrames } = require('gifuct-js');
const { GifReader } = require('omggif');
const { Encoder, Frame, Decoder, DecodeOptions, ColorOutput } = require('..');
const { blocks, prng } = require('./helpers/gif');

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const START_1X1 = hex('47494638396101000100800000 000000 000000');

// Index-exact decode by an independent decoder.
function independentFrames(buffer) {
  return decompressFrames(parseGIF(new Uint8Array(buffer).buffer), false);
}

// RGBA of every frame composed by another independent decoder.
function omggifRgba(buffer) {
  const reader = new GifReader(buffer);
  const out = [];
  for (let i = 0; i < reader.numFrames(); i++) {
    const pixels = new Uint8Array(reader.width * reader.height * 4);
    reader.decodeAndBlitFrameRGBA(i, pixels);
    out.push(pixels);
  }
  return { reader, frames: out };
}

function randomIndices(count, colours, seed) {
  const next = prng(seed);
  const out = new Uint8Array(count);
  for (let i = 0; i < count; i++) out[i] = next() % colours;
  return out;
}

function palette(colours) {
  const p = new Uint8Array(colours * 3);
  for (let i = 0; i < colours; i++) { p[3 * i] = i; p[3 * i + 1] = 255 - i; p[3 * i + 2] = (i * 37) & 255; }
  return p;
}

test('a new encoder writes header, screen and global colour table at once', () => {
  const e = new Encoder(1, 1);
  assert.deepEqual(e.getBuffer(), Buffer.concat([START_1X1, hex('3b')]));
  assert.equal(e.palette, null);
  const cases = [[3, 0x80, 2], [9, 0x91, 4], [768, 0xf7, 256], [770, 0xf7, 256], [0, 0x80, 2], [2, 0x80, 2]];
  for (const [bytes, packed, entries] of cases) {
    const p = new Uint8Array(bytes).map((_, i) => i + 1);
    const enc = new Encoder(7, 9, p);
    const out = enc.getBuffer();
    assert.equal(out[10], packed, `${bytes}-byte palette`);
    assert.equal(out.length, 13 + 3 * entries + 1);
    const whole = bytes - (bytes % 3);
    assert.deepEqual(out.subarray(13, 13 + whole), Buffer.from(p.subarray(0, whole)));
    assert.ok(out.subarray(13 + whole, 13 + 3 * entries).every((b) => b === 0));
    assert.deepEqual(enc.palette, Buffer.from(p));
  }
  assert.throws(() => new Encoder(1, 1, new Uint8Array(771)),
    { code: 'GenericFailure', message: 'Failed to create a GIF Encoder: the image has too many colors' });
  assert.throws(() => new Encoder(65536, 1), { message: 'Failed to convert u32 to u16' });
});

test('setRepeat appends a looping extension wherever the stream ends', () => {
  const e = new Encoder(1, 1, new Uint8Array(3));
  const before = e.getBuffer();
  e.setRepeat(0);
  assert.deepEqual(e.getBuffer(), before);
  assert.throws(() => e.setRepeat(32768), { message: 'Failed to convert i32 to i16' });
  assert.deepEqual(e.getBuffer(), before);
  e.setRepeat(-1);
  const loop = (n) => Buffer.concat([hex('21ff0b'), Buffer.from('NETSCAPE2.0'), hex('0301'), Buffer.from([n & 255, n >> 8]), hex('00')]);
  assert.deepEqual(e.getBuffer(), Buffer.concat([before.subarray(0, -1), loop(0), hex('3b')]));
  e.addFrame(Frame.fromIndexedPixels(1, 1, new Uint8Array(1)));
  e.setRepeat(300);
  const out = e.getBuffer();
  assert.deepEqual(out.subarray(-20, -1), loop(300));
  assert.deepEqual(blocks(out).map((b) => b.type), ['header', 'screen', 'app', 'gce', 'image', 'app', 'trailer']);
});

test('a 1x1 indexed frame on the global palette is written byte for byte', () => {
  const e = new Encoder(1, 1, new Uint8Array([1, 2, 3]));
  const f = Frame.fromIndexedPixels(1, 1, new Uint8Array([0]));
  f.delay = 0;
  f.dispose = 0;
  e.addFrame(f);
  const out = e.getBuffer();
  assert.deepEqual(out.subarray(19), hex('21F90400000000 00 2C0000000001000100 00 0202440100 3B'));
});

test('Graphic Control Extension carries delay, disposal, user input and transparency', () => {
  const e = new Encoder(2, 1);
  const f = Frame.fromRgba(2, 1, new Uint8Array([1, 2, 3, 255, 4, 5, 6, 255]));
  f.delay = 50;
  f.dispose = 2;
  e.addFrame(f);
  f.needsUserInput = true;
  f.setBuffer(new Uint8Array([1, 2, 3, 255, 4, 5, 6, 0]));
  e.addFrame(f);
  const gces = blocks(e.getBuffer()).filter((b) => b.type === 'gce');
  assert.deepEqual(gces.map((g) => [g.packed, g.delay, g.transparent]), [[0x08, 50, 0], [0x0b, 50, 1]]);
});

test('addFrame refusals leave the stream exactly as it was', () => {
  const bare = new Encoder(1, 1);
  const withPalette = new Encoder(1, 1, new Uint8Array(3));
  const resized = Frame.fromRgba(1, 1, new Uint8Array(4));
  resized.setBuffer(new Uint8Array(5));
  const tooManyColours = Frame.fromIndexedPixels(1, 1, new Uint8Array(1), new Uint8Array(771));
  const cases = [
    [bare, Frame.fromIndexedPixels(1, 1, new Uint8Array([0])), 'GenericFailure',
      'Failed to write a frame: the GIF format requires a color palette but none was given'],
    [withPalette, tooManyColours, 'GenericFailure', 'Failed to write a frame: the image has too many colors'],
    [withPalette, Frame.fromRgba(2, 2, new Uint8Array(16)), 'GenericFailure',
      'Frame dimensions 2x2 do not match encoder dimensions 1x1'],
    [withPalette, resized, 'InvalidArg', 'Buffer size mismatch'],
    [withPalette, {}, 'InvalidArg', 'Failed to recover `Frame` type from napi value'],
    [withPalette, bare, 'InvalidArg', 'Failed to recover `Frame` type from napi value'],
    [withPalette, undefined, 'InvalidArg', 'Failed to recover `Frame` type from napi value'],
  ];
  for (const [encoder, frame, code, message] of cases) {
    const before = encoder.getBuffer();
    assert.throws(() => encoder.addFrame(frame), { code, message });
    assert.deepEqual(encoder.getBuffer(), before, message);
  }
  // The encoder is still usable: the next frame follows cleanly.
  withPalette.addFrame(Frame.fromIndexedPixels(1, 1, new Uint8Array([0])));
  const types = blocks(withPalette.getBuffer()).map((b) => b.type);
  assert.deepEqual(types, ['header', 'screen', 'gce', 'image', 'trailer']);
  assert.throws(() => Encoder.prototype.getBuffer.call({}),
    { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Encoder` type from napi value' });
});

test('indexed frames use the global table unless they bring their own', () => {
  const e = new Encoder(2, 1, palette(4));
  e.addFrame(Frame.fromIndexedPixels(2, 1, new Uint8Array([0, 3])));
  e.addFrame(Frame.fromIndexedPixels(2, 1, new Uint8Array([1, 0]), new Uint8Array([9, 9, 9, 8, 8, 8]), 1));
  const images = blocks(e.getBuffer()).filter((b) => b.type === 'image');
  assert.equal(images[0].packed, 0x00);
  assert.equal(images[1].packed, 0x80);
  assert.deepEqual([...images[1].colorTable], [9, 9, 9, 8, 8, 8]);
  const frames = independentFrames(e.getBuffer());
  assert.deepEqual(frames.map((f) => [...f.pixels]), [[0, 3], [1, 0]]);
  assert.equal(frames[1].transparentIndex, 1);
});

test('interlaced frames are written top to bottom with the interlace bit clear', () => {
  const e = new Encoder(1, 3, palette(4));
  const f = Frame.fromIndexedPixels(1, 3, new Uint8Array([0, 1, 2]));
  f.interlaced = true;
  e.addFrame(f);
  e.addFrame(f);
  const out = e.getBuffer();
  const images = blocks(out).filter((b) => b.type === 'image');
  assert.equal(images[0].packed & 0x40, 0);
  assert.deepEqual(images[0].data, images[1].data);
  assert.deepEqual(independentFrames(out).map((x) => [...x.pixels]), [[0, 1, 2], [0, 1, 2]]);
  const a = e.getBuffer();
  assert.notEqual(a, out);
  assert.deepEqual(a, out);
});

test('random indexed frames decode to exactly their indices in independent decoders', () => {
  const sizes = [[1, 1], [5000, 1], [1, 300], [97, 61], [320, 240], [256, 256]];
  let seed = 1;
  for (const colours of [2, 4, 16, 100, 256]) {
    for (const [w, h] of sizes) {
      const e = new Encoder(w, h, palette(colours));
      const frames = [randomIndices(w * h, colours, seed++), new Uint8Array(w * h).fill(colours - 1)];
      for (const px of frames) e.addFrame(Frame.fromIndexedPixels(w, h, px));
      const out = e.getBuffer();
      const decoded = independentFrames(out);
      assert.equal(decoded.length, 2);
      for (let i = 0; i < 2; i++) {
        assert.deepEqual(Uint8Array.from(decoded[i].pixels), frames[i], `${colours} colours ${w}x${h} #${i}`);
      }
      const { reader } = omggifRgba(out);
      assert.equal(reader.numFrames(), 2);
    }
  }
});

test('the end code is where a strict decoder expects it, at every code width', () => {
  // Lengths that end with the code table just before, at and after a power
  // of two; read back with the end-code check on.
  const options = new DecodeOptions();
  options.checkLzwEndCode(true);
  for (let n = 1; n <= 700; n++) {
    const px = new Uint8Array(n);
    for (let i = 0; i < n; i++) px[i] = i % 4; // each new pair adds one code
    const e = new Encoder(n, 1, palette(4));
    e.addFrame(Frame.fromIndexedPixels(n, 1, px));
    const d = options.readInfo(e.getBuffer());
    assert.deepEqual(new Uint8Array(d.readNextFrame().buffer), px, `width ${n}`);
    assert.equal(d.readNextFrame(), null);
  }
});

test('true-colour frames with at most 256 colours get an exact palette', () => {
  const w = 16;
  const h = 16;
  const rgba = new Uint8Array(w * h * 4);
  for (let i = 0; i < w * h; i++) {
    const c = i % 200;
    rgba.set([c, 255 - c, c ^ 0x55, i % 7 === 0 ? 0 : 255], 4 * i);
  }
  for (const make of [
    () => Frame.fromRgba(w, h, rgba),
    () => Frame.fromHex(w, h, Array.from({ length: w * h }, (_, i) =>
      '#' + Buffer.from(rgba.subarray(4 * i, 4 * i + 4)).toString('hex'))),
  ]) {
    const e = new Encoder(w, h);
    e.addFrame(make());
    const out = e.getBuffer();
    const [frame] = independentFrames(out);
    assert.notEqual(frame.transparentIndex, undefined);
    const { frames: [composed] } = omggifRgba(out);
    for (let i = 0; i < w * h; i++) {
      if (rgba[4 * i + 3] === 0) {
        assert.equal(frame.pixels[i], frame.transparentIndex, `pixel ${i} transparent`);
        assert.equal(composed[4 * i + 3], 0);
      } else {
        assert.notEqual(frame.pixels[i], frame.transparentIndex);
        assert.deepEqual([...composed.subarray(4 * i, 4 * i + 4)], [...rgba.subarray(4 * i, 4 * i + 3), 255]);
      }
    }
  }
});

test('exact palette: sorted values, transparent value first for equal colours', () => {
  const e = new Encoder(2, 1);
  e.addFrame(Frame.fromRgba(2, 1, new Uint8Array([10, 20, 30, 255, 10, 20, 30, 0])));
  const out = e.getBuffer();
  const image = blocks(out).find((b) => b.type === 'image');
  assert.deepEqual([...image.colorTable], [10, 20, 30, 10, 20, 30]);
  const [frame] = independentFrames(out);
  assert.deepEqual(frame.pixels, [1, 0]);
  assert.equal(frame.transparentIndex, 0);
  // Semi-transparent is opaque; an Rgb frame never has a transparent index.
  const e2 = new Encoder(1, 1);
  e2.addFrame(Frame.fromRgba(1, 1, new Uint8Array([200, 100, 50, 128])));
  e2.addFrame(Frame.fromRgb(1, 1, new Uint8Array([200, 100, 50])));
  const gces = blocks(e2.getBuffer()).filter((b) => b.type === 'gce');
  assert.deepEqual(gces.map((g) => g.packed & 1), [0, 0]);
  const imgs = blocks(e2.getBuffer()).filter((b) => b.type === 'image');
  assert.deepEqual([...imgs[0].colorTable], [200, 100, 50, 0, 0, 0]);
});

test('every fully transparent pixel comes out transparent, whatever its colour', () => {
  const w = 300;
  const rgba = new Uint8Array(w * 4);
  const next = prng(7);
  for (let i = 0; i < w; i++) {
    const transparent = i % 3 === 0;
    rgba.set([next() & 255, next() & 255, next() & 255, transparent ? 0 : 255], 4 * i);
  }
  for (const colourful of [false, true]) {
    const px = rgba.slice();
    if (!colourful) for (let i = 0; i < w; i++) if (px[4 * i + 3] !== 0) px.set([1, 2, 3], 4 * i);
    const e = new Encoder(w, 1);
    e.addFrame(Frame.fromRgba(w, 1, px));
    const [frame] = independentFrames(e.getBuffer());
    const image = blocks(e.getBuffer()).find((b) => b.type === 'image');
    assert.equal(image.colorTable.length, colourful ? 768 : 6, 'quantised only when colourful');
    for (let i = 0; i < w; i++) {
      assert.equal(frame.pixels[i] === frame.transparentIndex, i % 3 === 0, `pixel ${i}`);
    }
  }
});

test('more than 256 colours are quantised to a 256-entry palette that looks right', () => {
  const w = 64;
  const h = 64;
  const rgba = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rgba.set([x * 4, y * 4, (x + y) * 2, 255], 4 * (y * w + x));
  const e = new Encoder(w, h);
  e.addFrame(Frame.fromRgba(w, h, rgba, 1));
  const out = e.getBuffer();
  const image = blocks(out).find((b) => b.type === 'image');
  assert.equal(image.colorTable.length, 768);
  const { frames: [composed] } = omggifRgba(out);
  let sq = 0;
  for (let i = 0; i < w * h * 4; i++) if (i % 4 !== 3) sq += (composed[i] - rgba[i]) ** 2;
  const psnr = 10 * Math.log10((255 * 255) / (sq / (w * h * 3)));
  assert.ok(psnr > 30, `PSNR ${psnr.toFixed(1)} dB`);
});

test('our own decoder reads our output back frame for frame', () => {
  const w = 40;
  const h = 30;
  const e = new Encoder(w, h, palette(256));
  e.setRepeat(3);
  const originals = [];
  for (let i = 0; i < 5; i++) {
    const f = Frame.fromIndexedPixels(w, h, randomIndices(w * h, 256, 100 + i));
    f.delay = i * 10;
    f.dispose = i % 4;
    originals.push(f);
    e.addFrame(f);
  }
  const options = new DecodeOptions();
  options.checkLzwEndCode(true);
  options.checkFrameConsistency(true);
  const d = new Decoder(e.getBuffer(), options);
  assert.equal(d.loops, 3);
  for (const f of originals) {
    const back = d.readNextFrame();
    assert.deepEqual(back.buffer, f.buffer);
    assert.equal(back.delay, f.delay);
    assert.equal(back.dispose, f.dispose);
  }
  assert.equal(d.readNextFrame(), null);
  options.setColorOutput(ColorOutput.Rgba);
  const rgba = options.readInfo(e.getBuffer()).readNextFrame();
  assert.equal(rgba.buffer.length, w * h * 4);
});
