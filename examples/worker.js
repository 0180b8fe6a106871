// Keeps the event loop free: GIFs are encoded in worker threads, each of
// which loads its own copy of the module, while the main thread goes on.
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { Encoder, Frame, Decoder } = require('gifsmith');

// Runs in a worker: encode `frames` RGBA frames of a moving gradient.
function encode({ width, height, frames }) {
  const encoder = new Encoder(width, height);
  encoder.setRepeat(-1);
  for (let f = 0; f < frames; f++) {
    const rgba = new Uint8Array(width * height * 4);
    for (let i = 0; i < width * height; i++) {
      rgba.set([(i + f * 8) % 256, (i >> 8) % 256, f * 16, 255], i * 4);
    }
    encoder.addFrame(Frame.fromRgba(width, height, rgba, 10));
  }
  return encoder.getBuffer();
}

function encodeInWorker(job) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: job });
    worker.once('message', (gif) => resolve(Buffer.from(gif.buffer, gif.byteOffset, gif.length)));
    worker.once('error', reject);
  });
}

if (isMainThread) {
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 1); // keeps running meanwhile
  const jobs = [{ width: 128, height: 128, frames: 8 }, { width: 96, height: 64, frames: 12 }];
  Promise.all(jobs.map(encodeInWorker)).then((gifs) => {
    clearInterval(timer);
    gifs.forEach((gif, i) => {
      const decoder = new Decoder(gif);
      let frames = 0;
      while (decoder.nextFrameInfo() !== null) frames++;
      console.log(`job ${i}: ${decoder.width}x${decoder.height}, ${frames} frames, ${gif.length} bytes`);
    });
    console.log(`meanwhile the main thread's timer fired ${ticks} times`);
  });
} else {
  parentPort.postMessage(encode(workerData));
}
