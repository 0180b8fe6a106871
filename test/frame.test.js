'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Frame, DisposalMethod, Decoder } = require('..');

test('factories give the default record', () => {
  const f = Frame.fromRgba(2, 1, new Uint8Array(8));
  assert.deepEqual(
    { delay: f.delay, dispose: f.dispose, transparent: f.transparent, needsUserInput: f.needsUserInput,
      top: f.top, left: f.left, width: f.width, height: f.height, interlaced: f.interlaced, palette: f.palette },
    { delay: 1, dispose: DisposalMethod.Keep, transparent: null, needsUserInput: false,
      top: 0, left: 0, width: 2, height: 1, interlaced: false, palette: null });
});

test('factories check the pixel byte count', () => {
  const cases = [
    [() => Frame.fromRgba(2, 2, new Uint8Array(16)), 16],
    [() => Frame.fromRgb(2, 2, new Uint8Array(12)), 12],
    [() => Frame.fromIndexedPixels(2, 1, new Uint8Array(2)), 2],
    [() => Frame.fromHex(2, 1, ['#fff', '#000']), 8],
    [() => Frame.fromRgba(0, 0, new Uint8Array(0)), 0],
    [() => Frame.fromRgba(2, 2, new Uint8Array(15)), 'mismatch'],
    [() => Frame.fromRgba(2, 2, new Uint8Array(17)), 'mismatch'],
    [() => Frame.fromRgb(2, 2, new Uint8Array(16)), 'mismatch'],
    [() => Frame.fromIndexedPixels(2, 1, new Uint8Array(3)), 'mismatch'],
    [() => Frame.fromHex(2, 1, ['#fff']), 'mismatch'],
    [() => Frame.fromRgba(65535, 65535, new Uint8Array(4)), 'mismatch'],
  ];
  for (const [make, expected] of cases) {
    if (expected === 'mismatch') {
      assert.throws(make, { code: 'InvalidArg', message: 'Buffer size mismatch' }, make.toString());
    } else {
      assert.equal(make().buffer.length, expected, make.toString());
    }
  }
});

test('speed is checked before anything else is done', () => {
  for (const speed of [1, 30, null, undefined]) Frame.fromRgba(1, 1, new Uint8Array(4), speed);
  for (const speed of [0, 31, 255]) {
    for (const make of [
      () => Frame.fromRgba(1, 1, new Uint8Array(4), speed),
      () => Frame.fromRgb(1, 1, new Uint8Array(3), speed),
      () => Frame.fromHex(1, 1, ['#nothex'], speed), // bad speed wins over a bad string
      () => Frame.fromRgba(1, 1, new Uint8Array(7), speed), // and over a bad size
    ]) {
      assert.throws(make, { code: 'InvalidArg', message: 'Speed needs to be in the range 1-30' });
    }
  }
  assert.throws(() => Frame.fromRgba(1, 1, new Uint8Array(4), 256),
    { code: 'GenericFailure', message: 'Failed to convert u32 to u8' });
});

test('fromHex parses like hexToRgba', () => {
  const f = Frame.fromHex(2, 1, ['#f00', '#00ff0080']);
  assert.deepEqual([...f.buffer], [255, 0, 0, 255, 0, 255, 0, 128]);
  assert.throws(() => Frame.fromHex(1, 1, ['#ggg']),
    { code: 'GenericFailure', message: 'Failed to parse hex to RGBA: invalid digit found in string' });
  assert.throws(() => Frame.fromHex(1, 1, [1]), { code: 'StringExpected' });
});

test('fromIndexedPixels keeps palette and transparent index', () => {
  const plain = Frame.fromIndexedPixels(2, 1, new Uint8Array([0, 1]));
  assert.equal(plain.palette, null);
  assert.equal(plain.transparent, null);
  const full = Frame.fromIndexedPixels(2, 1, new Uint8Array([0, 1]), new Uint8Array([1, 2, 3, 4]), 0);
  assert.deepEqual([...full.palette], [1, 2, 3, 4]);
  assert.equal(full.transparent, 0);
  const empty = Frame.fromIndexedPixels(1, 1, new Uint8Array(1), new Uint8Array(0));
  assert.ok(Buffer.isBuffer(empty.palette));
  assert.equal(empty.palette.length, 0);
  assert.throws(() => Frame.fromIndexedPixels(2, 1, new Uint8Array(2), null, 300),
    { code: 'GenericFailure', message: 'Failed to convert u32 to u8' });
});

