'use strict';

// The asynchronous members: the same results as the synchronous ones, in
// call order however many calls are in flight, inputs copied at the call,
// the synchronous members' errors, the busy rule, the pool size, objects
// dropped with calls pending, and worker threads, including ones stopped
// in the middle of their work. Scripts that need gc() or must end on their
// own run in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const g = require('..');
const { gif, prng } = require('./helpers/gif');
const { EXACT, noisyPan } = require('./helpers/sequences');

const { Encoder, Decoder, DecodeOptions, Frame, NeuQuant, ColorOutput, Animation } = g;
const ENTRY = path.join(__dirname, '..');

// ---- Inputs ----------------------------------------------------------------

// RGBA pixels: a gradient with noise, `colours` distinct colours at most
// when given (an exact palette), and some fully transparent pixels.
function rgbaPixels(width, height, seed, { colours = 0, transparent = false } = {}) {
  const next = prng(seed);
  const out = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const x = i % width;
    const y = Math.floor(i / width);
    if (colours) {
      const c = next() % colours;
      out.set([c * 5, 255 - c, (c * 37) & 255, 255], i * 4);
    } else {
      out.set([(x * 3 + seed) & 255, (y * 5) & 255, next() & 255, 255], i * 4);
    }
    if (transparent && next() % 7 === 0) out[i * 4 + 3] = 0;
  }
  return out;
}

function rgbPixels(width, height, seed) {
  const rgba = rgbaPixels(width, height, seed);
  const out = new Uint8Array(width * height * 3);
  for (let i = 0; i < width * height; i++) out.set(rgba.subarray(i * 4, i * 4 + 3), i * 3);
  return out;
}

function indexed(width, height, seed, colours) {
  const next = prng(seed);
  return Uint8Array.from({ length: width * height }, () => next() % colours);
}

const PALETTE = Uint8Array.from({ length: 48 }, (_, i) => (i * 29) & 255);

// Frames of one animation: each entry makes a fresh frame.
const W = 40;
const H = 30;
const FRAMES = {
  indexed: (i) => {
    const f = Frame.fromIndexedPixels(W, H, indexed(W, H, i, 16), i % 2 ? PALETTE : null, i % 3 ? 2 : null);
    f.delay = 3 + i;
    f.dispose = i % 4;
    return f;
  },
  exact: (i) => Frame.fromRgba(W, H, rgbaPixels(W, H, i, { colours: 40, transparent: i % 2 === 1 })),
  rgb: (i) => Frame.fromRgb(W, H, rgbPixels(W, H, i), 10),
  hex: (i) => Frame.fromHex(W, H, Array.from({ length: W * H }, (_, p) => `#${((p * 7 + i) % 4096).toString(16).padStart(3, '0')}`)),
  'speed 1': (i) => Frame.fromRgba(W, H, rgbaPixels(W, H, i, { transparent: true }), 1),
  'speed 10': (i) => Frame.fromRgba(W, H, rgbaPixels(W, H, i), 10),
  'speed 30': (i) => Frame.fromRgba(W, H, rgbaPixels(W, H, i, { transparent: true }), 30),
};

function syncEncode(frames, { palette = PALETTE, repeat = -1 } = {}) {
  const encoder = new Encoder(W, H, palette);
  encoder.setRepeat(repeat);
  for (const frame of frames) encoder.addFrame(frame);
  return encoder.getBuffer();
}

async function asyncEncode(frames, { palette = PALETTE, repeat = -1 } = {}) {
  const encoder = new Encoder(W, H, palette);
  encoder.setRepeat(repeat);
  const added = frames.map((frame) => encoder.addFrameAsync(frame));
  const buffer = encoder.getBufferAsync();
  assert.deepEqual(await Promise.all(added), frames.map(() => undefined));
  return buffer;
}

