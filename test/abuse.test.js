'use strict';

// API abuse: every function, constructor, method, getter and setter is
// called with every kind of wrong value in every argument position, with
// foreign `this` values and with arguments left out. Each call either
// throws an Error or, where the value is one the argument's kind accepts,
// behaves as documented; an object whose call failed is unchanged and
// still works. The calls are generated from the table of members below.
const test = require('node:test');
const assert = require('node:assert/strict');
const { isProxy } = require('node:util').types;
const g = require('..');
const { gif } = require('./helpers/gif');

const { Encoder, Decoder, DecodeOptions, Frame, NeuQuant, ColorOutput, Animation } = g;

const STATUS_NAMES = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected', 'NumberExpected',
  'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException', 'Cancelled', 'EscapeCalledTwice',
  'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'BigintExpected', 'DateExpected',
  'ArrayBufferExpected', 'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);

const PAL4 = [0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255];
const bytes = (...b) => new Uint8Array(b.flat());
const frame2x2 = () => Frame.fromIndexedPixels(2, 2, bytes(0, 1, 2, 3));
const twoFrames = () => gif().header().screen({ width: 2, height: 2, colors: PAL4 })
  .gce({ delay: 4, transparent: 1 }).image({ width: 2, height: 2, indices: [0, 1, 2, 3] })
  .image({ width: 2, height: 2, colors: [9, 9, 9, 8, 8, 8], indices: [1, 0, 1, 0] }).trailer().build();

// ---- The values thrown at every argument position ----------------------

const thrownByToJSON = new Error('toJSON refuses');
function detached() {
  const view = new Uint8Array(8);
  structuredClone(view.buffer, { transfer: [view.buffer] });
  return view;
}
function revokedProxy() {
  const { proxy, revoke } = Proxy.revocable({}, {});
  revoke();
  return proxy;
}
function throwingElement() {
  const list = ['#fff'];
  Object.defineProperty(list, 1, { get() { throw thrownByToJSON; }, enumerable: true });
  return list;
}
function sparse(length) {
  const list = ['#fff'];
  list.length = length;
  return list;
}

const BAD = [
  ['undefined', () => undefined], ['null', () => null], ['true', () => true], ['false', () => false],
  ['0', () => 0], ['-0', () => -0], ['-1', () => -1], ['1.5', () => 1.5], ['2**31', () => 2 ** 31],
  ['2**32', () => 2 ** 32], ['2**53', () => 2 ** 53], ['-(2**53)', () => -(2 ** 53)], ['MAX_VALUE', () => Number.MAX_VALUE],
  ['NaN', () => NaN], ['Infinity', () => Infinity], ['-Infinity', () => -Infinity],
  ['BigInt', () => 10n], ['Symbol', () => Symbol('s')], ["'1'", () => '1'], ["''", () => ''],
  ['{}', () => ({})], ['[]', () => []], ['[1, 2]', () => [1, 2]], ['function', () => function named() {}],
  ['Date', () => new Date(0)], ['Proxy of {}', () => new Proxy({}, {})], ['revoked Proxy', revokedProxy],
  ['Proxy of Uint8Array', () => new Proxy(new Uint8Array(4), {})], ['Proxy of array', () => new Proxy(['#fff'], {})],
  ['throwing valueOf', () => ({ valueOf() { throw thrownByToJSON; } })],
  ['throwing toJSON', () => ({ toJSON() { throw thrownByToJSON; } })],
  ['[throwing toJSON]', () => [{ toJSON() { throw thrownByToJSON; } }]],
  ['[throwing toJSON, number 5]', () => [{ toJSON() { throw 5; } }]], // eslint-disable-line no-throw-literal
  ['[BigInt]', () => [10n]], ['[Symbol]', () => [Symbol('s')]], ['[cyclic]', () => { const o = {}; o.o = o; return [o]; }],
  ['[throwing getter]', throwingElement], ['sparse 100000', () => sparse(100000)], ['sparse 2**32-1', () => sparse(2 ** 32 - 1)],
  ['ArrayBuffer', () => new ArrayBuffer(4)], ['DataView', () => new DataView(new ArrayBuffer(4))],
  ['Uint8ClampedArray', () => new Uint8ClampedArray(4)], ['Int8Array', () => new Int8Array(4)],
  ['Uint16Array', () => new Uint16Array(2)], ['Float64Array', () => new Float64Array(1)],
  ['detached Uint8Array', detached], ['empty Uint8Array', () => new Uint8Array(0)],
  ['odd view', () => new Uint8Array(new ArrayBuffer(16), 3, 5)], ['Buffer', () => Buffer.from([1, 2, 3, 4])],
  ['Frame', frame2x2], ['Encoder', () => new Encoder(1, 1)], ['DecodeOptions', () => new DecodeOptions()],
  ['Decoder', () => new Decoder(twoFrames())], ['NeuQuant', () => new NeuQuant(1, 2, new Uint8Array(8))],
  ['Object.create(Frame.prototype)', () => Object.create(Frame.prototype)],
  ['Animation', () => new Animation(twoFrames())],
];

