// Decodes a GIF and encodes it again at half speed. Frames that cover only
// part of the screen are first drawn onto a full-screen canvas, as a viewer
// would, since the encoder takes full-screen frames.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DecodeOptions, ColorOutput, DisposalMethod, Encoder, Frame } = require('gifsmith');

function transcode(gif) {
  const options = new DecodeOptions();
  options.setColorOutput(ColorOutput.Rgba);
  const decoder = options.readInfo(gif);
  const { width, height } = decoder;
  const encoder = new Encoder(width, height);
  if (decoder.loops !== 0) encoder.setRepeat(decoder.loops);

  const canvas = new Uint8Array(width * height * 4);
  for (let frame = decoder.readNextFrame(); frame !== null; frame = decoder.readNextFrame()) {
    const before = frame.dispose === DisposalMethod.Previous ? canvas.slice() : null;
    const pixels = frame.buffer;
    for (let y = 0; y < frame.height && frame.top + y < height; y++) {
      for (let x = 0; x < frame.width && frame.left + x < width; x++) {
        const from = (y * frame.width + x) * 4;
        if (pixels[from + 3] !== 0) {
          canvas.set(pixels.subarray(from, from + 4), ((frame.top + y) * width + frame.left + x) * 4);
        }
      }
    }
    const full = Frame.fromRgba(width, height, canvas);
    full.delay = Math.min(frame.delay * 2, 65535);
    encoder.addFrame(full);
    if (before) canvas.set(before);
    if (frame.dispose === DisposalMethod.Background) {
      for (let y = frame.top; y < Math.min(frame.top + frame.height, height); y++) {
        canvas.fill(0, (y * width + frame.left) * 4, (y * width + Math.min(frame.left + frame.width, width)) * 4);
      }
    }
  }
  return encoder.getBuffer();
}

// A 2-frame sample for when no input file is given.
function sample() {
  const encoder = new Encoder(2, 2);
  encoder.addFrame(Frame.fromHex(2, 2, ['#f00', '#0f0', '#00f', '#fff']));
  encoder.addFrame(Frame.fromHex(2, 2, ['#000', '#000', '#000', '#000']));
  return encoder.getBuffer();
}

const [input, output] = process.argv.slice(2);
const gif = input ? fs.readFileSync(input) : sample();
const result = transcode(gif);
const out = output ??
  path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-')), 'transcoded.gif');
fs.writeFileSync(out, result);
console.log(`transcoded ${gif.length} bytes into ${result.length} bytes: ${out}`);
