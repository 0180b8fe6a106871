'use strict';

// Long synchronous loops, as a batch script writes them: 100,000 objects of
// each kind made and dropped without the event loop ever turning, so no
// finaliser runs. Whatever native memory each object keeps until its
// finaliser piles up; the engine frees the rest (its own memory, the
// Buffers of engine memory) at each collection. Each loop runs in a child
// under a 2 GiB address-space limit, where 100,000 objects of a few tens of
// kilobytes each would not fit, and its address space (VmSize) may grow by
// less than 2 KB per turn of the loop (each turn drops one or two objects); Node-API's own bookkeeping for each
// wrapped object that waits for its finaliser is a few hundred bytes.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');

const ENTRY = path.join(__dirname, '..');
const HELPERS = path.join(__dirname, 'helpers', 'gif.js');
const TURNS = 100000;
const LIMIT = 2 * 1024 ** 3;

function hasPrlimit() {
  try {
    execFileSync('prlimit', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The loop bodies, each making and dropping the objects of one kind.
const CHILD = `
  const g = require(${JSON.stringify(ENTRY)});
  const { gif } = require(${JSON.stringify(HELPERS)});
  const fs = require('node:fs');
  const palette = new Uint8Array(48).map((_, i) => (i * 37) & 0xff);
  const small = gif().header().screen({ width: 8, height: 8, colors: [...palette] })
    .image({ width: 8, height: 8, indices: Array.from({ length: 64 }, (_, i) => i % 16) }).trailer().build();
  // Full 256-colour tables, global and local, the largest a GIF holds.
  const palette256 = new Uint8Array(768).map((_, i) => (i * 53) & 0xff);
  const wide = gif().header().screen({ width: 8, height: 8, colors: [...palette256] })
    .image({ width: 8, height: 8, colors: [...palette256].reverse(), indices: Array.from({ length: 64 }, (_, i) => i * 4) })
    .trailer().build();
  const rgba = new Uint8Array(4 * 16).map((_, i) => (i * 29) & 0xff);
  const rgb = rgba.subarray(0, 3 * 16);
  const indices = new Uint8Array(16).map((_, i) => i & 3);
  const hex = Array.from({ length: 16 }, (_, i) => '#' + ((i * 0x10305) & 0xffffff).toString(16).padStart(6, '0'));
  const loops = {
    'new Decoder(gif).readNextFrame()': () => new g.Decoder(small).readNextFrame().width,
    'new Decoder(gif) with a 256-colour global table': () => new g.Decoder(wide).width,
    'new Decoder(gif).readNextFrame() with 256-colour global and local tables': () =>
      new g.Decoder(wide).readNextFrame().width,
    'DecodeOptions.readInfo': () => new g.DecodeOptions().readInfo(small).width,
    'Encoder + addFrame + getBuffer': () => {
      const e = new g.Encoder(4, 4, palette);
      e.addFrame(g.Frame.fromIndexedPixels(4, 4, indices));
      return e.getBuffer().length;
    },
    'Frame.fromRgba': () => g.Frame.fromRgba(4, 4, rgba).width,
    'Frame.fromRgb': () => g.Frame.fromRgb(4, 4, rgb).width,
    'Frame.fromHex': () => g.Frame.fromHex(4, 4, hex).width,
    'Frame.fromIndexedPixels': () => g.Frame.fromIndexedPixels(4, 4, indices, palette).width,
    'Frame.fromIndexedPixels with a 256-colour palette': () => g.Frame.fromIndexedPixels(4, 4, indices, palette256).width,
    'NeuQuant of 256 colours on 16 pixels': () => new g.NeuQuant(1, 256, rgba).indexOf(rgba.subarray(0, 4)),
    'new Animation(gif).readNextFrame()': () => new g.Animation(small).readNextFrame().width,
  };
  const vmSize = () => Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
  const body = loops[process.argv.at(-1)];
  let sink = 0;
  // A third as many first, so the engine's heap has reached the size it
  // keeps for this loop.
  for (let i = 0; i < ${TURNS / 3}; i++) sink += body();
  // VmSize is read every 100 turns. A step of 48 MiB or more is the
  // allocator's own reservation (a new malloc arena takes 64 MiB at once,
  // whichever thread first needs one), not the objects': it is left out.
  // Objects that kept anywhere near that much (480 KB each) would stop the
  // loop at the address-space limit long before its end.
  let grown = 0, reserved = 0;
  let last = vmSize();
  for (let i = 1; i <= ${TURNS}; i++) {
    sink += body();
    if (i % 100 === 0) {
      const now = vmSize();
      if (now - last >= 48 * 2 ** 20) reserved += now - last;
      else grown += now - last;
      last = now;
    }
  }
  console.log(JSON.stringify({ perTurn: grown / ${TURNS}, reserved, sink }));
`;
const NAMES = ['new Decoder(gif).readNextFrame()', 'new Decoder(gif) with a 256-colour global table',
  'new Decoder(gif).readNextFrame() with 256-colour global and local tables', 'DecodeOptions.readInfo',
  'Encoder + addFrame + getBuffer', 'Frame.fromRgba', 'Frame.fromRgb', 'Frame.fromHex', 'Frame.fromIndexedPixels',
  'Frame.fromIndexedPixels with a 256-colour palette', 'NeuQuant of 256 colours on 16 pixels',
  'new Animation(gif).readNextFrame()'];

function runLoop(name) {
  const args = [`--as=${LIMIT}`, process.execPath, '-e', CHILD, name];
  return new Promise((resolve) => {
    execFile('prlimit', args, { encoding: 'utf8', timeout: 120000 }, (error, stdout, stderr) => {
      resolve({ name, error, stdout, stderr });
    });
  });
}

const skip = !hasPrlimit() ? 'prlimit is not installed'
  // Sanitizer runtimes reserve terabytes of address space up front.
  : process.env.ASAN_OPTIONS !== undefined ? 'address-space limits do not apply under the sanitizers'
    : false;

test('100,000 objects of each kind made and dropped in a synchronous loop keep almost no native memory', { skip }, async (t) => {
  // The loops run side by side, each in its own child.
  const runs = await Promise.all(NAMES.map(runLoop));
  const failures = [];
  for (const { name, error, stdout, stderr } of runs) {
    if (error) {
      failures.push(`${name}: the loop did not finish (${error.signal ?? `exit code ${error.code}`}): ${stderr.trim().split('\n').slice(-3).join(' | ')}`);
      continue;
    }
    const { perTurn, reserved } = JSON.parse(stdout.trim().split('\n').at(-1));
    t.diagnostic(`${name}: VmSize grew by ${perTurn.toFixed(0)} bytes per turn` +
      (reserved ? `, besides ${(reserved / 2 ** 20).toFixed(0)} MiB the allocator reserved at once` : ''));
    if (!(perTurn < 2048)) failures.push(`${name}: VmSize grew by ${perTurn.toFixed(0)} bytes per turn`);
  }
  assert.deepEqual(failures, []);
});
