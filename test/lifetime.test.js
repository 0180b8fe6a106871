'use strict';

// Object lifetime and concurrency: native memory goes back when objects are
// collected, Buffers handed out outlive their owners, worker threads and the
// main thread work side by side with classes of their own, the module can be
// loaded again, and a worker stopped in the middle of its work leaves the
// process sound. Measurements that need `gc()` run in a child process
// started with --expose-gc, which also shows that the process ends cleanly.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const ENTRY = path.join(__dirname, '..');
const HELPERS = path.join(__dirname, 'helpers', 'gif.js');

// Runs `source` in `node --expose-gc` and returns what it printed last,
// parsed as JSON. The child must exit with code 0. ENTRY and HELPERS are
// defined for it.
function inChild(source) {
  const prelude = `const ENTRY = ${JSON.stringify(ENTRY)}; const HELPERS = ${JSON.stringify(HELPERS)};\n`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', prelude + source], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    timeout: 120000,
  });
  return JSON.parse(out.trim().split('\n').at(-1));
}

// Shared by the child scripts: collect until the engine has run the
// finalisers of everything unreachable.
const SETTLE = `
  const settle = async () => {
    for (let i = 0; i < 4; i++) { gc(); await new Promise((r) => setImmediate(r)); }
  };
  const memory = () => { const m = process.memoryUsage(); return { rss: m.rss, external: m.external, arrayBuffers: m.arrayBuffers }; };
`;

test('hundreds of thousands of objects created and dropped give their memory back', (t) => {
  const r = inChild(`
    const g = require(ENTRY);
    const { gif } = require(HELPERS);
    ${SETTLE}
    const pixels = new Uint8Array(64 * 64 * 4).map((_, i) => (i * 31) & 0xff);
    const palette = new Uint8Array(768).map((_, i) => i & 0xff);
    const indices = new Uint8Array(32 * 32).map((_, i) => i & 0xff);
    const indices4 = indices.map((i) => i & 3);
    const small = gif().header().screen({ width: 8, height: 8, colors: [...palette.subarray(0, 48)] })
      .image({ width: 8, height: 8, indices: Array.from({ length: 64 }, (_, i) => i % 16) }).trailer().build();
    const quantPixels = new Uint8Array(4 * 64).map((_, i) => (i * 7) & 0xff);
    const kinds = {
      // A frame, its pixel and palette copies read back.
      frame: () => { const f = g.Frame.fromRgba(64, 64, pixels); return f.buffer.length; },
      indexedFrame: () => { const f = g.Frame.fromIndexedPixels(32, 32, indices, palette, 3); return f.palette.length + f.buffer.length; },
      // An encoder with a global table and one frame, its stream read back.
      encoder: () => { const e = new g.Encoder(32, 32, palette); e.addFrame(g.Frame.fromIndexedPixels(32, 32, indices4)); return e.getBuffer().length; },
      // The same with 8-bit indices, whose LZW tables are much larger.
      encoder8: () => { const e = new g.Encoder(32, 32, palette); e.addFrame(g.Frame.fromIndexedPixels(32, 32, indices)); return e.getBuffer().length; },
      // A decoder, its screen and one frame.
      decoder: () => { const d = new g.Decoder(small); return d.globalPalette.length + d.readNextFrame().buffer.length; },
      options: () => new g.DecodeOptions().readInfo(small).width,
      quantiser: () => new g.NeuQuant(1, 16, quantPixels).colorMapRgba().length,
    };
    // How many of each, and how many between turns of the event loop.
    const counts = { frame: 200000, indexedFrame: 100000, encoder: 100000, encoder8: 2000, decoder: 100000, options: 100000, quantiser: 100000 };
    const batch = { encoder8: 20 };
    const times = {};
    const run = async (share) => {
      let through = 0;
      for (const [name, make] of Object.entries(kinds)) {
        const started = Date.now();
        const every = batch[name] ?? 1000;
        for (let i = 0; i < counts[name] / share; i++) {
          through += make();
          // Node.js runs finalisers when the event loop turns, as it does
          // between the requests of any server: let it.
          if (i % every === every - 1) { gc(); await new Promise((r) => setImmediate(r)); }
        }
        times[name] = Date.now() - started;
      }
      return through;
    };
    (async () => {
      // A twentieth of the work first, so that the baseline includes what
      // the allocator and the engine keep around once they are warm.
      await run(20);
      await settle();
      const baseline = memory();
      const bytesThrough = await run(1);
      await settle();
      console.log(JSON.stringify({ baseline, after: memory(), bytesThrough, times, objects: Object.values(counts).reduce((a, b) => a + b) }));
    })();
  `);
  const MiB = 2 ** 20;
  const grew = (key) => (r.after[key] - r.baseline[key]) / MiB;
  t.diagnostic(`lifetime loop: ${r.objects} objects, ${(r.bytesThrough / MiB).toFixed(0)} MiB through native buffers; ` +
    `RSS ${(r.baseline.rss / MiB).toFixed(1)} -> ${(r.after.rss / MiB).toFixed(1)} MiB, ` +
    `external ${(r.baseline.external / MiB).toFixed(1)} -> ${(r.after.external / MiB).toFixed(1)} MiB; ms ${JSON.stringify(r.times)}`);
  // Gigabytes went through native memory; keeping any part of each object
  // would show as hundreds of megabytes here.
  assert.ok(r.bytesThrough > 3 * 1024 * MiB);
  assert.ok(grew('rss') < 64, `RSS grew by ${grew('rss').toFixed(1)} MiB`);
  assert.ok(grew('external') < 8, `external memory grew by ${grew('external').toFixed(1)} MiB`);
  assert.ok(grew('arrayBuffers') < 8, `ArrayBuffer memory grew by ${grew('arrayBuffers').toFixed(1)} MiB`);
});