// A GIF of many frames to decode, with local palettes, transparency,
// interlacing, a loop count and frames of several sizes and places; with
// `fullScreen`, the frames cover the screen but for a few (the asynchronous
// reads decode frames of the size they expect in place, others apart).
// Every `localEvery`-th frame (from the `localEvery`-th) has a local table.
function animation(count, { fullScreen = false, localEvery = 2 } = {}) {
  const out = gif().header().screen({ width: 64, height: 48, colors: [...PALETTE] }).loop(2);
  for (let i = 0; i < count; i++) {
    const small = !fullScreen || i % 7 === 3 || i % 11 === 5;
    const width = small ? 8 + ((i * 13) % 57) : 64;
    const height = small ? 4 + ((i * 7) % 45) : 48;
    out.gce({ delay: i, disposal: i % 4, transparent: i % 3 ? 1 : null }).image({
      left: (i * 5) % (64 - width + 1), top: (i * 3) % (48 - height + 1), width, height,
      colors: i % localEvery === localEvery - 1 ? [...PALETTE.subarray(0, 24)] : null, interlaced: i % 5 === 4,
      indices: [...indexed(width, height, i, 8)],
    });
  }
  return out.trailer().build();
}

function describe(frame) {
  if (frame === null) return null;
  return {
    delay: frame.delay, dispose: frame.dispose, transparent: frame.transparent, needsUserInput: frame.needsUserInput,
    top: frame.top, left: frame.left, width: frame.width, height: frame.height, interlaced: frame.interlaced,
    palette: frame.palette?.toString('hex') ?? null, buffer: frame.buffer.toString('hex'),
  };
}

// Runs `source` in `node --expose-gc` (ENTRY defined) and returns its last
// line of output as JSON; the child must end on its own with code 0.
function inChild(source) {
  const prelude = `const ENTRY = ${JSON.stringify(ENTRY)};\n`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', prelude + source], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    timeout: 120000,
  });
  return JSON.parse(out.trim().split('\n').at(-1));
}

// ---- Same results as the synchronous members -----------------------------

test('encodes with every frame in flight give the bytes of the synchronous encode', async () => {
  for (const [name, make] of Object.entries(FRAMES)) {
    const count = 12;
    const expected = syncEncode(Array.from({ length: count }, (_, i) => make(i)));
    const actual = await asyncEncode(Array.from({ length: count }, (_, i) => make(i)));
    assert.ok(actual.equals(expected), name);
  }
  // Without a global palette, and frames of every kind mixed in one stream.
  const withPalette = (i) => { const f = FRAMES.indexed(i); f.setPalette(PALETTE); return f; };
  const kinds = [...Object.values(FRAMES).slice(1), withPalette];
  const mixed = () => Array.from({ length: 21 }, (_, i) => kinds[i % kinds.length](i));
  const options = { palette: null, repeat: 3 };
  assert.ok((await asyncEncode(mixed(), options)).equals(syncEncode(mixed(), options)), 'mixed');
});

test('frames that take very different times still join the stream in call order', async () => {
  // Large, slow frames first and tiny ones after: the later ones are
  // ready long before the earlier ones.
  const encoder = new Encoder(200, 150);
  const reference = new Encoder(200, 150);
  const make = (i) => {
    const big = i % 5 === 0;
    const f = big
      ? Frame.fromRgba(200, 150, rgbaPixels(200, 150, i), 1)
      : Frame.fromIndexedPixels(200, 150, new Uint8Array(200 * 150).fill(i % 4), PALETTE.subarray(0, 12));
    f.delay = i;
    return f;
  };
  const settled = [];
  const pending = [];
  for (let i = 0; i < 40; i++) {
    reference.addFrame(make(i));
    pending.push(encoder.addFrameAsync(make(i)).then(() => settled.push(i)));
    if (i === 20) pending.push(encoder.getBufferAsync().then((b) => settled.push(['buffer', b])));
  }
  const whole = encoder.getBufferAsync();
  // Other encoders' calls in flight at the same time keep to their own order.
  const kinds = Object.values(FRAMES);
  const others = [0, 1, 2].map((k) => ({
    make: (i) => kinds[(i + k) % kinds.length](i + 10 * k),
    encoder: new Encoder(W, H, PALETTE),
  }));
  const interleaved = [];
  for (let i = 0; i < 9; i++) for (const { make, encoder: e } of others) interleaved.push(e.addFrameAsync(make(i)));
  const otherGifs = await Promise.all(others.map(({ encoder: e }) => e.getBufferAsync()));
  await Promise.all(interleaved);
  others.forEach(({ make }, k) => {
    const expected = syncEncode(Array.from({ length: 9 }, (_, i) => make(i)), { repeat: 0 });
    assert.ok(otherGifs[k].equals(expected), `encoder ${k}`);
  });
  await Promise.all(pending);
  assert.deepEqual(settled.filter((s) => typeof s === 'number'), Array.from({ length: 40 }, (_, i) => i));
  // The buffer asked for after the 21st frame holds exactly 21 frames.
  const index = settled.findIndex((s) => Array.isArray(s));
  assert.equal(index, 21);
  const partial = settled[index][1];
  let frames = 0;
  for (const d = new Decoder(partial); d.nextFrameInfo() !== null;) frames++;
  assert.equal(frames, 21);
  assert.ok((await whole).equals(reference.getBuffer()));
});

