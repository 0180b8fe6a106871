'use strict';
module.exports = { targetRows: () => [] };