test('small decoded frames kept among collected neighbours keep their pixels', () => {
  // Small frames share engine memory with the frames decoded around them;
  // a kept frame must hold it after all of those are collected and their
  // memory has gone to new frames.
  const r = inChild(`
    const g = require(ENTRY);
    const { gif } = require(HELPERS);
    ${SETTLE}
    const colours = Array.from({ length: 48 }, (_, i) => (i * 37) & 0xff);
    const frameIndices = (n) => Array.from({ length: 256 }, (_, i) => (i * 7 + n * 13 + (i >> 4) * n) % 16);
    const animation = (n, first) => {
      const b = gif().header().screen({ width: 16, height: 16, colors: colours });
      for (let i = 0; i < n; i++) b.image({ width: 16, height: 16, indices: frameIndices(first + i) });
      return b.trailer().build();
    };
    const kept = [];
    for (const rgba of [false, true]) {
      const o = new g.DecodeOptions();
      if (rgba) o.setColorOutput(g.ColorOutput.Rgba);
      const d = o.readInfo(animation(300, 0));
      for (let i = 0, f; (f = d.readNextFrame()) !== null; i++) if (i % 37 === 5) kept.push({ rgba, i, f });
    }
    (async () => {
      await settle();
      // New frames take the memory of the collected ones.
      let churn = 0;
      for (let round = 0; round < 20; round++) {
        const d = new g.Decoder(animation(50, 1000 + round));
        for (let f; (f = d.readNextFrame()) !== null;) churn += f.buffer.length;
        await settle();
      }
      const wrong = kept.filter(({ rgba, i, f }) => {
        const indices = frameIndices(i);
        const expected = rgba ? indices.flatMap((k) => [colours[3 * k], colours[3 * k + 1], colours[3 * k + 2], 255]) : indices;
        return Buffer.compare(f.buffer, Buffer.from(expected)) !== 0;
      }).map(({ rgba, i }) => (rgba ? 'rgba ' : 'indices ') + i);
      console.log(JSON.stringify({ kept: kept.length, wrong, churn }));
    })();
  `);
  assert.equal(r.kept, 16);
  assert.deepEqual(r.wrong, []);
});

