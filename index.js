'use strict';

// The compiled addon is the whole API: re-export its own exports object so
// the key order and identities are exactly those the addon defines.
module.exports = require('./build/Release/gifsmith.node');
