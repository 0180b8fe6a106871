'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const ENTRY = path.join(__dirname, '..');

function runInWorker(source) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: ENTRY });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => { if (code !== 0) reject(new Error(`worker exited ${code}`)); });
  });
}

test('a worker gets its own classes, and native code creates instances of them', async () => {
  const main = require('..');
  const result = await runInWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const g = require(workerData);
    const frame = g.Frame.fromRgba(1, 1, new Uint8Array([1, 2, 3, 255]));
    const encoder = new g.Encoder(1, 1);
    encoder.addFrame(frame);
    const decoded = new g.Decoder(encoder.getBuffer(), null).readNextFrame();
    parentPort.postMessage({
      keys: Object.keys(g).slice(0, 8),
      frameOk: frame instanceof g.Frame,
      decodedOk: decoded instanceof g.Frame,
      pixels: [...decoded.buffer],
    });
  `);
  assert.deepEqual(result.keys, Object.keys(main).slice(0, 8));
  assert.equal(result.frameOk, true);
  assert.equal(result.decodedOk, true);
  assert.deepEqual(result.pixels, [0]);
  // The main thread still creates instances of its own classes.
  assert.ok(main.Frame.fromRgba(1, 1, new Uint8Array(4)) instanceof main.Frame);
});

test('loading the module again gives classes whose factories build their own instances', () => {
  const first = require('..');
  const resolved = require.resolve('..');
  const addon = require.resolve('../build/Release/gifsmith.node');
  delete require.cache[resolved];
  delete require.cache[addon];
  const second = require('..');
  assert.notEqual(second.Frame, first.Frame);
  assert.ok(second.Frame.fromRgba(1, 1, new Uint8Array(4)) instanceof second.Frame);
  assert.ok(first.Frame.fromRgba(1, 1, new Uint8Array(4)) instanceof first.Frame);
  const opts = new second.DecodeOptions();
  const gif = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00\x3b', 'latin1');
  assert.ok(opts.readInfo(gif) instanceof second.Decoder);
  // Instances of either load are accepted by the other's methods.
  const encoder = new second.Encoder(1, 1, new Uint8Array(3));
  encoder.addFrame(first.Frame.fromIndexedPixels(1, 1, new Uint8Array(1)));
});
