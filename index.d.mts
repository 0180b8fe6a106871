// Type declarations of the ES module entry: the same names as the
// CommonJS entry, plus the exports object itself as the default export.
import * as gifsmith from './index.js';

export * from './index.js';
export default gifsmith;
