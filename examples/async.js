// Encodes an animation without blocking the event loop: every frame's
// palette and compression are worked out on the module's threads at once,
// and the frames join the GIF in the order they were added.
const { Encoder, Frame, Decoder, NeuQuant, concurrency } = require('gifsmith');

const width = 160;
const height = 90;

// A frame of a colour wheel turned by `step`.
function wheel(step) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const angle = Math.atan2(y - height / 2, x - width / 2) + step / 4;
      const i = (y * width + x) * 4;
      rgba[i] = 128 + 127 * Math.cos(angle);
      rgba[i + 1] = 128 + 127 * Math.cos(angle + 2.1);
      rgba[i + 2] = 128 + 127 * Math.cos(angle + 4.2);
      rgba[i + 3] = 255;
    }
  }
  return rgba;
}

async function main() {
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 1); // keeps running meanwhile

  const encoder = new Encoder(width, height);
  encoder.setRepeat(-1);
  const added = [];
  for (let step = 0; step < 24; step++) {
    // The call takes the frame as it is now: changing it later changes nothing.
    const frame = Frame.fromRgba(width, height, wheel(step), 10);
    added.push(encoder.addFrameAsync(frame));
  }
  const gif = await encoder.getBufferAsync(); // after every frame above
  await Promise.all(added);
  clearInterval(timer);
  console.log(`${added.length} frames on up to ${concurrency()} threads: ${gif.length} bytes`);

  const decoder = new Decoder(gif);
  let frames = 0;
  while ((await decoder.readNextFrameAsync()) !== null) frames++;
  console.log(`read back ${frames} frames of ${decoder.width}x${decoder.height}`);

  const quantiser = await NeuQuant.learnAsync(10, 16, wheel(0));
  console.log(`a 16-colour palette of ${quantiser.colorMapRgb().length} bytes`);
  console.log(`meanwhile the timer fired ${ticks} times`);
}

main();
