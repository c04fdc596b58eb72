// Type declarations for `import ... from 'bindelta'`: the functions and types
// of index.d.ts, which documents them, as named exports, and the exports
// object itself as the default export (as index.mjs has them).
import * as bindelta from './index.js';

export * from './index.js';
export default bindelta;
