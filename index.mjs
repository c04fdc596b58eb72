// ES module entry: the same native functions as require('bindelta'), as
// named exports; the default export is the exports object itself. The
// names are those of src/addon/exports.json (test/js/module.test.js holds
// this list to it).
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const bindelta = require('./index.js');

export const {
  diffSync,
  patchSync,
  verifyPatchSync,
  getPatchInfoSync,
  getFileSizeSync,
  checkFileAccessSync,
  getCompressionRatioSync,
  diff,
  patch,
  verifyPatch,
  DiffTask,
  PatchTask,
  VerifyPatchTask,
  readPatchInfoSync,
  readPatchInfo,
  diffBufferSync,
  diffBuffer,
  patchBufferSync,
  patchBuffer,
  createPatchStream,
} = bindelta;

export default bindelta;
