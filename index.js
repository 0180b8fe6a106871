'use strict';

// The compiled addon is the whole API: re-export its own exports object so
// the key order and identities are exactly those the addon defines. The
// addon is the one compiled into build/Release (a checkout's npm install, or
// an install with --build-from-source), else the prebuilt one under
// prebuilds/<platform>-<arch>/ that fits this process.
const gifsmith = require('node-gyp-build')(__dirname);

// An Animation iterates over its frames: readNextFrame() until null.
Object.defineProperty(gifsmith.Animation.prototype, Symbol.iterator, {
  value: function* frames() {
    for (let frame = this.readNextFrame(); frame !== null; frame = this.readNextFrame()) yield frame;
  },
  writable: true,
  configurable: true,
});

module.exports = gifsmith;
