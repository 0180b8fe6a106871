// Reads a GIF's logical screen and its frames. Give it a GIF file, or it
// reads a small one that it makes first.
const fs = require('node:fs');
const { Decoder, DecodeOptions, ColorOutput, Encoder, Frame } = require('gifsmith');

function sample() {
  const encoder = new Encoder(4, 2, new Uint8Array([0, 0, 0, 255, 255, 255]));
  encoder.setRepeat(3);
  encoder.addFrame(Frame.fromIndexedPixels(4, 2, new Uint8Array([0, 1, 0, 1, 1, 0, 1, 0])));
  encoder.addFrame(Frame.fromHex(4, 2, Array(8).fill('#3366ff')));
  return encoder.getBuffer();
}

const gif = process.argv[2] ? fs.readFileSync(process.argv[2]) : sample();
const options = new DecodeOptions();
options.setColorOutput(ColorOutput.Rgba); // 4 bytes per pixel instead of indices
options.setMemoryLimit(64 * 1024 * 1024); // refuse frames that would need more
const decoder = options.readInfo(gif);

const palette = decoder.globalPalette;
console.log(`screen ${decoder.width}x${decoder.height}, loops ${decoder.loops},` +
  ` global palette: ${palette ? `${palette.length / 3} colours` : 'none'}`);
let index = 0;
for (let frame = decoder.readNextFrame(); frame !== null; frame = decoder.readNextFrame()) {
  console.log(`frame ${index++}: ${frame.width}x${frame.height} at (${frame.left},${frame.top}),` +
    ` delay ${frame.delay}, dispose ${frame.dispose}, transparent ${frame.transparent},` +
    ` ${frame.buffer.length} bytes`);
}