// ---- What each argument kind accepts -------------------------------------

const uint32 = (v) => (Number.isFinite(v) ? ((Math.trunc(v) % 2 ** 32) + 2 ** 32) % 2 ** 32 : 0);
const int32 = (v) => { const u = uint32(v); return u >= 2 ** 31 ? u - 2 ** 32 : u; };
const absent = (v) => v === undefined || v === null;
function isArrayOfStrings(v) {
  if (isProxy(v) || !Array.isArray(v)) return false;
  try {
    for (let i = 0; i < v.length; i++) if (typeof v[i] !== 'string') return false;
  } catch {
    return false;
  }
  return true;
}
// Whether `v` is a working instance of class `name` (an object made from
// the prototype alone, or a Proxy of an instance, is not).
function isInstance(name, v) {
  if (isProxy(v)) return false;
  try { PROBES[name].call(v); return true; } catch { return false; }
}

const PROBES = {
  Frame: Object.getOwnPropertyDescriptor(Frame.prototype, 'width').get,
  Encoder: Object.getOwnPropertyDescriptor(Encoder.prototype, 'width').get,
  Decoder: Object.getOwnPropertyDescriptor(Decoder.prototype, 'width').get,
  NeuQuant: NeuQuant.prototype.colorMapRgb,
  Animation: Object.getOwnPropertyDescriptor(Animation.prototype, 'width').get,
  // readInfo of nothing fails, but only after `this` was found good.
  DecodeOptions() {
    try { DecodeOptions.prototype.readInfo.call(this, new Uint8Array(0)); } catch (e) {
      if (!e.message.startsWith('Failed to create a GIF decoder')) throw e;
    }
  },
};

// kind -> does a value pass the conversion of its kind (range checks
// included)? A value that does not must make the call throw; one that does
// may still be refused by the member's own checks.
const KINDS = {
  u32: (v) => typeof v === 'number',
  u16: (v) => typeof v === 'number' && uint32(v) < 2 ** 16,
  u8: (v) => typeof v === 'number' && uint32(v) < 2 ** 8,
  i32: (v) => typeof v === 'number',
  i16: (v) => typeof v === 'number' && int32(v) >= -(2 ** 15) && int32(v) < 2 ** 15,
  i64: (v) => typeof v === 'number',
  bool: (v) => typeof v === 'boolean',
  bytes: (v) => !isProxy(v) && v instanceof Uint8Array,
  strings: isArrayOfStrings,
  optBool: (v) => absent(v) || typeof v === 'boolean',
  optU8: (v) => absent(v) || KINDS.u8(v),
  optBytes: (v) => absent(v) || KINDS.bytes(v),
  frame: (v) => isInstance('Frame', v),
  optOptions: (v) => absent(v) || isInstance('DecodeOptions', v),
};

// ---- The members ---------------------------------------------------------