test('Buffers from getters stay valid after their owners are collected', () => {
  const r = inChild(`
    const g = require(ENTRY);
    const { gif } = require(HELPERS);
    ${SETTLE}
    const collected = new Set();
    const registry = new FinalizationRegistry((name) => collected.add(name));
    const pattern = (n, seed) => new Uint8Array(n).map((_, i) => (i * seed + (i >> 8)) & 0xff);
    const kept = [];
    const keep = (name, owner, read) => {
      const buffer = read(owner);
      kept.push({ name, buffer, copy: Buffer.from(buffer) });
      registry.register(owner, name);
    };
    (() => {
      const frame = g.Frame.fromIndexedPixels(64, 64, pattern(4096, 3), pattern(768, 5));
      keep('frame.buffer', frame, (f) => f.buffer);
      keep('frame.palette', g.Frame.fromIndexedPixels(1, 1, new Uint8Array(1), pattern(768, 7)), (f) => f.palette);
      const encoder = new g.Encoder(64, 64, pattern(768, 11));
      encoder.addFrame(frame);
      keep('encoder.getBuffer()', encoder, (e) => e.getBuffer());
      keep('encoder.palette', new g.Encoder(1, 1, pattern(768, 13)), (e) => e.palette);
      const bytes = encoder.getBuffer();
      keep('decoder.globalPalette', new g.Decoder(bytes), (d) => d.globalPalette);
      keep('decoder.palette', new g.Decoder(bytes), (d) => d.palette);
      keep('decoder frame buffer', new g.Decoder(bytes).readNextFrame(), (f) => f.buffer);
      const nq = new g.NeuQuant(1, 256, pattern(4096, 17));
      keep('colorMapRgba()', nq, (n) => n.colorMapRgba());
      keep('colorMapRgb()', new g.NeuQuant(1, 256, pattern(4096, 19)), (n) => n.colorMapRgb());
      keep('hexToRgba()', {}, () => g.hexToRgba(Array.from({ length: 100 }, (_, i) => '#' + (i * 99991).toString(16).padStart(8, '0').slice(-8))));
    })();
    (async () => {
      for (let round = 0; round < 50 && collected.size < kept.length; round++) await settle();
      // Reuse the freed memory as hard as possible, then read the Buffers.
      for (let i = 0; i < 2000; i++) g.Frame.fromRgba(32, 32, new Uint8Array(4096).fill(i & 0xff)).buffer;
      await settle();
      console.log(JSON.stringify({
        collected: [...collected].sort(),
        names: kept.map((k) => k.name).sort(),
        intact: kept.filter((k) => k.buffer.equals(k.copy) && k.buffer.length > 0).map((k) => k.name).sort(),
      }));
    })();
  `);
  assert.deepEqual(r.collected, r.names, 'every owner was collected');
  assert.deepEqual(r.intact, r.names, 'every Buffer still holds its bytes');
});

test('a synchronous loop does not pile up the memory of the frames, decoders and encoders it drops', (t) => {
  // 1000 x 1000 frames: 1 MB of indices or 4 MB of RGBA each. Without a
  // single turn of the event loop, 250 decodes, 250 built frames and 250
  // encoders put 3 GB through frame and stream memory; objects whose memory
  // was only freed by their finalisers would all still hold it when the
  // loop ends.
  const r = inChild(`
    const g = require(ENTRY);
    const side = 1000;
    const palette = new Uint8Array(768).map((_, i) => (i * 7) & 0xff);
    const indices = new Uint8Array(side * side).map((_, i) => (i ^ (i >> 10)) & 0xff);
    const encoder = new g.Encoder(side, side, palette);
    encoder.addFrame(g.Frame.fromIndexedPixels(side, side, indices));
    const file = encoder.getBuffer();
    const rgba = new g.DecodeOptions();
    rgba.setColorOutput(g.ColorOutput.Rgba);
    const pixels = new Uint8Array(side * side * 4).fill(9);
    gc();
    const before = process.memoryUsage().rss;
    let peak = before, through = 0;
    let seed = 1;
    const noise = g.Frame.fromIndexedPixels(side, side, new Uint8Array(side * side).map(() => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24));
    for (let i = 0; i < 250; i++) {
      const decoded = rgba.readInfo(file).readNextFrame();
      const built = g.Frame.fromRgba(side, side, pixels);
      built.setBuffer(pixels);
      // An encoder's stream, about 1.4 MB of noise each.
      const streamed = new g.Encoder(side, side, palette);
      streamed.addFrame(noise);
      through += decoded.width * decoded.height * 4 + 2 * pixels.length + streamed.getBuffer().length;
      peak = Math.max(peak, process.memoryUsage().rss);
    }
    console.log(JSON.stringify({ grew: peak - before, through }));
  `);
  const MiB = 2 ** 20;
  t.diagnostic(`synchronous loop: ${(r.through / MiB).toFixed(0)} MiB through frames, RSS grew by ${(r.grew / MiB).toFixed(0)} MiB`);
  assert.ok(r.through > 3000 * MiB);
  assert.ok(r.grew < 640 * MiB, `RSS grew by ${(r.grew / MiB).toFixed(0)} MiB during the loop`);
});