test('decoded frames are those of the synchronous reads, to the end and past it', async () => {
  const mixedSizes = animation(30);
  const mostlyFullScreen = animation(30, { fullScreen: true });
  const cases = [
    ['indices, frames of many sizes', mixedSizes, {}],
    ['RGBA, frames of many sizes', mixedSizes, { rgba: true }],
    ['indices, full-screen frames', mostlyFullScreen, {}],
    ['RGBA, full-screen frames', mostlyFullScreen, { rgba: true }],
    ['raw image data', mostlyFullScreen, { raw: true }],
    // Local tables throughout: each frame's goes after its pixels.
    ['indices, local tables throughout', animation(30, { fullScreen: true, localEvery: 1 }), {}],
    ['RGBA, local tables throughout', animation(30, { fullScreen: true, localEvery: 1 }), { rgba: true }],
  ];
  const open = (bytes, { rgba = false, raw = false }) => {
    const options = new DecodeOptions();
    if (rgba) options.setColorOutput(ColorOutput.Rgba);
    if (raw) options.skipFrameDecoding(true);
    return options.readInfo(bytes);
  };
  for (const [name, bytes, settings] of cases) {
    const expected = [];
    const sync = open(bytes, settings);
    for (let i = 0; i < 32; i++) expected.push(describe(sync.readNextFrame()));
    // One call at a time, and all of them in flight at once.
    const oneByOne = open(bytes, settings);
    const got = [];
    for (let i = 0; i < 32; i++) got.push(describe(await oneByOne.readNextFrameAsync()));
    assert.deepEqual(got, expected, `${name}, one by one`);
    const allAtOnce = open(bytes, settings);
    const frames = await Promise.all(Array.from({ length: 32 }, () => allAtOnce.readNextFrameAsync()));
    assert.deepEqual(frames.map(describe), expected, `${name}, all at once`);
    assert.ok(frames[0] instanceof Frame);
    // Synchronous reads go on where the asynchronous ones ended.
    assert.equal(allAtOnce.readNextFrame(), null);
  }
  // Mixed in turn with synchronous reads on the same decoder.
  const mixed = open(mostlyFullScreen, { rgba: true });
  const sync = open(mostlyFullScreen, { rgba: true });
  for (let i = 0; i < 31; i++) {
    const frame = i % 2 ? mixed.readNextFrame() : await mixed.readNextFrameAsync();
    assert.deepEqual(describe(frame), describe(sync.readNextFrame()), `frame ${i}`);
  }
});

test('composited frames are those of the synchronous reads, to the end and past it', async () => {
  for (const bytes of [animation(30), animation(30, { fullScreen: true })]) {
    const sync = new Animation(bytes);
    const expected = [];
    for (let i = 0; i < 32; i++) expected.push(describe(sync.readNextFrame()));
    const oneByOne = new Animation(bytes);
    const got = [];
    for (let i = 0; i < 32; i++) got.push(describe(await oneByOne.readNextFrameAsync()));
    assert.deepEqual(got, expected, 'one by one');
    const allAtOnce = new Animation(bytes);
    const frames = await Promise.all(Array.from({ length: 32 }, () => allAtOnce.readNextFrameAsync()));
    assert.deepEqual(frames.map(describe), expected, 'all at once');
    assert.deepEqual([...allAtOnce], []);
    // Mixed in turn with synchronous reads, which go on from the same canvas.
    const mixed = new Animation(bytes);
    for (let i = 0; i < 31; i++) {
      const frame = i % 2 ? mixed.readNextFrame() : await mixed.readNextFrameAsync();
      assert.deepEqual(describe(frame), expected[i], `frame ${i}`);
    }
  }
  // A fault rejects as the synchronous read throws.
  const bytes = animation(3, { fullScreen: true });
  const cut = bytes.subarray(0, bytes.length - 40);
  const sync = new Animation(cut);
  const asynchronous = new Animation(cut);
  for (let i = 0; i < 4; i++) {
    let expected;
    try { expected = { frame: describe(sync.readNextFrame()) }; } catch (e) { expected = { code: e.code, message: e.message }; }
    let actual;
    try { actual = { frame: describe(await asynchronous.readNextFrameAsync()) }; } catch (e) { actual = { code: e.code, message: e.message }; }
    assert.deepEqual(actual, expected, `read ${i}`);
  }
});

