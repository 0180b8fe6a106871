// Learns a 16-colour palette from a true-colour image with NeuQuant, maps
// every pixel to it, and encodes the result as an indexed frame.
const { NeuQuant, Encoder, Frame, rgbToHex } = require('gifsmith');

const width = 64;
const height = 64;
const rgba = new Uint8Array(width * height * 4);
for (let y = 0; y < height; y++) {
  for (let x = 0; x < width; x++) {
    rgba.set([x * 4, y * 4, 255 - x * 2, 255], (y * width + x) * 4); // a smooth gradient
  }
}

// Sample factor 1 learns from every pixel (best); up to 30 is faster.
const quantiser = new NeuQuant(1, 16, rgba);
const palette = quantiser.colorMapRgb(); // 16 RGB triples, 48 bytes
console.log('palette:', rgbToHex(palette).join(' '));

const indices = new Uint8Array(width * height);
for (let i = 0; i < indices.length; i++) {
  indices[i] = quantiser.indexOf(rgba.subarray(i * 4, i * 4 + 4));
}
const pixel = new Uint8Array([10, 200, 40, 255]);
quantiser.mapPixel(pixel); // replaced in place by its nearest palette colour
console.log(`nearest to #0AC828: ${rgbToHex(pixel.subarray(0, 3))} (index ${quantiser.indexOf(pixel)})`);

const encoder = new Encoder(width, height, palette); // a global colour table
encoder.addFrame(Frame.fromIndexedPixels(width, height, indices));
console.log(`${palette.length / 3} colours, GIF of ${encoder.getBuffer().length} bytes`);
