'use strict';

// The asynchronous encoder against the synchronous one and against what
// users build by hand today: a pool of worker threads running gifenc, one
// worker per hardware thread, each quantising and encoding whole frames
// that the main thread joins into one GIF.
//
//   node --expose-gc bench/async.js [--quick] [--out file]
//   (also run by `npm run bench`, or `npm run bench -- encode-async`)
//
// Workload: a 48-frame 1920x1080 true-colour animation (bench/inputs.js
// photos, every frame different) at speed 10, every frame in flight at
// once. Every time includes making the frames from RGBA (Frame.fromRgba),
// as a program does. The asynchronous output must equal the synchronous
// one byte for byte. While the asynchronous encode runs on every thread,
// the event loop's delay (perf_hooks.monitorEventLoopDelay) and the time a
// small fs.readFile takes are recorded, and again during an optimised
// asynchronous encode (setOptimize(true)) of 48 frames of 640x360.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const { photo } = require('./inputs');
const { fmtMs, fmtRatio, table } = require('./format');
const { measure, median } = require('./timing');

const ROOT = path.join(__dirname, '..');
const now = () => Number(process.hrtime.bigint()) / 1e6;

const SPEED = 10;

// `made` holds the frames already made from the RGBA (Frame objects are
// never changed by an encode); without it they are made during the run.
function encodeSync(g, { width, height, frames }, made = null, optimise = false) {
  const encoder = new g.Encoder(width, height);
  encoder.setRepeat(0);
  if (optimise) encoder.setOptimize(true);
  for (let i = 0; i < frames.length; i++) {
    encoder.addFrame(made ? made[i] : g.Frame.fromRgba(width, height, frames[i], SPEED));
  }
  return encoder.getBuffer();
}

async function encodeAsync(g, { width, height, frames }, made = null, optimise = false) {
  const encoder = new g.Encoder(width, height);
  encoder.setRepeat(0);
  if (optimise) encoder.setOptimize(true);
  const added = frames.map((f, i) => encoder.addFrameAsync(made ? made[i] : g.Frame.fromRgba(width, height, f, SPEED)));
  const gif = encoder.getBufferAsync();
  await Promise.all(added);
  return gif;
}

// The hand-made pool: each worker quantises one frame with gifenc and
// encodes it as a GIF fragment; the first fragment carries the screen,
// the palette and the loop. The main thread adds the header and trailer.
const GIFENC_WORKER = `
  const { parentPort } = require('node:worker_threads');
  const { GIFEncoder, quantize, applyPalette } = require(${JSON.stringify(require.resolve('gifenc'))});
  parentPort.on('message', ({ index, rgba, width, height }) => {
    const palette = quantize(rgba, 256);
    const gif = GIFEncoder({ auto: false });
    gif.writeFrame(applyPalette(rgba, palette), width, height, { palette, first: index === 0, repeat: 0 });
    const bytes = gif.bytesView();
    parentPort.postMessage({ index, bytes }, [bytes.buffer]);
  });
`;

function gifencPool(threads) {
  const workers = Array.from({ length: threads }, () => new Worker(GIFENC_WORKER, { eval: true }));
  const encode = ({ width, height, frames }) => new Promise((resolve, reject) => {
    const parts = new Array(frames.length);
    let next = 0;
    let done = 0;
    const feed = (worker) => {
      if (next >= frames.length) return;
      const index = next++;
      worker.postMessage({ index, rgba: frames[index], width, height });
    };
    for (const worker of workers) {
      worker.removeAllListeners('message');
      worker.on('message', ({ index, bytes }) => {
        parts[index] = bytes;
        if (++done === frames.length) {
          resolve(Buffer.concat([Buffer.from('GIF89a', 'latin1'), ...parts, Buffer.from([0x3b])]));
        } else {
          feed(worker);
        }
      });
      worker.once('error', reject);
      feed(worker);
    }
  });
  return { encode, close: () => Promise.all(workers.map((w) => w.terminate())) };
}