test('optimising encoders and optimizeAsync give the bytes of the synchronous calls', async () => {
  const frames = () => Array.from({ length: 10 }, (_, i) => FRAMES[i % 2 ? 'exact' : 'indexed'](i % 4));
  const sync = new Encoder(W, H, PALETTE);
  sync.setOptimize(true);
  for (const f of frames()) sync.addFrame(f);
  const later = new Encoder(W, H, PALETTE);
  later.setOptimize(true);
  const added = frames().map((f) => later.addFrameAsync(f));
  await Promise.all(added);
  const optimised = await later.getBufferAsync();
  assert.ok(optimised.equals(sync.getBuffer()));
  // Frames added asynchronously before optimising is switched on count as
  // written frames for the optimiser.
  const mixedSync = new Encoder(W, H, PALETTE);
  const mixed = new Encoder(W, H, PALETTE);
  frames().forEach((f, i) => { if (i === 4) mixedSync.setOptimize(true); mixedSync.addFrame(f); });
  const first = frames();
  await Promise.all(first.slice(0, 4).map((f) => mixed.addFrameAsync(f)));
  mixed.setOptimize(true);
  await Promise.all(first.slice(4).map((f) => mixed.addFrameAsync(f)));
  assert.ok((await mixed.getBufferAsync()).equals(mixedSync.getBuffer()));

  const plain = syncEncode(frames());
  assert.ok((await g.optimizeAsync(plain)).equals(g.optimize(plain)));
  const limited = new DecodeOptions();
  limited.setMemoryLimit(100);
  assert.deepEqual(await rejectionOf(g.optimizeAsync(plain, limited)), thrownBy(() => g.optimize(plain, limited)));
  assert.deepEqual(await rejectionOf(g.optimizeAsync(plain.subarray(0, 5))), thrownBy(() => g.optimize(plain.subarray(0, 5))));
  assert.deepEqual(thrownBy(() => g.optimizeAsync([1, 2])), thrownBy(() => g.optimize([1, 2])));
});

test('optimised frames in flight at once give the synchronous bytes, a failing frame included', async () => {
  // An indexed frame without colours, which an encoder without a palette
  // refuses; the frames after it go on from the canvas before it.
  const refused = (w, h) => Frame.fromIndexedPixels(w, h, new Uint8Array(w * h), null, null);
  const cases = [
    ...EXACT,
    ['true-colour frames that need quantising', 40, 30, () => noisyPan(), null],
    ['a larger quantised pan', 160, 90, () => noisyPan(5, 160, 90), null],
    ['a frame refused in the middle', 40, 30, () => { const f = noisyPan(); f.splice(3, 0, refused(40, 30)); return f; }, null],
  ];
  for (const [what, w, h, make, palette] of cases) {
    const sync = new Encoder(w, h, palette);
    sync.setOptimize(true);
    const expected = make().map((f) => {
      try { sync.addFrame(f); return 'ok'; } catch (e) { return { code: e.code, message: e.message }; }
    });
    const later = new Encoder(w, h, palette);
    later.setOptimize(true);
    const settled = await Promise.all(make().map((f) => later.addFrameAsync(f).then(() => 'ok', (e) => ({ code: e.code, message: e.message }))));
    assert.deepEqual(settled, expected, what);
    assert.ok((await later.getBufferAsync()).equals(sync.getBuffer()), what);
  }
});