// Each class: how to make a fresh instance, what of it can be observed, a
// use that must keep working, its constructor's arguments, and its
// methods' and setters' arguments as [kind, valid value] pairs.
const probeGifs = [
  twoFrames(),
  gif().header().screen({ width: 2, height: 2, colors: PAL4 }).image({ left: 1, width: 2, height: 2, indices: [1, 1, 1, 1] }).trailer().build(),
  gif().header().screen({ width: 2, height: 2, colors: PAL4 }).image({ width: 2, height: 2, indices: [2, 2, 2, 2] })
    .raw(0x2a, 1, 7, 0).image({ width: 3, height: 2, indices: [3, 3, 3, 3, 3, 3] }).trailer().build(),
];
function describeDecoding(o) {
  return probeGifs.map((bytes) => {
    const out = [];
    try {
      const d = o.readInfo(bytes);
      for (let f; (f = d.readNextFrame()) !== null;) out.push(f.buffer.toString('hex'));
      out.push('end');
    } catch (e) { out.push(e.message); }
    return out;
  });
}
function snapshotFrame(f) {
  return [f.delay, f.dispose, f.transparent, f.needsUserInput, f.top, f.left, f.width, f.height, f.interlaced,
    f.buffer.toString('hex'), f.palette?.toString('hex') ?? null];
}

const CLASSES = {
  Frame: {
    make: () => { const f = Frame.fromIndexedPixels(2, 2, bytes(0, 1, 2, 3), bytes(PAL4), 1); f.delay = 9; return f; },
    snapshot: snapshotFrame,
    works: (f) => { const e = new Encoder(f.width, f.height, bytes(PAL4)); e.addFrame(f); return new Decoder(e.getBuffer()).readNextFrame().buffer; },
    methods: { setBuffer: [['bytes', bytes(3, 2, 1, 0)]], setPalette: [['optBytes', bytes(1, 2, 3)]] },
    setters: {
      delay: 'u16', dispose: 'i32', transparent: 'optU8', needsUserInput: 'bool',
      top: 'u16', left: 'u16', width: 'u16', height: 'u16', interlaced: 'bool',
    },
    statics: {
      fromRgba: [['u16', 1], ['u16', 1], ['bytes', bytes(1, 2, 3, 255)], ['optU8', 10]],
      fromRgb: [['u16', 1], ['u16', 1], ['bytes', bytes(1, 2, 3)], ['optU8', 10]],
      fromHex: [['u16', 1], ['u16', 2], ['strings', ['#abc', '#12345678']], ['optU8', 10]],
      fromIndexedPixels: [['u16', 2], ['u16', 1], ['bytes', bytes(0, 1)], ['optBytes', bytes(PAL4)], ['optU8', 1]],
    },
  },
  Encoder: {
    make: () => { const e = new Encoder(2, 2, bytes(PAL4)); e.setRepeat(2); return e; },
    snapshot: (e) => [e.width, e.height, e.palette?.toString('hex'), e.getBuffer().toString('hex')],
    works: (e) => { e.addFrame(frame2x2()); return new Decoder(e.getBuffer()).readNextFrame().buffer; },
    construct: [['u16', 2], ['u16', 2], ['optBytes', bytes(PAL4)]],
    methods: { addFrame: [['frame', frame2x2]], getBuffer: [], setRepeat: [['i16', 3]], setOptimize: [['bool', true]] },
  },
  DecodeOptions: {
    make: () => {
      const o = new DecodeOptions();
      o.setColorOutput(ColorOutput.Rgba);
      o.setMemoryLimit(16);
      o.checkFrameConsistency(true);
      o.checkLzwEndCode(true);
      return o;
    },
    snapshot: describeDecoding,
    works: (o) => o.readInfo(twoFrames()).readNextFrame().buffer,
    construct: [],
    methods: {
      allowUnknownBlocks: [['bool', true]], checkFrameConsistency: [['bool', false]], checkLzwEndCode: [['bool', false]],
      readInfo: [['bytes', twoFrames()]], setColorOutput: [['i32', 1]], setMemoryLimit: [['i64', 1000]],
      skipFrameDecoding: [['bool', true]],
    },
  },
  Decoder: {
    make: () => new Decoder(twoFrames()),
    snapshot: (d) => [d.width, d.height, d.bgColor, d.globalPalette?.toString('hex'), d.loops, d.bufferSize, d.lineLength,
      d.palette.toString('hex')],
    // The first frame is still the next one: nothing was read.
    works: (d) => { const f = d.readNextFrame(); assert.equal(f.delay, 4); return f.buffer; },
    construct: [['bytes', twoFrames()], ['optOptions', () => new DecodeOptions()]],
    methods: { nextFrameInfo: [], readNextFrame: [] },
  },
  NeuQuant: {
    make: () => new NeuQuant(1, 4, bytes(1, 2, 3, 255, 200, 100, 50, 255, 9, 9, 9, 0, 0, 0, 0, 0)),
    snapshot: (n) => [n.colorMapRgba().toString('hex'), n.indexOf(bytes(1, 2, 3, 4)), n.lookup(0).toString('hex')],
    works: (n) => n.colorMapRgb(),
    construct: [['i32', 1], ['u32', 4], ['bytes', bytes(1, 2, 3, 4, 5, 6, 7, 8)]],
    methods: {
      colorMapRgb: [], colorMapRgba: [], indexOf: [['bytes', bytes(1, 2, 3, 4)]], lookup: [['u32', 0]],
      mapPixel: [['bytes', bytes(1, 2, 3, 4)]],
    },
  },
  Animation: {
    make: () => new Animation(twoFrames()),
    snapshot: (a) => [a.width, a.height, a.loops],
    // The first frame is still the next one: nothing was read.
    works: (a) => { const f = a.readNextFrame(); assert.equal(f.delay, 4); return f.buffer; },
    construct: [['bytes', twoFrames()], ['optOptions', () => new DecodeOptions()]],
    methods: { readNextFrame: [] },
  },
};

