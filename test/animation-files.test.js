'use strict';

// Animations written by other tools (made by scripts/make-animation-fixtures.sh
// with ffmpeg and gifsicle: cropped frames, transparent diffs, local tables,
// "restore background" and "restore previous" disposals), decoded by
// Animation and by a plain compositor over omggif, frame for frame.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GifReader } = require('omggif');
const { Animation } = require('..');

const DIR = path.join(__dirname, 'fixtures', 'animation');
const FILES = fs.readdirSync(DIR).filter((f) => f.endsWith('.gif')).sort();

// The canvases a browser shows, one per image, from omggif's frames.
function reference(bytes) {
  const reader = new GifReader(bytes);
  const { width, height } = reader;
  const canvas = new Uint8Array(width * height * 4);
  const out = [];
  let previous = null;
  let saved = null;
  for (let i = 0; i < reader.numFrames(); i++) {
    const info = reader.frameInfo(i);
    if (previous && (previous.disposal === 2 || previous.disposal === 3)) {
      for (let y = previous.y; y < Math.min(previous.y + previous.height, height); y++) {
        for (let x = previous.x; x < Math.min(previous.x + previous.width, width); x++) {
          const p = (y * width + x) * 4;
          for (let c = 0; c < 4; c++) canvas[p + c] = previous.disposal === 2 ? 0 : saved[p + c];
        }
      }
    }
    if (info.disposal === 3) saved = canvas.slice();
    reader.decodeAndBlitFrameRGBA(i, canvas);
    out.push({ delay: info.delay, disposal: info.disposal, pixels: Buffer.from(canvas) });
    previous = info;
  }
  return { width, height, frames: out };
}

test('files made by other tools composite as an independent compositor shows them', () => {
  assert.ok(FILES.length >= 6, 'the fixtures are there');
  const disposals = new Set();
  let transparent = 0;
  for (const file of FILES) {
    const bytes = fs.readFileSync(path.join(DIR, file));
    const expected = reference(bytes);
    const animation = new Animation(bytes);
    assert.deepEqual([animation.width, animation.height], [expected.width, expected.height], file);
    const frames = [...animation];
    assert.equal(frames.length, expected.frames.length, file);
    frames.forEach((frame, i) => {
      const want = expected.frames[i];
      assert.equal(frame.delay, want.delay, `${file} frame ${i} delay`);
      // Buffer.equals first: a failing deepEqual of whole canvases is unreadable.
      if (!frame.buffer.equals(want.pixels)) {
        const at = frame.buffer.findIndex((v, k) => v !== want.pixels[k]) >> 2;
        assert.fail(`${file} frame ${i} differs first at pixel (${at % frame.width}, ${Math.floor(at / frame.width)})`);
      }
      disposals.add(want.disposal);
    });
    transparent += new GifReader(bytes).frameInfo(1).transparent_index !== null ? 1 : 0;
  }
  // The files exercise what they are there for.
  assert.deepEqual([...disposals].filter((d) => d >= 2).sort(), [2, 3]);
  assert.ok(transparent >= 4);
});
