'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const gifsmith = require('..');

const CLASSES = ['Encoder', 'Decoder', 'DecodeOptions', 'Frame', 'NeuQuant'];
// Exports added since, after those above, in this order.
const ADDED = ['Animation', 'optimize'];

test('exports: functions and enumerations first, in order, then the five classes, then those added since', () => {
  const keys = Object.keys(gifsmith);
  assert.deepEqual(keys.slice(0, 8), [
    'rgbaToHex', 'rgbToHex', 'hexToRgba', 'hexToRgb', 'indexedToRgba', 'indexedToHex',
    'ColorOutput', 'DisposalMethod',
  ]);
  assert.deepEqual([...keys.slice(8, 13)].sort(), [...CLASSES].sort());
  assert.deepEqual(keys.slice(13), ADDED);
  for (const name of keys.slice(0, 6)) {
    assert.equal(typeof gifsmith[name], 'function');
    assert.equal(gifsmith[name].name, name);
  }
  for (const name of [...CLASSES, ...ADDED]) assert.equal(gifsmith[name].name, name);
});

test('enumerations are plain, unfrozen objects without reverse mapping', () => {
  const { ColorOutput, DisposalMethod } = gifsmith;
  assert.deepEqual(Object.entries(ColorOutput), [['Rgba', 0], ['IndexedPixels', 1]]);
  assert.deepEqual(Object.entries(DisposalMethod),
    [['Any', 0], ['Keep', 1], ['Background', 2], ['Previous', 3]]);
  assert.equal(ColorOutput[1], undefined);
  assert.equal(Object.isFrozen(DisposalMethod), false);
  const d = Object.getOwnPropertyDescriptor(DisposalMethod, 'Background');
  assert.deepEqual(d, { value: 2, writable: true, enumerable: true, configurable: true });
});

// Members in definition order with their kinds; '*' marks a static method.
const MEMBERS = {
  Encoder: ['addFrame()', 'getBuffer()', 'palette get', 'setRepeat()', 'width get', 'height get',
    'setOptimize()'],
  NeuQuant: ['colorMapRgb()', 'colorMapRgba()', 'indexOf()', 'lookup()', 'mapPixel()'],
  Frame: ['buffer get', 'palette get', 'setBuffer()', 'setPalette()', 'delay get/set',
    'dispose get/set', 'transparent get/set', 'needsUserInput get/set', 'top get/set',
    'left get/set', 'width get/set', 'height get/set', 'interlaced get/set'],
  DecodeOptions: ['allowUnknownBlocks()', 'checkFrameConsistency()', 'checkLzwEndCode()',
    'readInfo()', 'setColorOutput()', 'setMemoryLimit()', 'skipFrameDecoding()'],
  Decoder: ['bgColor get', 'bufferSize get', 'globalPalette get', 'height get', 'lineLength get',
    'loops get', 'nextFrameInfo()', 'palette get', 'readNextFrame()', 'width get'],
  Animation: ['height get', 'loops get', 'readNextFrame()', 'width get'],
};

function describeMember(proto, name) {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  if ('value' in d) {
    assert.equal(d.writable && d.enumerable && d.configurable, true, `${name} attributes`);
    return `${name}()`;
  }
  assert.equal(d.enumerable && d.configurable, true, `${name} attributes`);
  return `${name} ${d.set ? 'get/set' : 'get'}`;
}

test('class members are defined in order with the instance attributes', () => {
  for (const [cls, members] of Object.entries(MEMBERS)) {
    const proto = gifsmith[cls].prototype;
    const names = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor');
    assert.deepEqual(names.map((n) => describeMember(proto, n)), members, cls);
  }
});

test('Frame factories are static, hidden and fixed', () => {
  const { Frame } = gifsmith;
  assert.deepEqual(Object.keys(Frame), []);
  for (const name of ['fromHex', 'fromIndexedPixels', 'fromRgb', 'fromRgba']) {
    const d = Object.getOwnPropertyDescriptor(Frame, name);
    assert.equal(typeof d.value, 'function');
    assert.equal(d.writable || d.enumerable || d.configurable, false, name);
  }
  const original = Frame.fromRgba;
  assert.equal(Reflect.set(Frame, 'fromRgba', null), false);
  assert.throws(() => { Frame.fromRgba = null; }, TypeError); // this file is strict
  assert.equal(Frame.fromRgba, original);
});

test('getter-only properties cannot be assigned', () => {
  const encoder = new gifsmith.Encoder(3, 4);
  assert.equal(Reflect.set(encoder, 'width', 5), false); // what sloppy-mode code does
  assert.equal(encoder.width, 3);
  assert.throws(() => { encoder.height = 9; }, TypeError);
  assert.equal(encoder.height, 4);
});

test('new Frame() is refused, other constructors take their arguments', () => {
  const { Frame, DecodeOptions } = gifsmith;
  for (let i = 0; i < 2; i++) {
    assert.throws(() => new Frame(), (e) => {
      assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
      assert.equal('code' in e, false);
      return true;
    });
    assert.ok(Frame.fromRgba(1, 1, new Uint8Array(4)) instanceof Frame);
  }
  assert.ok(new DecodeOptions() instanceof DecodeOptions);
  assert.ok(new DecodeOptions(1, 2, 3) instanceof DecodeOptions);
});
