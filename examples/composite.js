// Reads an animation as a browser shows it: every frame is the whole canvas
// after its image was drawn over what the earlier images left. Give it a GIF
// file, or it reads a small one that it makes first.
const fs = require('node:fs');
const { Animation, DisposalMethod, Encoder, Frame } = require('gifsmith');

function sample() {
  // A red 2x2 square steps along an 8x2 strip, leaving a trail, until the
  // third step clears the strip after it is shown.
  const encoder = new Encoder(8, 2, new Uint8Array([0, 0, 0, 255, 0, 0]));
  for (let step = 0; step < 4; step++) {
    const pixels = new Uint8Array(16);
    for (const y of [0, 1]) pixels.fill(1, y * 8 + step * 2, y * 8 + step * 2 + 2);
    const frame = Frame.fromIndexedPixels(8, 2, pixels);
    frame.transparent = 0; // index 0 leaves the canvas as it was
    frame.delay = step < 3 ? 20 : 0;
    frame.dispose = step === 2 ? DisposalMethod.Background : DisposalMethod.Keep;
    encoder.addFrame(frame);
  }
  return encoder.getBuffer();
}

const gif = process.argv[2] ? fs.readFileSync(process.argv[2]) : sample();
const animation = new Animation(gif);
console.log(`canvas ${animation.width}x${animation.height}, loops ${animation.loops}`);
let stored = 0;
let shown = 0;
let index = 0;
for (const frame of animation) {
  let opaque = 0;
  for (let i = 3; i < frame.buffer.length; i += 4) opaque += frame.buffer[i] === 255 ? 1 : 0;
  console.log(`frame ${index++}: delay ${frame.delay}, ${opaque} of ${frame.width * frame.height} pixels opaque`);
  stored += frame.delay;
  shown += frame.delay <= 1 ? 10 : frame.delay; // browsers show 0 and 1 as 10
}
console.log(`duration: ${stored * 10} ms as stored, ${shown * 10} ms in a browser`);