test('frames, decoders and encoders keep their bytes through collections for as long as they live', () => {
  const r = inChild(`
    const g = require(ENTRY);
    ${SETTLE}
    const pattern = (n, seed) => Buffer.from(new Uint8Array(n).map((_, i) => (i * seed + (i >> 9)) & 0xff));
    const palette = pattern(768, 3);
    const encoder = new g.Encoder(300, 200, palette);
    encoder.addFrame(g.Frame.fromIndexedPixels(300, 200, pattern(60000, 5)));
    const file = encoder.getBuffer();
    const rgbaOptions = new g.DecodeOptions();
    rgbaOptions.setColorOutput(g.ColorOutput.Rgba);
    // Each frame with the bytes it must hold; nothing else refers to them.
    const frames = [
      [g.Frame.fromRgba(300, 200, pattern(240000, 7)), pattern(240000, 7)],
      [g.Frame.fromRgb(300, 200, pattern(180000, 11)), pattern(180000, 11)],
      [g.Frame.fromIndexedPixels(300, 200, pattern(60000, 13), palette), pattern(60000, 13)],
      [g.Frame.fromHex(2, 1, ['#010203', '#04050607']), Buffer.from([1, 2, 3, 255, 4, 5, 6, 7])],
      [new g.Decoder(file).readNextFrame(), pattern(60000, 5)],
      [rgbaOptions.readInfo(file).readNextFrame(), null],
    ];
    const replaced = g.Frame.fromRgba(1, 1, new Uint8Array(4));
    replaced.setBuffer(pattern(5000, 17));
    frames.push([replaced, pattern(5000, 17)]);
    const expected = frames.map(([f, bytes]) => bytes ?? f.buffer);
    // A decoder reads its own copy of the file: the caller's bytes are
    // overwritten, and the frames are read only after the collections.
    const second = Buffer.from(file);
    const decoder = new g.Decoder(second);
    second.fill(0);
    // An encoder whose stream grows before and after the collections.
    const growing = new g.Encoder(300, 200, palette);
    growing.addFrame(frames[2][0]);
    (async () => {
      // Collections, with the freed memory reused as hard as possible.
      for (let round = 0; round < 3; round++) {
        for (let i = 0; i < 300; i++) g.Frame.fromRgba(100, 100, new Uint8Array(40000).fill(i)).buffer;
        gc();
        await settle();
      }
      const intact = frames.map(([f], i) => f.buffer.equals(expected[i]));
      // The frames still encode from their own bytes.
      const again = new g.Encoder(300, 200, palette);
      again.addFrame(frames[2][0]);
      const decoded = new g.Decoder(again.getBuffer()).readNextFrame().buffer.equals(expected[2]);
      const late = decoder.readNextFrame().buffer.equals(pattern(60000, 5)) && decoder.readNextFrame() === null;
      growing.addFrame(frames[4][0]);
      const both = new g.Decoder(growing.getBuffer());
      const stream = [both.readNextFrame().buffer.equals(expected[2]), both.readNextFrame().buffer.equals(expected[4]), both.readNextFrame()];
      console.log(JSON.stringify({ intact, decoded, late, stream }));
    })();
  `);
  assert.deepEqual(r.intact, Array(7).fill(true));
  assert.equal(r.decoded, true);
  assert.equal(r.late, true, 'the decoder read its frame after the collections');
  assert.deepEqual(r.stream, [true, true, null], 'the encoder kept its stream');
});