test('factories copy their input; getters return fresh copies', () => {
  const pixels = new Uint8Array([1, 2, 3, 4]);
  const palette = new Uint8Array([9, 9, 9]);
  const f = Frame.fromIndexedPixels(4, 1, pixels, palette);
  pixels[0] = 100;
  palette[0] = 100;
  const a = f.buffer;
  const b = f.buffer;
  assert.notEqual(a, b);
  assert.deepEqual(a, b);
  a[1] = 200;
  assert.deepEqual([...f.buffer], [1, 2, 3, 4]);
  // Each copy has its ArrayBuffer to itself, so code that views
  // `buffer.buffer` (an ImageData, a transfer to a worker) sees its pixels only.
  assert.equal(a.byteOffset, 0);
  assert.equal(a.buffer.byteLength, 4);
  const p = f.palette;
  p[0] = 1;
  assert.deepEqual([...f.palette], [9, 9, 9]);
});

test('accessors store and range-check their fields', () => {
  const f = Frame.fromRgba(1, 1, new Uint8Array(4));
  for (const field of ['delay', 'top', 'left', 'width', 'height']) {
    f[field] = 65535;
    assert.equal(f[field], 65535);
    for (const bad of [65536, -1]) {
      assert.throws(() => { f[field] = bad; }, { code: 'GenericFailure', message: 'Failed to convert u32 to u16' });
      assert.equal(f[field], 65535);
    }
  }
  f.dispose = DisposalMethod.Previous;
  assert.equal(f.dispose, 3);
  assert.throws(() => { f.dispose = 4; }, { code: 'InvalidArg' });
  f.needsUserInput = true;
  f.interlaced = true;
  assert.equal(f.needsUserInput && f.interlaced, true);
});

test('setBuffer and setPalette replace whatever length', () => {
  const f = Frame.fromRgba(2, 2, new Uint8Array(16));
  f.setBuffer(new Uint8Array(5));
  assert.equal(f.buffer.length, 5);
  assert.throws(() => f.setBuffer(null), { code: 'InvalidArg', message: 'Get TypedArray info failed' });
  assert.equal(f.buffer.length, 5);
  f.setPalette(new Uint8Array(0));
  assert.equal(f.palette.length, 0);
  f.setPalette(new Uint8Array([1, 2, 3, 4]));
  assert.deepEqual([...f.palette], [1, 2, 3, 4]);
  assert.throws(() => f.setPalette([1, 2, 3]), { code: 'InvalidArg' });
  assert.deepEqual([...f.palette], [1, 2, 3, 4]);
  f.setPalette(null);
  assert.equal(f.palette, null);
  assert.equal(f.setPalette(undefined), undefined);
});

test('setBuffer keeps the palette and setPalette keeps the pixels', () => {
  const { gif } = require('./helpers/gif.js');
  const local = gif().header().screen({ width: 2, height: 1 })
    .image({ width: 2, height: 1, colors: [1, 2, 3, 4, 5, 6], indices: [1, 0] }).trailer().build();
  const sources = [
    ['fromIndexedPixels with a palette', () => Frame.fromIndexedPixels(2, 1, new Uint8Array([1, 0]), new Uint8Array([1, 2, 3, 4, 5, 6])), [1, 0]],
    ['a decoded frame with a local table', () => new Decoder(local).readNextFrame(), [1, 0]],
    ['fromRgba given a palette', () => { const f = Frame.fromRgba(1, 1, new Uint8Array([1, 0, 7, 7])); f.setPalette(new Uint8Array([1, 2, 3, 4, 5, 6])); return f; }, [1, 0, 7, 7]],
  ];
  for (const [name, make, pixels] of sources) {
    const f = make();
    assert.deepEqual([...f.buffer], pixels, name);
    assert.deepEqual([...f.palette], [1, 2, 3, 4, 5, 6], name);
    f.setBuffer(new Uint8Array([9, 8, 7]));
    assert.deepEqual([...f.palette], [1, 2, 3, 4, 5, 6], `${name}: palette after setBuffer`);
    f.setPalette(new Uint8Array([10, 11, 12]));
    assert.deepEqual([...f.buffer], [9, 8, 7], `${name}: pixels after setPalette`);
    assert.deepEqual([...f.palette], [10, 11, 12], name);
    f.setBuffer(new Uint8Array(0));
    assert.deepEqual([...f.palette], [10, 11, 12], `${name}: palette after an empty buffer`);
    f.setPalette(null);
    f.setBuffer(new Uint8Array([5]));
    assert.equal(f.palette, null, `${name}: no palette after setPalette(null) and setBuffer`);
    assert.deepEqual([...f.buffer], [5], name);
  }
});

test('members refuse a this that is not a Frame', () => {
  const message = 'Failed to unwrap exclusive reference of `Frame` type from napi value';
  const decoder = new Decoder(Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00\x3b', 'latin1'));
  const proto = Frame.prototype;
  for (const self of [{}, decoder, Object.create(proto), proto]) {
    assert.throws(() => Object.getOwnPropertyDescriptor(proto, 'width').get.call(self),
      { code: 'InvalidArg', message });
    assert.throws(() => proto.setBuffer.call(self, 5), { code: 'InvalidArg', message });
  }
});