const FUNCTIONS = {
  rgbaToHex: [['bytes', bytes(1, 2, 3, 4)], ['optBool', true], ['optBool', true]],
  rgbToHex: [['bytes', bytes(1, 2, 3)], ['optBool', true]],
  hexToRgba: [['strings', ['#fff', '01020304']]],
  hexToRgb: [['strings', ['#fff', '010203']]],
  indexedToRgba: [['bytes', bytes(0, 1)], ['bytes', bytes(PAL4)], ['optU8', 0]],
  indexedToHex: [['bytes', bytes(0, 1)], ['bytes', bytes(PAL4)], ['optU8', 0], ['optBool', true], ['optBool', false]],
  optimize: [['bytes', twoFrames], ['optOptions', () => new DecodeOptions()]],
};

// ---- Running a call ------------------------------------------------------

const value = (v) => (typeof v === 'function' && v.length === 0 && !v.prototype ? v() : v);

// What a call did, in comparable form.
function outcome(fn) {
  let result;
  try {
    result = fn();
  } catch (e) {
    return { error: e };
  }
  return { result: normalise(result) };
}
function normalise(v) {
  if (v instanceof Frame) return ['Frame', snapshotFrame(v)];
  if (v instanceof Decoder) return ['Decoder', CLASSES.Decoder.snapshot(v)];
  if (v instanceof Encoder) return ['Encoder', CLASSES.Encoder.snapshot(v)];
  if (v instanceof NeuQuant) return ['NeuQuant', CLASSES.NeuQuant.snapshot(v)];
  if (v instanceof DecodeOptions) return ['DecodeOptions', describeDecoding(v)];
  if (v instanceof Animation) return ['Animation', CLASSES.Animation.snapshot(v)];
  if (Buffer.isBuffer(v)) return ['Buffer', v.toString('hex')];
  return v;
}
// A thrown value is an Error: the module's own, with a status name as its
// code, or the very Error that JavaScript code called by the module threw
// (a toJSON of ours, or JSON.stringify refusing a cyclic object).
function assertError(e, where) {
  assert.ok(e instanceof Error, `${where}: threw a non-Error ${String(e)}`);
  if (e === thrownByToJSON || (e instanceof TypeError && /circular/.test(e.message))) return;
  assert.ok(STATUS_NAMES.has(e.code), `${where}: code ${e.code}, message ${e.message}`);
  assert.equal(typeof e.message, 'string');
}
function comparable(o) {
  return o.error ? { code: o.error.code, message: o.error.message, same: o.error === thrownByToJSON } : o;
}

let calls = 0;