test('learnt palettes are those of the constructor', async () => {
  const pixels = rgbaPixels(64, 64, 5, { transparent: true });
  const cases = [[1, 256], [10, 256], [30, 64], [3, 7], [1, 1], [100000, 16]];
  const learnt = await Promise.all(cases.map(([factor, count]) => NeuQuant.learnAsync(factor, count, pixels)));
  cases.forEach(([factor, count], i) => {
    const expected = new NeuQuant(factor, count, pixels);
    assert.ok(learnt[i] instanceof NeuQuant);
    assert.ok(learnt[i].colorMapRgba().equals(expected.colorMapRgba()), `${factor}, ${count}`);
    assert.equal(learnt[i].indexOf(pixels.subarray(40, 44)), expected.indexOf(pixels.subarray(40, 44)));
  });
});

// ---- Inputs are taken at the call ------------------------------------------

test('changing or dropping the inputs right after the call changes nothing', async () => {
  const make = () => {
    const f = Frame.fromRgba(W, H, rgbaPixels(W, H, 9, { transparent: true }), 5);
    f.delay = 7;
    f.transparent = 3;
    f.setPalette(PALETTE);
    return f;
  };
  const expected = syncEncode([make()]);
  const encoder = new Encoder(W, H, PALETTE);
  encoder.setRepeat(-1);
  const frame = make();
  const added = encoder.addFrameAsync(frame);
  frame.setBuffer(new Uint8Array(W * H * 4));
  frame.setPalette(null);
  frame.delay = 99;
  frame.left = 5;
  frame.dispose = 3;
  frame.needsUserInput = true;
  frame.transparent = null;
  await added;
  assert.ok((await encoder.getBufferAsync()).equals(expected));

  const pixels = rgbaPixels(32, 32, 2);
  const expectedMap = new NeuQuant(1, 32, pixels).colorMapRgba();
  const learning = NeuQuant.learnAsync(1, 32, pixels);
  pixels.fill(0);
  assert.ok((await learning).colorMapRgba().equals(expectedMap));
});

// ---- Failures ----------------------------------------------------------------

// The error the synchronous call throws, as { code, message }.
function thrownBy(fn) {
  try {
    fn();
  } catch (e) {
    return { code: e.code, message: e.message };
  }
  assert.fail('did not throw');
}
async function rejectionOf(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof Error);
    return { code: e.code, message: e.message };
  }
  assert.fail('did not reject');
}

test('argument errors throw at the call, as the synchronous members do, and queue nothing', () => {
  const encoder = new Encoder(W, H);
  const misfits = [
    undefined, {}, new Decoder(animation(1)), Object.create(Frame.prototype),
    Frame.fromIndexedPixels(W + 1, H, indexed(W + 1, H, 0, 4)), // other dimensions
    (() => { const f = Frame.fromIndexedPixels(W, H, indexed(W, H, 0, 4)); f.setBuffer(new Uint8Array(3)); return f; })(),
  ];
  for (const bad of misfits) {
    assert.deepEqual(thrownBy(() => encoder.addFrameAsync(bad)), thrownBy(() => new Encoder(W, H).addFrame(bad)));
  }
  const pixels = new Uint8Array(16);
  for (const args of [['1', 4, pixels], [1, 4n, pixels], [1, 4, [1, 2, 3, 4]], [1, 4], [0, 4, pixels], [-5, 4, pixels], [1, 0, pixels]]) {
    assert.deepEqual(thrownBy(() => NeuQuant.learnAsync(...args)), thrownBy(() => new NeuQuant(...args)), String(args));
  }
  // Nothing was queued: the encoder is not busy.
  encoder.setRepeat(1);
});

