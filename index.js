'use strict';
// The package root is the native exports object itself. Which build is
// loaded, first match wins:
//   1. BINDELTA_ADDON, a path to a build under test (a sanitizer build, say);
//   2. the prebuilt addon for this platform and architecture, if it loads
//      here (it may not, on a system with an older C library);
//   3. the local build, build/Release/bindelta.node.
const fs = require('node:fs');
const path = require('node:path');

const prebuilt = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'bindelta.node');
const built = path.join(__dirname, 'build', 'Release', 'bindelta.node');

function loadAddon() {
  if (process.env.BINDELTA_ADDON) return require(path.resolve(process.env.BINDELTA_ADDON));
  let prebuiltError;
  if (fs.existsSync(prebuilt)) {
    try {
      return require(prebuilt);
    } catch (error) {
      prebuiltError = error;
    }
  }
  if (fs.existsSync(built)) return require(built);
  if (prebuiltError) throw prebuiltError;
  const error = new Error(`bindelta: the native addon is not built (no ${built}); run: npm run build`);
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = loadAddon();