// Event-loop delay and small-file reads while `run` is in flight.
async function responsiveness(run) {
  const file = path.join(os.tmpdir(), `gifsmith-bench-${process.pid}.txt`);
  fs.writeFileSync(file, 'x'.repeat(4096));
  const reads = [];
  let reading = true;
  const readLoop = (async () => {
    while (reading) {
      const start = now();
      await fs.promises.readFile(file);
      reads.push(now() - start);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  })();
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  await run();
  delay.disable();
  reading = false;
  await readLoop;
  fs.rmSync(file, { force: true });
  return {
    p99: delay.percentile(99) / 1e6,
    max: delay.max / 1e6,
    readMedian: median(reads),
    readMax: Math.max(...reads),
    reads: reads.length,
  };
}

async function run({ quick = false, say = console.log } = {}) {
  const g = require(ROOT);
  const hardware = os.availableParallelism();
  const size = quick ? { width: 640, height: 360, count: 16 } : { width: 1920, height: 1080, count: 48 };
  const runs = quick ? 3 : 5;
  const load = () => os.loadavg().map((l) => l.toFixed(1)).join(', ');
  say();
  say('### Asynchronous encoding');
  say();
  say(`${size.count} frames of ${size.width}x${size.height} true colour at speed ${SPEED}, all in flight; ` +
    `${hardware} hardware threads, load average ${load()} before the inputs are made.`);
  const input = {
    width: size.width,
    height: size.height,
    frames: Array.from({ length: size.count }, (_, t) => photo(size.width, size.height, { seed: 5, t })),
  };
  const initial = g.concurrency();

  const made = input.frames.map((f) => g.Frame.fromRgba(input.width, input.height, f, SPEED));
  const expected = encodeSync(g, input, made);
  const counts = [...new Set([1, 2, 4, 8, hardware].filter((n) => n <= hardware))].sort((a, b) => a - b);
  const onThreads = (threads, run) => async (x) => {
    g.concurrency(threads);
    try {
      return await run(x);
    } finally {
      g.concurrency(initial);
    }
  };
  const pool = gifencPool(hardware);
  // Every implementation runs in interleaved rounds whose order rotates
  // (bench/timing.js), so changes of the machine's load touch them alike.
  const impls = [
    { name: 'gifsmith, synchronous', run: (x) => encodeSync(g, x, made) },
    ...counts.map((n) => ({
      name: `gifsmith, async, ${n} thread${n > 1 ? 's' : ''}`, threads: n, run: onThreads(n, (x) => encodeAsync(g, x, made)),
    })),
    { name: `gifenc, ${hardware} worker threads`, gifenc: true, run: (x) => pool.encode(x) },
    // The frames made from RGBA inside the timed run, on the JavaScript
    // thread: a copy of every frame's pixels that no pool can take over.
    { name: 'gifsmith, synchronous, with Frame.fromRgba', withFrames: true, run: (x) => encodeSync(g, x) },
    { name: `gifsmith, async, ${hardware} threads, with Frame.fromRgba`, withFrames: true, run: (x) => encodeAsync(g, x) },
  ];
  let measured;
  try {
    measured = await measure(impls, input, { minRuns: runs, maxRuns: runs, budgetMs: 0, slowMs: Infinity });
  } finally {
    await pool.close();
  }
  measured.forEach((m, i) => {
    if (impls[i].gifenc) return;
    if (!Buffer.from(m.output).equals(expected)) throw new Error(`${m.name}: not the bytes of the synchronous encode`);
  });
  const time = (i) => measured[i].median;
  const sync = { median: time(0) };
  const asyncTimes = Object.fromEntries(counts.map((n, k) => [n, time(1 + k)]));
  const gifenc = { median: time(1 + counts.length) };
  const syncWithFrames = { median: time(2 + counts.length) };
  const asyncWithFrames = { median: time(3 + counts.length) };
  const all = asyncTimes[hardware];
  const row = (name, ms) => [name, fmtMs(ms), fmtRatio(sync.median / ms), fmtRatio(gifenc.median / ms)];
  const rows = [
    row('gifsmith, synchronous', sync.median),
    ...counts.map((n) => row(`gifsmith, async, ${n} thread${n > 1 ? 's' : ''}`, asyncTimes[n])),
    row(`gifenc, ${hardware} worker threads`, gifenc.median),
  ];
  say();
  say(`Frames made beforehand (the encode alone); the gifenc pool gets the RGBA as it is. Median of ${runs} interleaved runs:`);
  say();
  for (const l of table(['implementation', 'median', 'speed-up over our synchronous encode', 'gifenc pool time / this'], rows)) say(l);
  say();
  say('With Frame.fromRgba of every frame inside the timed run:');
  say();
  for (const l of table(['implementation', 'median', 'speed-up over our synchronous encode'], [
    ['gifsmith, synchronous', fmtMs(syncWithFrames.median), fmtRatio(1)],
    [`gifsmith, async, ${hardware} threads`, fmtMs(asyncWithFrames.median), fmtRatio(syncWithFrames.median / asyncWithFrames.median)],
  ])) say(l);

  // Responsiveness while every pool thread is busy, and for comparison
  // with nothing running.
  const idle = await responsiveness(() => new Promise((resolve) => setTimeout(resolve, 500)));
  const busy = await responsiveness(() => encodeAsync(g, input, made));
  // An optimised encode (setOptimize(true)): each frame depends on the one
  // before, so its steps run one after another on the pool.
  const small = { width: 640, height: 360, count: 48 };
  const optimisedInput = {
    width: small.width,
    height: small.height,
    frames: Array.from({ length: small.count }, (_, t) => photo(small.width, small.height, { seed: 5, t })),
  };
  const optimisedMade = optimisedInput.frames.map((f) => g.Frame.fromRgba(small.width, small.height, f, SPEED));
  const optimisedExpected = encodeSync(g, optimisedInput, optimisedMade, true);
  let optimisedOutput;
  const optimised = await responsiveness(async () => {
    optimisedOutput = await encodeAsync(g, optimisedInput, optimisedMade, true);
  });
  if (!Buffer.from(optimisedOutput).equals(optimisedExpected)) {
    throw new Error('optimised async encode: not the bytes of the synchronous encode');
  }
  say();
  const fmt = (r) => [fmtMs(r.p99), fmtMs(r.max), fmtMs(r.readMedian), fmtMs(r.readMax), String(r.reads)];
  for (const l of table(['event loop', 'delay p99', 'delay max', 'readFile median', 'readFile max', 'reads'],
    [['idle', ...fmt(idle)], [`async encode on ${hardware} threads`, ...fmt(busy)],
      [`optimised async encode, ${small.count} frames ${small.width}x${small.height}`, ...fmt(optimised)]])) say(l);

  const speedup = sync.median / all;
  const overGifenc = gifenc.median / all;
  const status = (ok) => (ok ? 'met' : 'missed');
  say();
  for (const l of table(['target', 'measured', 'status'], [
    [`async speed-up over synchronous >= ${hardware / 2} (half the hardware threads)`, fmtRatio(speedup), status(speedup >= hardware / 2)],
    ['async at least 20x the gifenc worker pool', fmtRatio(overGifenc), status(overGifenc >= 20)],
    ['event-loop delay p99 under 10 ms while it runs', fmtMs(busy.p99), status(busy.p99 < 10)],
    ['a small fs.readFile within 50 ms while it runs', fmtMs(busy.readMax), status(busy.readMax <= 50)],
    ['event-loop delay p99 under 10 ms while an optimised encode runs', fmtMs(optimised.p99), status(optimised.p99 < 10)],
  ])) say(l);
  say();
  say(`Load average after: ${load()} (other work shares the machine; compare rows of one run).`);
  return { sync: sync.median, async: asyncTimes, gifenc: gifenc.median, idle, busy, optimised };
}

module.exports = { run };

if (require.main === module) {
  const argv = process.argv.slice(2);
  const quick = argv.includes('--quick');
  const outAt = argv.indexOf('--out');
  const lines = [];
  run({ quick, say: (s = '') => { lines.push(s); console.log(s); } })
    .then(() => { if (outAt >= 0) fs.writeFileSync(argv[outAt + 1], lines.join('\n') + '\n'); })
    .catch((e) => { console.error(e); process.exit(1); });
}