// Calls `invoke(args)` with each bad value in each position of `signature`
// (and with the valid arguments cut short), on a fresh receiver each time.
function abuse(name, signature, makeReceiver, invoke, cls) {
  const valid = () => signature.map(([, v]) => value(v));
  const attempt = (args, mustThrow, where) => {
    const receiver = makeReceiver();
    const before = cls ? cls.snapshot(receiver) : null;
    const o = outcome(() => invoke(receiver, args));
    calls++;
    if (mustThrow) assert.ok(o.error, `${where}: should have thrown`);
    if (o.error) {
      assertError(o.error, where);
      if (cls) {
        assert.deepEqual(cls.snapshot(receiver), before, `${where}: changed the object`);
        assert.doesNotThrow(() => cls.works(receiver), `${where}: the object no longer works`);
      }
    }
    return o;
  };
  assert.ok(!attempt(valid(), false, `${name}(valid)`).error, `${name} with valid arguments`);
  signature.forEach(([kind], slot) => {
    for (const [label, make] of BAD) {
      const args = valid();
      args[slot] = make();
      attempt(args, !KINDS[kind](args[slot]), `${name} argument ${slot} = ${label}`);
    }
    // Buffers: a detached view reads as empty, a view at an offset as its
    // own bytes, a Buffer as a Uint8Array.
    if (kind === 'bytes' || kind === 'optBytes') {
      const plain = valid()[slot];
      const twins = [
        [detached(), new Uint8Array(0)],
        [(() => { const big = new Uint8Array(plain.length + 7).fill(0xee); big.set(plain, 3); return big.subarray(3, 3 + plain.length); })(), plain],
        [Buffer.from(plain), plain],
      ];
      for (const [odd, same] of twins) {
        const a = valid(); a[slot] = odd;
        const b = valid(); b[slot] = same;
        assert.deepEqual(comparable(attempt(a, false, `${name} argument ${slot} as a view`)),
          comparable(attempt(b, false, `${name} argument ${slot} as a plain array`)), `${name} argument ${slot}`);
      }
    }
  });
  // Arguments left out at the end read as undefined.
  for (let count = 0; count < signature.length; count++) {
    const args = valid().slice(0, count);
    const mustThrow = signature.slice(count).some(([kind]) => !KINDS[kind](undefined));
    attempt(args, mustThrow, `${name} with ${count} argument(s)`);
  }
}

test('sparse and huge string lists fail at their first bad element, without allocating for their length', () => {
  for (const length of [2, 100000, 2 ** 32 - 1]) {
    assert.throws(() => g.hexToRgba(sparse(length)),
      { code: 'StringExpected', message: 'Value `Undefined` is not convertible to a string' }, `length ${length}`);
    assert.throws(() => Frame.fromHex(1, 1, sparse(length)), { code: 'StringExpected' });
  }
});

test('NeuQuant refuses colour counts whose state no memory could hold, before allocating it', () => {
  for (const count of [2 ** 24 + 1, 2 ** 31, -1]) {
    assert.throws(() => new NeuQuant(1, count, new Uint8Array(8)), { code: 'GenericFailure', message: 'out of memory' }, `${count}`);
  }
});

test('the table covers every member of the module', () => {
  const listed = new Set(Object.keys(FUNCTIONS));
  for (const [name, exported] of Object.entries(g)) {
    if (typeof exported !== 'function') continue;
    if (!CLASSES[name]) { assert.ok(listed.has(name), `function ${name} has no entry`); continue; }
    const cls = CLASSES[name];
    const statics = Object.getOwnPropertyNames(exported).filter((n) => typeof exported[n] === 'function' && !['arguments', 'caller'].includes(n));
    assert.deepEqual(statics.sort(), Object.keys(cls.statics ?? {}).sort(), `${name} statics`);
    for (const [member, d] of Object.entries(Object.getOwnPropertyDescriptors(exported.prototype))) {
      if (member === 'constructor') continue;
      if (d.set) assert.ok(cls.setters?.[member], `${name}.${member} setter has no entry`);
      else if (!d.get) assert.ok(cls.methods?.[member], `${name}.${member} has no entry`);
    }
  }
});

test('exported functions', () => {
  for (const [name, signature] of Object.entries(FUNCTIONS)) {
    abuse(name, signature, () => null, (_, args) => g[name](...args));
    // `this` plays no part.
    const args = signature.map(([, v]) => value(v));
    const expected = comparable(outcome(() => g[name](...args)));
    for (const [, self] of BAD) assert.deepEqual(comparable(outcome(() => g[name].apply(self(), args))), expected, name);
  }
});