test('palettes live as long as their frames and decoders, through collections', () => {
  const r = inChild(`
    const g = require(ENTRY);
    const { gif } = require(HELPERS);
    ${SETTLE}
    const pattern = (n, seed) => Buffer.from(new Uint8Array(n).map((_, i) => (i * seed + (i >> 5)) & 0xff));
    // Global and local 256-colour tables; the caller's copy is wiped.
    const file = Buffer.from(gif().header().screen({ width: 4, height: 4, colors: [...pattern(768, 3)] })
      .image({ width: 4, height: 4, colors: [...pattern(768, 5)], indices: Array(16).fill(7) })
      .image({ width: 4, height: 4, colors: [...pattern(768, 11)], indices: Array(16).fill(9) }).trailer().build());
    const decoder = new g.Decoder(file);
    const first = decoder.readNextFrame();
    const rgbaOptions = new g.DecodeOptions();
    rgbaOptions.setColorOutput(g.ColorOutput.Rgba);
    const rgba = rgbaOptions.readInfo(file).readNextFrame();
    const info = new g.Decoder(file).nextFrameInfo();
    const built = g.Frame.fromIndexedPixels(100, 100, pattern(10000, 13), pattern(768, 17));
    const given = g.Frame.fromRgb(10, 10, pattern(300, 19));
    given.setPalette(pattern(30, 23));
    const rebuffered = g.Frame.fromIndexedPixels(2, 2, pattern(4, 1), pattern(768, 29));
    rebuffered.setBuffer(pattern(9, 31));
    (async () => {
      const late = await new g.Decoder(file).readNextFrameAsync();
      file.fill(0);
      for (let round = 0; round < 3; round++) {
        for (let i = 0; i < 300; i++) g.Frame.fromIndexedPixels(50, 50, new Uint8Array(2500).fill(i), new Uint8Array(768).fill(i)).palette;
        gc();
        await settle();
      }
      const same = (got, bytes) => got !== null && got.equals(bytes);
      console.log(JSON.stringify({
        global: same(decoder.globalPalette, pattern(768, 3)),
        frames: [first, rgba, info, late].map((f) => same(f.palette, pattern(768, 5))),
        second: same(decoder.readNextFrame().palette, pattern(768, 11)) && same(decoder.palette, pattern(768, 11)),
        built: same(built.palette, pattern(768, 17)) && same(built.buffer, pattern(10000, 13)),
        given: same(given.palette, pattern(30, 23)) && same(given.buffer, pattern(300, 19)),
        rebuffered: same(rebuffered.palette, pattern(768, 29)) && same(rebuffered.buffer, pattern(9, 31)),
      }));
    })();
  `);
  assert.deepEqual(r, { global: true, frames: [true, true, true, true], second: true, built: true, given: true, rebuffered: true });
});

// The same seeded work on any thread: frames in all four pixel formats
// encoded, the stream decoded both ways, everything checked; returns a
// digest of all the bytes produced and whether every object native code
// made belongs to the calling thread's own classes.
const WORK = `
  function work(g, seed, rounds) {
    let s = seed >>> 0 || 1;
    const next = () => { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s; };
    const crypto = require('node:crypto');
    const hash = crypto.createHash('sha256');
    let own = true;
    for (let round = 0; round < rounds; round++) {
      const w = 1 + (next() % 24), h = 1 + (next() % 24), n = w * h;
      const rgba = new Uint8Array(n * 4).map(() => next() & (round % 2 ? 0xff : 0xc0));
      const indices = new Uint8Array(n).map(() => next() % 16);
      const palette = new Uint8Array(48).map(() => next() & 0xff);
      const hex = Array.from({ length: n }, () => '#' + (next() & 0xffffff).toString(16).padStart(6, '0'));
      const frames = [
        g.Frame.fromRgba(w, h, rgba, 1 + (next() % 30)),
        g.Frame.fromRgb(w, h, rgba.subarray(0, n * 3)),
        g.Frame.fromHex(w, h, hex),
        g.Frame.fromIndexedPixels(w, h, indices, palette, next() % 16),
      ];
      const encoder = new g.Encoder(w, h, palette);
      encoder.setRepeat(round);
      for (const f of frames) { own = own && f instanceof g.Frame; encoder.addFrame(f); }
      const bytes = encoder.getBuffer();
      hash.update(bytes);
      const options = new g.DecodeOptions();
      options.setColorOutput(round % 2 ? g.ColorOutput.Rgba : g.ColorOutput.IndexedPixels);
      options.checkLzwEndCode(true);
      const decoder = options.readInfo(bytes);
      own = own && decoder instanceof g.Decoder;
      let count = 0;
      for (let f; (f = decoder.readNextFrame()) !== null; count++) {
        own = own && Object.getPrototypeOf(f) === g.Frame.prototype;
        hash.update(f.buffer);
      }
      if (count !== frames.length) throw new Error('frames lost: ' + count);
      const indexed = new g.Decoder(bytes);
      indexed.readNextFrame(); indexed.readNextFrame(); indexed.readNextFrame();
      if (!indexed.readNextFrame().buffer.equals(Buffer.from(indices))) throw new Error('indices changed');
    }
    return { digest: hash.digest('hex'), own };
  }
`;

function runWorker(source, workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => { if (code !== 0) reject(new Error(`worker exited ${code}`)); });
  });
}