test('work that fails rejects with the synchronous error, writes nothing and later calls go on', async () => {
  const good = (i) => { const f = FRAMES.indexed(i); f.setPalette(PALETTE); return f; };
  const failing = [
    ['too many colours', () => { const f = good(0); f.setPalette(new Uint8Array(771)); return f; }],
    ['no palette anywhere', () => Frame.fromIndexedPixels(W, H, indexed(W, H, 0, 4))],
  ];
  for (const [name, bad] of failing) {
    // The synchronous error, from an encoder like the asynchronous one.
    const expected = thrownBy(() => new Encoder(W, H).addFrame(bad()));
    const encoder = new Encoder(W, H);
    const reference = new Encoder(W, H);
    const calls = [encoder.addFrameAsync(good(1)), encoder.addFrameAsync(bad()), encoder.addFrameAsync(good(2))];
    reference.addFrame(good(1));
    reference.addFrame(good(2));
    assert.deepEqual(await rejectionOf(calls[1]), expected, name);
    await Promise.all([calls[0], calls[2]]);
    assert.ok((await encoder.getBufferAsync()).equals(reference.getBuffer()), name);
  }

  // A decoder whose image data is cut short.
  const bytes = animation(3);
  const cut = bytes.subarray(0, bytes.length - 40);
  const sync = new Decoder(cut);
  const asynchronous = new Decoder(cut);
  for (let i = 0; i < 4; i++) {
    let expected;
    try { expected = { frame: describe(sync.readNextFrame()) }; } catch (e) { expected = { code: e.code, message: e.message }; }
    let actual;
    try { actual = { frame: describe(await asynchronous.readNextFrameAsync()) }; } catch (e) { actual = { code: e.code, message: e.message }; }
    assert.deepEqual(actual, expected, `read ${i}`);
  }
});

// ---- The busy rule ---------------------------------------------------------

test('while calls are pending, members that read or change the state refuse; fixed ones answer', async () => {
  const cases = [
    {
      name: 'Encoder',
      make: () => new Encoder(W, H, PALETTE),
      start: (e) => [e.addFrameAsync(FRAMES['speed 1'](1)), e.getBufferAsync()],
      busy: {
        addFrame: (e) => e.addFrame(FRAMES.indexed(0)), setRepeat: (e) => e.setRepeat(1), getBuffer: (e) => e.getBuffer(),
        setOptimize: (e) => e.setOptimize(false),
      },
      fixed: { width: (e) => e.width, height: (e) => e.height, palette: (e) => e.palette.toString('hex') },
    },
    {
      name: 'Decoder',
      make: () => new Decoder(animation(4)),
      start: (d) => [d.readNextFrameAsync(), d.readNextFrameAsync()],
      busy: {
        readNextFrame: (d) => d.readNextFrame(), nextFrameInfo: (d) => d.nextFrameInfo(),
        bufferSize: (d) => d.bufferSize, lineLength: (d) => d.lineLength, palette: (d) => d.palette, loops: (d) => d.loops,
      },
      fixed: {
        width: (d) => d.width, height: (d) => d.height, bgColor: (d) => d.bgColor,
        globalPalette: (d) => d.globalPalette.toString('hex'),
      },
    },
    {
      name: 'Animation',
      make: () => new Animation(animation(4)),
      start: (a) => [a.readNextFrameAsync(), a.readNextFrameAsync()],
      busy: { readNextFrame: (a) => a.readNextFrame(), iterator: (a) => [...a], loops: (a) => a.loops },
      fixed: { width: (a) => a.width, height: (a) => a.height },
    },
  ];
  for (const { name, make, start, busy, fixed } of cases) {
    const object = make();
    const before = Object.fromEntries(Object.entries(fixed).map(([member, read]) => [member, read(object)]));
    const pending = start(object);
    for (const [member, use] of Object.entries(busy)) {
      assert.throws(() => use(object), {
        code: 'GenericFailure', message: `${name} is busy until its pending asynchronous calls settle`,
      }, `${name}.${member}`);
    }
    for (const [member, read] of Object.entries(fixed)) assert.equal(read(object), before[member], `${name}.${member}`);
    await Promise.all(pending);
    // Settled: every member works again.
    for (const use of Object.values(busy)) use(object);
  }
});

// ---- The pool --------------------------------------------------------------

