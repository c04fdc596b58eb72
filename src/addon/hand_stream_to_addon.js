'use strict';
// Before Node.js 20.16 an addon cannot reach a built-in module itself, and
// createPatchStream builds on node:stream: whatever loads the addon runs
// this first, and the stream's JavaScript half finds the module on process
// under this key.
const key = Symbol.for('bindelta.node:stream');
if (typeof process.getBuiltinModule !== 'function' && !(key in process)) {
  Object.defineProperty(process, key, { value: require('node:stream') });
}
