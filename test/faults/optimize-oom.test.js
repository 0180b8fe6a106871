'use strict';

// Allocation failures while the optimising encoder adds a frame. Runs
// against the allocation-failure build of the addon (npm run test:faults),
// whose allocationFault(n) fails the n-th allocation the addon makes from
// then on: each frame is added with its first, second, ... allocation
// failing until it goes through. A failed call must leave the encoder as if
// it had never been made, so the file that results is byte for byte that of
// an encoder that never failed.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const addonPath = process.env.GIFSMITH_FAULTS_ADDON;
const addon = addonPath ? require(path.resolve(addonPath)) : null;
const skip = addon ? false : 'needs the allocation-failure build (npm run test:faults)';

const W = 24, H = 16;

function rgba(paint) {
  const px = new Uint8Array(W * H * 4);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) px.set(paint(x, y), 4 * (y * W + x));
  return px;
}

// A few colours: bands, a box at `at`, and transparent holes when asked.
const few = (at, holes = false) => rgba((x, y) => {
  if (holes && (x + y) % 5 === 0) return [0, 0, 0, 0];
  if (x >= at && x < at + 6 && y >= 4 && y < 10) return [250, 30, 30, 255];
  return [20, 40 + 20 * (y >> 2), 90, 255];
});
// More than 256 colours, so that the changed pixels are quantised.
const many = (shift) => rgba((x, y) => [(10 * x + shift) & 255, (15 * y + shift) & 255, (x * y + 3 * shift) & 255, 255]);

// Frame descriptions: made for each encoder, since a frame is read at the
// call and the two encoders must get the same ones.
const frames = {
  rgba: (px, dispose = 1) => (lib) => Object.assign(lib.Frame.fromRgba(W, H, px), { delay: 4, dispose }),
  rgb: (px) => (lib) => {
    const bytes = new Uint8Array(W * H * 3);
    for (let i = 0; i < W * H; i++) bytes.set(px.subarray(4 * i, 4 * i + 3), 3 * i);
    return Object.assign(lib.Frame.fromRgb(W, H, bytes), { delay: 4 });
  },
  indexed: (shift) => (lib) => {
    const idx = new Uint8Array(W * H).map((_, i) => (i + shift) % 7 === 0 ? 3 : (i >> 3) % 3);
    const palette = new Uint8Array([200, 10, 10, 10, 200, 10, 10, 10, 200, 0, 0, 0]);
    return Object.assign(lib.Frame.fromIndexedPixels(W, H, idx, palette, 3), { delay: 4 });
  },
};

const BACKGROUND = 2, PREVIOUS = 3;
const cases = [
  // While the canvas shown is the canvas of the frames as given, frames
  // are drawn on it in place.
  ['drawn in place', [frames.rgba(few(0)), frames.rgba(few(4)), frames.rgba(few(9, true)), frames.rgba(few(12))]],
  ['after disposal to background and to previous', [
    frames.rgba(few(0)), frames.rgba(few(5), BACKGROUND), frames.rgba(few(8, true)),
    frames.rgba(few(11), PREVIOUS), frames.rgba(few(14, true)), frames.indexed(0)]],
  // A quantised frame leaves a canvas shown that differs from the one
  // drawn: the frames after it record the pixels they change.
  ['quantised, then recorded', [
    frames.rgba(few(0)), frames.rgba(many(0)), frames.rgba(few(6, true)), frames.rgba(many(40), PREVIOUS),
    frames.rgb(few(10)), frames.rgba(few(13, true), BACKGROUND), frames.indexed(2), frames.rgba(many(90))]],
  // Optimising from the third frame on starts from the canvas the plain
  // frames leave.
  ['turned on after plain frames', [
    frames.rgba(few(0)), frames.rgba(many(20), PREVIOUS), frames.rgba(few(7, true)), frames.rgba(few(12))], 2],
];

// Adds `frame` with its allocations failing in turn, from the `from`-th
// on, until a call goes through: the allocation whose failure that call got
// past, or -1 when it met none; and how many calls failed.
async function addFailing(encoder, frame, add, from) {
  for (let n = from, failures = 0; ; n++) {
    addon.allocationFault(n);
    let error = null;
    try {
      await add(encoder, frame);
    } catch (e) {
      error = e;
    }
    const failed = addon.allocationFault(-1);
    if (error === null) return { past: failed ? n : -1, failures };
    assert.ok(failed, `allocation ${n}: ${error.message}`);
    assert.match(error.message, /out of memory/, `allocation ${n}`);
    failures++;
  }
}

const adds = [
  ['addFrame', (e, f) => e.addFrame(f)],
  ['addFrameAsync', (e, f) => e.addFrameAsync(f)],
];

for (const [name, made, plain = 0] of cases) {
  for (const [how, add] of adds) {
    test(`optimised ${how} after failed allocations: ${name}`, { skip }, async () => {
      // An encoder given the first `count` frames without failures,
      // optimising from frame `plain` on.
      const given = (count) => {
        const e = new addon.Encoder(W, H);
        for (let i = 0; i < count; i++) {
          if (i === plain) e.setOptimize(true);
          e.addFrame(made[i](addon));
        }
        if (count <= plain) e.setOptimize(true);
        return e;
      };
      const expected = given(made.length).getBuffer();
      const encoder = given(plain);
      for (let j = plain; j < made.length; j++) {
        let { past, failures } = await addFailing(encoder, made[j](addon), add, 0);
        assert.ok(failures > 0);
        // A failure the call got past (a sort without scratch memory, say)
        // must leave the same bytes; the allocations after it fail on an
        // encoder brought to the same point without failures.
        while (past >= 0) {
          const again = given(j);
          ({ past } = await addFailing(again, made[j](addon), add, past + 1));
          for (const make of made.slice(j + 1)) again.addFrame(make(addon));
          assert.deepEqual(again.getBuffer(), expected, `frame ${j}`);
        }
      }
      assert.deepEqual(encoder.getBuffer(), expected);
    });
  }
}
