'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const g = require('..');

const bytes = (...b) => new Uint8Array(b);

test('rgbaToHex and rgbToHex formatting', () => {
  const cases = [
    [() => g.rgbaToHex(bytes(255, 0, 0, 255)), ['#FF0000']],
    [() => g.rgbaToHex(bytes(255, 0, 0, 128)), ['#FF000080']],
    [() => g.rgbaToHex(bytes(255, 0, 0, 255), true), ['#FF0000FF']],
    [() => g.rgbaToHex(bytes(255, 170, 0, 255), null, true), ['#FA0']],
    [() => g.rgbaToHex(bytes(255, 170, 0, 255), true, true), ['#FA0F']],
    [() => g.rgbaToHex(bytes(171, 205, 239, 255), false, true), ['#ABCDEF']],
    [() => g.rgbaToHex(bytes(0, 0, 0, 0)), ['#00000000']],
    [() => g.rgbaToHex(bytes(0, 0, 0, 0), undefined, true), ['#0000']],
    [() => g.rgbaToHex(bytes(1, 2, 3, 4, 255, 255, 255, 255), false, false), ['#01020304', '#FFFFFF']],
    [() => g.rgbToHex(bytes(10, 11, 12)), ['#0A0B0C']],
    [() => g.rgbToHex(bytes(17, 34, 51), true), ['#123']],
    [() => g.rgbToHex(bytes(17, 34, 52), true), ['#112234']],
    [() => g.rgbToHex(bytes()), []],
  ];
  for (const [call, expected] of cases) assert.deepEqual(call(), expected, call.toString());
});

test('rgbaToHex and rgbToHex length checks', () => {
  assert.throws(() => g.rgbaToHex(bytes(1, 2, 3, 4, 5)),
    { code: 'InvalidArg', message: 'RGBA length must be a multiple of 4' });
  assert.throws(() => g.rgbToHex(bytes(1, 2, 3, 4)),
    { code: 'InvalidArg', message: 'RGB length must be a multiple of 3' });
});

test('hexToRgba parsing', () => {
  const cases = [
    ['#fff', [255, 255, 255, 255]], ['fff', [255, 255, 255, 255]], ['##fff', [255, 255, 255, 255]],
    ['#ffffff', [255, 255, 255, 255]], ['#0000', [0, 0, 0, 0]], ['#1A2B3C4D', [26, 43, 60, 77]],
    ['#+F+F+F', [15, 15, 15, 255]], ['aBc', [170, 187, 204, 255]], ['#12345678', [18, 52, 86, 120]],
  ];
  for (const [text, expected] of cases) assert.deepEqual([...g.hexToRgba([text])], expected, text);
  assert.deepEqual([...g.hexToRgba(['#f00', '#00ff0080'])], [255, 0, 0, 255, 0, 255, 0, 128]);
});

test('hexToRgb parsing', () => {
  assert.deepEqual([...g.hexToRgb(['#abc', '102030'])], [170, 187, 204, 16, 32, 48]);
});

test('hex parse failures name the text or the bad digit', () => {
  const cases = [
    [g.hexToRgba, '#fffff', 'InvalidArg', 'Invalid hex: fffff'],
    [g.hexToRgba, '#', 'InvalidArg', 'Invalid hex: '],
    [g.hexToRgba, ' #fff', 'InvalidArg', 'Invalid hex:  #fff'],
    [g.hexToRgba, '#fff  ', 'InvalidArg', 'Invalid hex: fff  '],
    [g.hexToRgba, '#fff ', 'GenericFailure', 'Failed to parse hex to RGBA: invalid digit found in string'],
    [g.hexToRgba, '#ggg', 'GenericFailure', 'Failed to parse hex to RGBA: invalid digit found in string'],
    [g.hexToRgba, '#++++', 'GenericFailure', 'Failed to parse hex to RGBA: invalid digit found in string'],
    [g.hexToRgba, '#-F-F-F', 'GenericFailure', 'Failed to parse hex to RGBA: invalid digit found in string'],
    [g.hexToRgba, 'éééé', 'GenericFailure', 'Failed to parse hex to RGBA: invalid digit found in string'],
    [g.hexToRgb, '#abcd', 'InvalidArg', 'Invalid hex: abcd'],
    [g.hexToRgb, '#abcdef01', 'InvalidArg', 'Invalid hex: abcdef01'],
    [g.hexToRgb, '#zzzzzz', 'GenericFailure', 'Failed to convert hex to rgba: invalid digit found in string'],
  ];
  for (const [fn, text, code, message] of cases) {
    assert.throws(() => fn([text]), { code, message }, text);
  }
  // The first bad string decides, even when a later one is bad too.
  assert.throws(() => g.hexToRgba(['#fff', '#12345', '#ggg']), { message: 'Invalid hex: 12345' });
});

test('indexedToRgba expands through the palette with one alpha for all pixels', () => {
  const idx = bytes(0, 1);
  const pal = bytes(255, 0, 0, 0, 0, 255);
  const opaque = [255, 0, 0, 255, 0, 0, 255, 255];
  assert.deepEqual([...g.indexedToRgba(idx, pal, 0)], opaque);
  assert.deepEqual([...g.indexedToRgba(idx, pal, 7)], opaque);
  assert.deepEqual([...g.indexedToRgba(idx, pal, 255)], opaque);
  assert.deepEqual([...g.indexedToRgba(idx, pal)], [255, 0, 0, 0, 0, 0, 255, 0]);
  assert.deepEqual([...g.indexedToRgba(idx, pal, null)], [255, 0, 0, 0, 0, 0, 255, 0]);
  assert.throws(() => g.indexedToRgba(idx, pal, 256),
    { code: 'GenericFailure', message: 'Failed to convert u32 to u8' });
  assert.equal(g.indexedToRgba(bytes(), bytes()).length, 0);
  // A trailing incomplete triple is never read.
  assert.deepEqual([...g.indexedToRgba(bytes(0, 0), bytes(1, 2, 3, 4), 0)], [1, 2, 3, 255, 1, 2, 3, 255]);
});

test('indexedToHex formats like rgbaToHex of the expanded pixels', () => {
  const pal = bytes(255, 0, 0);
  const cases = [
    [[], ['#FF000000']], [[0], ['#FF0000']], [[0, undefined, true], ['#F00']],
    [[undefined, true], ['#FF000000']], [[0, true], ['#FF0000FF']], [[null, true, true], ['#F000']],
  ];
  for (const [args, expected] of cases) {
    assert.deepEqual(g.indexedToHex(bytes(0), pal, ...args), expected, JSON.stringify(args));
  }
  assert.deepEqual(g.indexedToHex(bytes(), bytes()), []);
});

test('indices without a whole palette entry are refused, nothing read past the palette', () => {
  for (const fn of [g.indexedToRgba, g.indexedToHex]) {
    assert.throws(() => fn(bytes(0, 1), bytes(1, 2, 3, 4, 5), 0), (e) => {
      assert.equal(e.code, 'InvalidArg');
      assert.match(e.message, /\b1\b.*\b1 colors?\b/);
      return true;
    });
    assert.throws(() => fn(bytes(0), bytes()), { code: 'InvalidArg' });
  }
});
