// Smaller animations: a cursor blinking and moving over a still screen,
// written whole and written optimised, and an existing GIF shrunk by
// optimize(). Writes to the path given, or to a temp dir.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Encoder, Frame, optimize } = require('gifsmith');

const width = 160;
const height = 90;
function screen(step) {
  const rgba = new Uint8Array(width * height * 4).fill(255); // white, opaque
  for (let y = 30; y < 40; y++) {
    for (let x = 20 + step * 6; x < 24 + step * 6; x++) rgba.set([0, 0, 0, 255], (y * width + x) * 4);
  }
  return Frame.fromRgba(width, height, rgba);
}

function encode(optimised) {
  const encoder = new Encoder(width, height);
  encoder.setRepeat(-1);
  encoder.setOptimize(optimised); // only the changes from the frame before
  for (let step = 0; step < 20; step++) {
    const frame = screen(step);
    frame.delay = 10;
    encoder.addFrame(frame);
  }
  return encoder.getBuffer();
}

const plain = encode(false);
const optimised = encode(true);
const shrunk = optimize(plain); // the same animation, from the plain file
const out = process.argv[2] ??
  path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-')), 'optimized.gif');
fs.writeFileSync(out, optimised);
console.log(`plain ${plain.length} bytes, optimised ${optimised.length} bytes, optimize() ${shrunk.length} bytes`);
console.log(`wrote ${out}`);
