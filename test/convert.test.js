'use strict';

// Argument conversion rules, exercised through members whose argument kinds
// are known: Frame setters (u16, optional u8, boolean, enum), setRepeat
// (i16), DecodeOptions.setMemoryLimit (i64), hexToRgba (string list),
// rgbaToHex (byte array), indexedToRgba (optional u8).
const test = require('node:test');
const assert = require('node:assert/strict');
const g = require('..');

const frame = () => g.Frame.fromRgba(1, 1, new Uint8Array(4));

function fails(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else if (message !== undefined) assert.equal(e.message, message);
    return true;
  });
}

test('unsigned 16-bit: range after 32-bit coercion', () => {
  const cases = [
    [65535, 65535], [0, 0], [3.9, 3], [NaN, 0], [Infinity, 0], [2 ** 32 + 7, 7],
    [65536, 'Failed to convert u32 to u16'], [-1, 'Failed to convert u32 to u16'],
  ];
  for (const [input, expected] of cases) {
    const f = frame();
    if (typeof expected === 'number') {
      f.width = input;
      assert.equal(f.width, expected, `width = ${input}`);
    } else {
      fails(() => { f.width = input; }, 'GenericFailure', expected);
      assert.equal(f.width, 1, 'unchanged after a failed set');
    }
  }
});

test('numbers are never coerced from other types', () => {
  for (const [value, type] of [['5', 'String'], [true, 'Boolean'], [null, 'Null'],
    [undefined, 'Undefined'], [{}, 'Object'], [5n, 'Unknown'], [Symbol('s'), 'Symbol'],
    [() => 1, 'Function']]) {
    fails(() => { frame().delay = value; }, 'NumberExpected', new RegExp(`\\b${type}\\b`));
  }
});

test('optional unsigned 8-bit: null and undefined are absent, 0 is present', () => {
  const f = frame();
  f.transparent = 0;
  assert.equal(f.transparent, 0);
  f.transparent = 255;
  assert.equal(f.transparent, 255);
  fails(() => { f.transparent = 256; }, 'GenericFailure', 'Failed to convert u32 to u8');
  fails(() => { f.transparent = -1; }, 'GenericFailure', 'Failed to convert u32 to u8');
  assert.equal(f.transparent, 255);
  f.transparent = null;
  assert.equal(f.transparent, null);
  f.transparent = 7;
  f.transparent = undefined;
  assert.equal(f.transparent, null);
});

test('signed 16-bit and signed 64-bit readers', () => {
  const e = new g.Encoder(1, 1);
  for (const ok of [-32768, 32767, 0, -1]) e.setRepeat(ok);
  for (const bad of [32768, -32769]) fails(() => e.setRepeat(bad), 'GenericFailure', 'Failed to convert i32 to i16');
  fails(() => e.setRepeat('1'), 'NumberExpected');
  const o = new g.DecodeOptions();
  o.setMemoryLimit(1.9);
  o.setMemoryLimit(2 ** 40);
  fails(() => o.setMemoryLimit(5n), 'NumberExpected', /\bUnknown\b/);
});

test('booleans only: no truthiness', () => {
  const f = frame();
  f.interlaced = true;
  assert.equal(f.interlaced, true);
  for (const v of [1, 0, 'true', null, undefined]) {
    fails(() => { f.needsUserInput = v; }, 'BooleanExpected');
  }
  assert.equal(f.needsUserInput, false);
  fails(() => new g.DecodeOptions().allowUnknownBlocks(1), 'BooleanExpected');
  assert.equal(new g.DecodeOptions().allowUnknownBlocks(false), undefined);
});

test('enumerations read as signed 32-bit numbers', () => {
  const f = frame();
  f.dispose = 3.7;
  assert.equal(f.dispose, 3);
  fails(() => { f.dispose = 4; }, 'InvalidArg', 'value `4` does not match any variant of enum `DisposalMethod`');
  fails(() => { f.dispose = -1; }, 'InvalidArg', 'value `-1` does not match any variant of enum `DisposalMethod`');
  fails(() => { f.dispose = 'Keep'; }, 'NumberExpected',
    /^Failed to convert napi value into enum `DisposalMethod`\. \S/);
  assert.equal(f.dispose, 3);
});