test('concurrency reads and sets the pool size; results do not depend on it', async () => {
  const initial = g.concurrency();
  const hardware = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  assert.equal(initial, hardware);
  try {
    for (const bad of [0, -1, 1025, 2 ** 40, NaN, Infinity, -Infinity]) {
      assert.throws(() => g.concurrency(bad), {
        code: 'InvalidArg', message: 'The number of threads needs to be in the range 1-1024',
      }, String(bad));
      assert.equal(g.concurrency(), initial);
    }
    assert.throws(() => g.concurrency('4'), { code: 'NumberExpected' });
    assert.equal(g.concurrency(null), initial);
    const frames = () => Array.from({ length: 10 }, (_, i) => FRAMES['speed 10'](i));
    const expected = syncEncode(frames());
    for (const threads of [1, 2, 1024, 3.9]) {
      assert.equal(g.concurrency(threads), Math.trunc(threads));
      assert.equal(g.concurrency(), Math.trunc(threads));
      assert.ok((await asyncEncode(frames())).equals(expected), `${threads} threads`);
    }
    // One pool for the process: a worker sees and sets the same size.
    const seen = await new Promise((resolve, reject) => {
      const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const g = require(workerData);
        const before = g.concurrency();
        g.concurrency(5);
        parentPort.postMessage(before);
      `, { eval: true, workerData: ENTRY });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.equal(seen, 3);
    assert.equal(g.concurrency(), 5);
  } finally {
    g.concurrency(initial);
  }
  assert.equal(g.concurrency(), initial);
});

// ---- Lifetime and workers ---------------------------------------------------

test('objects dropped with calls pending stay alive until their promises settle', () => {
  const r = inChild(`
    const g = require(ENTRY);
    const frame = () => g.Frame.fromRgba(64, 64, new Uint8Array(64 * 64 * 4).map((_, i) => i * 7), 1);
    const reference = new g.Encoder(64, 64);
    for (let i = 0; i < 8; i++) reference.addFrame(frame());
    const expected = reference.getBuffer().toString('hex');
    const gif = reference.getBuffer();
    // Nothing but the promises refers to these objects.
    const encoded = (() => {
      const e = new g.Encoder(64, 64);
      for (let i = 0; i < 8; i++) e.addFrameAsync(frame());
      return e.getBufferAsync();
    })();
    const decoded = new g.Decoder(gif).readNextFrameAsync();
    const drawn = new g.Animation(gif).readNextFrameAsync();
    const learnt = g.NeuQuant.learnAsync(1, 256, new Uint8Array(256 * 256 * 4).map((_, i) => i * 13));
    for (let i = 0; i < 10; i++) gc();
    Promise.all([encoded, decoded, drawn, learnt]).then(([buffer, frame, canvas, nq]) => {
      for (let i = 0; i < 4; i++) gc();
      console.log(JSON.stringify({
        same: buffer.toString('hex') === expected,
        frame: frame.width * frame.height,
        canvas: canvas.buffer.length,
        map: nq.colorMapRgb().length,
      }));
    });
  `);
  assert.deepEqual(r, { same: true, frame: 64 * 64, canvas: 64 * 64 * 4, map: 768 });
});

test('an optimising encoder\'s memory survives collections while its frames run', () => {
  // Each frame's step runs on memory set up as it starts; collections
  // while it runs must not free that memory.
  const r = inChild(`
    const g = require(ENTRY);
    const frame = (i) => g.Frame.fromRgba(96, 64, new Uint8Array(96 * 64 * 4).map((_, k) => (k * 7 + i * 31) & 255), 1);
    const reference = new g.Encoder(96, 64);
    reference.setOptimize(true);
    for (let i = 0; i < 12; i++) reference.addFrame(frame(i));
    const expected = reference.getBuffer().toString('hex');
    const e = new g.Encoder(96, 64);
    e.setOptimize(true);
    const added = [];
    for (let i = 0; i < 12; i++) added.push(e.addFrameAsync(frame(i)).then(() => { gc(); gc(); }));
    gc();
    Promise.all(added).then(() => e.getBufferAsync()).then((buffer) => {
      console.log(JSON.stringify({ same: buffer.toString('hex') === expected }));
    });
  `);
  assert.deepEqual(r, { same: true });
});

test('worker threads use the asynchronous members alongside the main thread', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const g = require(workerData.entry);
    (async () => {
      const e = new g.Encoder(96, 64);
      const pixels = (i) => new Uint8Array(96 * 64 * 4).map((_, p) => (p * (i + 3)) & 255);
      const added = [];
      for (let i = 0; i < 6; i++) added.push(e.addFrameAsync(g.Frame.fromRgba(96, 64, pixels(i + workerData.seed), 10)));
      await Promise.all(added);
      const gif = await e.getBufferAsync();
      const d = new g.Decoder(gif);
      let frames = 0;
      while ((await d.readNextFrameAsync()) !== null) frames++;
      parentPort.postMessage({ hex: gif.toString('hex'), frames });
    })();
  `;
  const inWorker = (seed) => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { entry: ENTRY, seed } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const seeds = [1, 2, 3, 4];
  const results = await Promise.all(seeds.map(inWorker));
  results.forEach(({ hex, frames }, i) => {
    const e = new Encoder(96, 64);
    for (let f = 0; f < 6; f++) {
      e.addFrame(Frame.fromRgba(96, 64, new Uint8Array(96 * 64 * 4).map((_, p) => (p * (f + seeds[i] + 3)) & 255), 10));
    }
    assert.equal(hex, e.getBuffer().toString('hex'), `worker ${i}`);
    assert.equal(frames, 6);
  });
});

test('workers terminated with calls pending or running leave the process healthy', () => {
  // Each worker keeps the pool busy with encodes, decodes and learning, and
  // is stopped at some point of its work.
  const busy = `
    const { parentPort, workerData } = require('node:worker_threads');
    const g = require(workerData);
    const pixels = new Uint8Array(320 * 240 * 4).map((_, i) => (i * 31) & 255);
    const e = new g.Encoder(320, 240);
    for (let i = 0; i < 4; i++) e.addFrame(g.Frame.fromRgba(320, 240, pixels, 10));
    const gif = e.getBuffer();
    parentPort.postMessage('started');
    const loop = () => {
      const encoder = new g.Encoder(320, 240);
      for (let i = 0; i < 24; i++) encoder.addFrameAsync(g.Frame.fromRgba(320, 240, pixels, 1));
      encoder.getBufferAsync().then(loop);
      const d = new g.Decoder(gif);
      for (let i = 0; i < 5; i++) d.readNextFrameAsync();
      const a = new g.Animation(gif);
      for (let i = 0; i < 5; i++) a.readNextFrameAsync();
      g.NeuQuant.learnAsync(1, 256, pixels);
    };
    loop();
  `;
  const r = inChild(`
    const { Worker } = require('node:worker_threads');
    const g = require(ENTRY);
    (async () => {
      const exits = [];
      for (const delay of [0, 1, 5, 20, 60]) {
        const worker = new Worker(${JSON.stringify(busy)}, { eval: true, workerData: ENTRY });
        await new Promise((resolve) => worker.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, delay));
        exits.push(await worker.terminate());
      }
      // The main thread still gets its work done on the same pool.
      const e = new g.Encoder(8, 8);
      const frame = () => g.Frame.fromRgba(8, 8, new Uint8Array(256).fill(200), 10);
      const sync = new g.Encoder(8, 8);
      sync.addFrame(frame());
      await e.addFrameAsync(frame());
      const same = (await e.getBufferAsync()).equals(sync.getBuffer());
      gc();
      console.log(JSON.stringify({ exits, same }));
    })();
  `);
  assert.deepEqual(r, { exits: [1, 1, 1, 1, 1], same: true });
});

test('NeuQuant.learnAsync is a hidden, fixed static like the Frame factories', () => {
  assert.deepEqual(Object.keys(NeuQuant), []);
  const d = Object.getOwnPropertyDescriptor(NeuQuant, 'learnAsync');
  assert.equal(typeof d.value, 'function');
  assert.equal(d.writable || d.enumerable || d.configurable, false);
  assert.equal(typeof g.concurrency, 'function');
  assert.equal(g.concurrency.name, 'concurrency');
});

test('asynchronous members of a second load of the module settle with its own classes', async () => {
  const first = require('..');
  const resolved = require.resolve('..');
  const addon = require.resolve('../build/Release/gifsmith.node');
  delete require.cache[resolved];
  delete require.cache[addon];
  const second = require('..');
  const frame = await new second.Decoder(animation(2)).readNextFrameAsync();
  assert.ok(frame instanceof second.Frame);
  assert.ok((await second.NeuQuant.learnAsync(1, 4, new Uint8Array(64))) instanceof second.NeuQuant);
  assert.ok((await new first.Decoder(animation(2)).readNextFrameAsync()) instanceof first.Frame);
});