test('constructors and static factories', () => {
  for (const [name, cls] of Object.entries(CLASSES)) {
    const C = g[name];
    if (cls.construct) abuse(`new ${name}`, cls.construct, () => null, (_, args) => new C(...args));
    for (const [method, signature] of Object.entries(cls.statics ?? {})) {
      abuse(`${name}.${method}`, signature, () => null, (_, args) => C[method](...args));
      const args = signature.map(([, v]) => value(v));
      const expected = comparable(outcome(() => C[method](...args)));
      for (const [, self] of BAD) assert.deepEqual(comparable(outcome(() => C[method].apply(self(), args))), expected, `${name}.${method}`);
    }
  }
  assert.throws(() => new Frame(), { message: 'Class contains no `constructor`, can not new it!' });
  // Called without new, a constructor refuses an object that already
  // wraps a native object.
  for (const [name, cls] of Object.entries(CLASSES)) {
    if (!cls.construct) continue;
    const victim = CLASSES.Frame.make();
    const before = snapshotFrame(victim);
    assert.throws(() => Reflect.apply(g[name], victim, cls.construct.map(([, v]) => value(v))), Error);
    assert.deepEqual(snapshotFrame(victim), before);
  }
});

test('methods, getters and setters with bad arguments', () => {
  for (const [name, cls] of Object.entries(CLASSES)) {
    const proto = g[name].prototype;
    for (const [method, signature] of Object.entries(cls.methods ?? {})) {
      abuse(`${name}.${method}`, signature, cls.make, (self, args) => proto[method].apply(self, args), cls);
    }
    for (const [property, kind] of Object.entries(cls.setters ?? {})) {
      const { set } = Object.getOwnPropertyDescriptor(proto, property);
      const current = cls.make()[property];
      abuse(`${name}.${property} =`, [[kind, current]], cls.make, (self, args) => set.apply(self, args), cls);
      const f = cls.make();
      const before = cls.snapshot(f);
      assert.throws(() => set.call(f), { code: 'InvalidArg', message: '1 arguments required by received 0.' });
      assert.deepEqual(cls.snapshot(f), before);
    }
  }
});

test('every instance member refuses a this that is not its class, and the real object is untouched', (t) => {
  for (const [name, cls] of Object.entries(CLASSES)) {
    const proto = g[name].prototype;
    const real = cls.make();
    const before = cls.snapshot(real);
    const foreign = [
      ...BAD.map(([label, make]) => [label, make()]),
      ['Proxy of a real instance', new Proxy(real, {})],
      ['an object with its prototype', Object.create(proto)],
      ['the prototype', proto],
      ...Object.entries(CLASSES).filter(([other]) => other !== name).map(([other, c]) => [other, c.make()]),
    ].filter(([, v]) => !isInstance(name, v));
    const message = `Failed to unwrap exclusive reference of \`${name}\` type from napi value`;
    for (const [member, d] of Object.entries(Object.getOwnPropertyDescriptors(proto))) {
      if (member === 'constructor') continue;
      const args = (cls.methods?.[member] ?? []).map(([, v]) => value(v));
      const uses = [];
      if (d.get) uses.push(['get', (self) => d.get.call(self)]);
      if (d.set) uses.push(['set', (self) => d.set.call(self, real[member])]);
      if (typeof d.value === 'function') uses.push(['call', (self) => d.value.apply(self, args)]);
      for (const [how, use] of uses) {
        for (const [label, self] of foreign) {
          calls++;
          assert.throws(() => use(self), (e) => {
            assert.ok(e instanceof Error);
            assert.equal(e.message, message, `${name}.${member} ${how} with this = ${label}`);
            assert.ok(STATUS_NAMES.has(e.code));
            return true;
          }, `${name}.${member} ${how} with this = ${label}`);
        }
      }
    }
    assert.deepEqual(cls.snapshot(real), before);
    cls.works(real);
  }
  t.diagnostic(`abusive calls made in this file: ${calls}`);
});

