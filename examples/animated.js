// An endlessly looping animated GIF from RGBA frames: a red dot moving
// across a transparent strip. Writes to the path given, or to a temp dir.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Encoder, Frame, DisposalMethod } = require('gifsmith');

const width = 32;
const height = 8;
const encoder = new Encoder(width, height);
encoder.setRepeat(-1); // -1 loops forever; n > 0 loops n times

for (let step = 0; step < 4; step++) {
  const rgba = new Uint8Array(width * height * 4); // all 0: fully transparent
  for (let y = 2; y < 6; y++) {
    for (let x = step * 8 + 2; x < step * 8 + 6; x++) {
      rgba.set([255, 0, 0, 255], (y * width + x) * 4);
    }
  }
  const frame = Frame.fromRgba(width, height, rgba);
  frame.delay = 20; // hundredths of a second
  frame.dispose = DisposalMethod.Background; // clear before the next frame
  encoder.addFrame(frame);
}

const gif = encoder.getBuffer();
const out = process.argv[2] ??
  path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-')), 'animated.gif');
fs.writeFileSync(out, gif);
console.log(`wrote ${out}: ${gif.length} bytes, 4 frames of ${width}x${height}`);
