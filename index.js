'use strict';

// The compiled addon is the whole API: re-export its own exports object so
// the key order and identities are exactly those the addon defines.
const gifsmith = require('./build/Release/gifsmith.node');

// An Animation iterates over its frames: readNextFrame() until null.
Object.defineProperty(gifsmith.Animation.prototype, Symbol.iterator, {
  value: function* frames() {
    for (let frame = this.readNextFrame(); frame !== null; frame = this.readNextFrame()) yield frame;
  },
  writable: true,
  configurable: true,
});

module.exports = gifsmith;
