'use strict';

// What a viewer shows for a GIF, frame by frame: with the module's
// Animation when it is there, else with a small compositor over Decoder
// (the same rules: the canvas starts transparent, disposal 2 clears the
// image's rectangle, 3 restores it, indices beyond the palette are black).
const gifsmith = require('../..');

function composeWithDecoder(buffer) {
  const decoder = new gifsmith.Decoder(buffer);
  const out = [];
  let canvas = null;
  let width = 0;
  let height = 0;
  let previous = null;
  for (let frame = decoder.readNextFrame(); frame; frame = decoder.readNextFrame()) {
    if (!canvas) {
      width = Math.max(decoder.width, frame.left + frame.width);
      height = Math.max(decoder.height, frame.top + frame.height);
      canvas = new Uint8Array(width * height * 4);
    }
    if (previous) {
      const { rect, dispose, saved } = previous;
      for (let y = rect.y0; y < rect.y1; y++) {
        for (let x = rect.x0; x < rect.x1; x++) {
          const i = (y * width + x) * 4;
          if (dispose === 2) canvas.fill(0, i, i + 4);
          else if (dispose === 3) canvas.set(saved.subarray(i, i + 4), i);
        }
      }
    }
    const rect = {
      x0: Math.min(frame.left, width), y0: Math.min(frame.top, height),
      x1: Math.min(frame.left + frame.width, width), y1: Math.min(frame.top + frame.height, height),
    };
    const saved = frame.dispose === 3 ? canvas.slice() : null;
    const palette = frame.palette || decoder.globalPalette || Buffer.alloc(0);
    const pixels = frame.buffer;
    for (let y = rect.y0; y < rect.y1; y++) {
      for (let x = rect.x0; x < rect.x1; x++) {
        const index = pixels[(y - frame.top) * frame.width + (x - frame.left)];
        if (index === frame.transparent) continue;
        const i = (y * width + x) * 4;
        if (3 * index + 2 < palette.length) canvas.set(palette.subarray(3 * index, 3 * index + 3), i);
        else canvas.fill(0, i, i + 3);
        canvas[i + 3] = 255;
      }
    }
    previous = { rect, dispose: frame.dispose, saved };
    out.push({ canvas: Buffer.from(canvas), delay: frame.delay, needsUserInput: frame.needsUserInput });
  }
  return { width, height, frames: out };
}

function composeAll(buffer) {
  if (!gifsmith.Animation) return composeWithDecoder(buffer);
  const animation = new gifsmith.Animation(buffer);
  const frames = [];
  for (const frame of animation) {
    frames.push({ canvas: frame.buffer, delay: frame.delay, needsUserInput: frame.needsUserInput });
  }
  return { width: animation.width, height: animation.height, frames };
}

// Consecutive equal canvases are one stretch of time, with the time stored
// and the time browsers play (delays 0 and 1 play as 10); a frame waiting
// for user input starts its own stretch.
function timeline(frames) {
  const out = [];
  for (const f of frames) {
    const canvas = Buffer.from(f.canvas);
    for (let i = 0; i < canvas.length; i += 4) if (canvas[i + 3] === 0) canvas.fill(0, i, i + 4);
    const last = out[out.length - 1];
    if (!last || f.needsUserInput || !last.canvas.equals(canvas)) {
      out.push({ canvas, stored: 0, played: 0, needsUserInput: f.needsUserInput });
    }
    const t = out[out.length - 1];
    t.stored += f.delay;
    t.played += f.delay <= 1 ? 10 : f.delay;
  }
  return out;
}

module.exports = { composeAll, timeline };
