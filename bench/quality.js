'use strict';

// Quality of quantised output: every output GIF is decoded by one common
// decoder (omggif, composing each frame onto the screen) and compared with
// the source RGBA frames over red, green and blue. PSNR in dB over all
// frames together; Infinity for a lossless result.

const { GifReader } = require('omggif');

function psnr(gif, sources) {
  const reader = new GifReader(gif);
  if (reader.numFrames() !== sources.length) throw new Error(`${reader.numFrames()} frames, expected ${sources.length}`);
  const screen = new Uint8Array(reader.width * reader.height * 4);
  let sum = 0;
  let count = 0;
  sources.forEach((source, i) => {
    reader.decodeAndBlitFrameRGBA(i, screen);
    for (let p = 0; p < source.length; p += 4) {
      const dr = screen[p] - source[p], dg = screen[p + 1] - source[p + 1], db = screen[p + 2] - source[p + 2];
      sum += dr * dr + dg * dg + db * db;
    }
    count += (source.length / 4) * 3;
  });
  const mse = sum / count;
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

module.exports = { psnr };