test('four workers and the main thread encode and decode at once, each with its own classes', async () => {
  const g = require('..');
  const rounds = 60;
  const seeds = [11, 22, 33, 44];
  const workers = seeds.map((seed) => runWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    ${WORK}
    const g = require(workerData.entry);
    parentPort.postMessage({ ...work(g, workerData.seed, workerData.rounds), keys: Object.keys(g) });
  `, { entry: ENTRY, seed, rounds }));
  // eslint-disable-next-line no-new-func
  const work = new Function('require', `${WORK}; return work;`)(require);
  // The main thread works meanwhile, and then computes what each worker
  // should have produced.
  const mine = work(g, 55, rounds);
  const results = await Promise.all(workers);
  assert.equal(mine.own, true);
  results.forEach((result, i) => {
    assert.equal(result.own, true, `worker ${i}: objects of its own classes`);
    assert.deepEqual(result.keys, Object.keys(g));
    assert.equal(result.digest, work(g, seeds[i], rounds).digest, `worker ${i}: same bytes as the main thread`);
  });
});

test('loading the module again on the same thread gives instances of the new classes', () => {
  const r = inChild(`
    ${WORK}
    const entry = ENTRY;
    const addon = require.resolve(entry + '/build/Release/gifsmith.node');
    const loads = [];
    for (let i = 0; i < 5; i++) {
      delete require.cache[require.resolve(entry)];
      delete require.cache[addon];
      loads.push(require(entry));
    }
    const distinct = new Set(loads.map((g) => g.Frame)).size;
    // Each load's own work makes objects of its own classes.
    const own = loads.every((g) => work(g, 7, 3).own);
    // Objects cross between loads: a frame of the first load goes into an
    // encoder of the last, options of the last open a decoder for the first.
    const [first, last] = [loads[0], loads.at(-1)];
    const e = new last.Encoder(1, 1, new Uint8Array(3));
    e.addFrame(first.Frame.fromIndexedPixels(1, 1, new Uint8Array([0])));
    const d = new first.Decoder(e.getBuffer(), new last.DecodeOptions());
    const frame = d.readNextFrame();
    const decodedByFirst = frame instanceof first.Frame;
    const readInfo = new last.DecodeOptions().readInfo(e.getBuffer());
    // Dropping all but the last load leaves it working.
    loads.length = 0;
    for (let i = 0; i < 5; i++) gc();
    const after = work(last, 8, 3).own;
    console.log(JSON.stringify({ distinct, own, decodedByFirst, readInfoIsLast: readInfo instanceof last.Decoder, after }));
  `);
  assert.deepEqual(r, { distinct: 5, own: true, decodedByFirst: true, readInfoIsLast: true, after: true });
});

test('a worker terminated in the middle of its work leaves the process healthy', () => {
  // A worker that keeps frames alive and works until it is stopped.
  const busy = `
    const { parentPort, workerData } = require('node:worker_threads');
    ${WORK}
    const g = require(workerData);
    parentPort.postMessage('started');
    const kept = [];
    for (let i = 0; ; i++) {
      kept.push(g.Frame.fromRgba(16, 16, new Uint8Array(1024)));
      if (kept.length > 200) kept.shift();
      work(g, i, 1);
    }
  `;
  const once = `
    const { parentPort, workerData } = require('node:worker_threads');
    ${WORK}
    parentPort.postMessage(work(require(workerData), 3, 5));
  `;
  const r = inChild(`
    const { Worker } = require('node:worker_threads');
    ${WORK}
    const g = require(ENTRY);
    const start = (source) => new Worker(source, { eval: true, workerData: ENTRY });
    (async () => {
      const exits = [];
      for (const delay of [0, 1, 5, 20, 50, 100]) {
        const worker = start(${JSON.stringify(busy)});
        await new Promise((resolve) => worker.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, delay));
        exits.push(await worker.terminate());
      }
      // The main thread and a fresh worker still do their work.
      const main = work(g, 3, 5);
      const fresh = await new Promise((resolve, reject) => {
        const w = start(${JSON.stringify(once)});
        w.once('message', resolve);
        w.once('error', reject);
      });
      gc();
      console.log(JSON.stringify({ exits, sameWork: fresh.digest === main.digest, own: main.own && fresh.own }));
    })();
  `);
  // terminate() resolves with exit code 1 for a worker it stopped.
  assert.deepEqual(r, { exits: [1, 1, 1, 1, 1, 1], sameWork: true, own: true });
});