test('byte arrays: any Uint8Array view, nothing else', () => {
  const backing = new Uint8Array([0, 0, 255, 0, 0, 255, 9, 9]);
  const view = new Uint8Array(backing.buffer, 2, 4);
  assert.deepEqual(g.rgbaToHex(view), ['#FF0000']);
  assert.deepEqual(g.rgbaToHex(Buffer.from([1, 2, 3, 4])), ['#01020304']);
  assert.deepEqual(g.rgbaToHex(new Uint8Array(0)), []);
  fails(() => g.rgbaToHex([255, 0, 0, 255]), 'InvalidArg', 'Get TypedArray info failed');
  fails(() => g.rgbaToHex(new ArrayBuffer(4)), 'InvalidArg', 'Get TypedArray info failed');
  fails(() => g.rgbaToHex(new DataView(new ArrayBuffer(4))), 'InvalidArg', 'Get TypedArray info failed');
  fails(() => g.rgbaToHex(new Uint8ClampedArray(4)), 'InvalidArg', /\b2\b/);
  fails(() => g.rgbaToHex(new Int16Array(2)), 'InvalidArg', /\b3\b/);
  fails(() => g.rgbaToHex(), 'InvalidArg', 'Get TypedArray info failed');
});

test('string lists: arrays of strings only, the first bad element decides', () => {
  assert.equal(g.hexToRgba([]).length, 0);
  fails(() => g.hexToRgba('#fff'), 'InvalidArg', 'Given napi value is not an array');
  fails(() => g.hexToRgba(['#fff', 5]), 'StringExpected', 'Value `Number 5 ` is not convertible to a string');
  fails(() => g.hexToRgba(['#fff', true]), 'StringExpected', /`Boolean true `/);
  fails(() => g.hexToRgba([{ a: 1 }]), 'StringExpected', /`Object \{"a":1\}`/);
  fails(() => g.hexToRgba([function named() {}]), 'StringExpected', /`function named\(\.\.\) `/);
  fails(() => g.hexToRgba([undefined]), 'StringExpected', /`Undefined`/);
  // eslint-disable-next-line no-sparse-arrays
  fails(() => g.hexToRgba(['#fff', , '#000']), 'StringExpected', /`Undefined`/);
  fails(() => g.hexToRgba(['#fff', 7, '#zz']), 'StringExpected', /Number 7/);
});

test('exceptions raised while describing a value reach the caller', () => {
  const thrown = new RangeError('from toJSON');
  assert.throws(() => g.hexToRgba([{ toJSON() { throw thrown; } }]), (e) => e === thrown);
  fails(() => g.hexToRgba([{ toJSON() { throw 5; } }]), 'GenericFailure', '5');
  const getterArray = ['#fff'];
  Object.defineProperty(getterArray, 1, { get() { throw new TypeError('element getter'); } });
  assert.throws(() => g.hexToRgba(getterArray), { name: 'TypeError', message: 'element getter' });
  // A Proxy is not an Array to Node-API, so its traps never run.
  const proxy = new Proxy(['#fff'], { get() { throw new SyntaxError('trap'); } });
  fails(() => g.hexToRgba(proxy), 'InvalidArg', 'Given napi value is not an array');
});

test('setters need exactly one argument; wrong this is reported first', () => {
  const set = Object.getOwnPropertyDescriptor(g.Frame.prototype, 'delay').set;
  fails(() => set.call(frame()), 'InvalidArg', '1 arguments required by received 0.');
  fails(() => { frame().delay = undefined; }, 'NumberExpected');
  fails(() => set.call({}, 'not a number'), 'InvalidArg',
    'Failed to unwrap exclusive reference of `Frame` type from napi value');
});

test('results: empty buffers are Buffers, absent values are null', () => {
  const out = g.hexToRgb([]);
  assert.ok(Buffer.isBuffer(out));
  assert.equal(out.length, 0);
  assert.equal(frame().palette, null);
  const big = g.indexedToRgba(new Uint8Array(5000), new Uint8Array([1, 2, 3]), 0);
  assert.ok(Buffer.isBuffer(big));
  assert.equal(big.length, 20000);
  assert.deepEqual([...big.subarray(0, 8)], [1, 2, 3, 255, 1, 2, 3, 255]);
});
