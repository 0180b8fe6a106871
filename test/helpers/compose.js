'use strict';

// What a viewer shows for a GIF, frame by frame, as the module's Animation
// composes it.
const gifsmith = require('../..');

function composeAll(buffer) {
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
