'use strict';
// The package root is the native exports object itself. Which build is
// loaded, first match wins:
//   1. BINDELTA_ADDON, a path to a build under test (a sanitizer build, say);
//   2. the prebuilt addon for this platform and architecture, if it loads
//      here (it may not, on a system with an older C library);
//   3. the local build, build/Release/bindelta.node.
// Neither there: an error that names the command that builds it.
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
  // Installed as a dependency, the install step builds it; in this
  // project's own checkout, the build script does.
  const dependency = __dirname.split(path.sep).includes('node_modules');
  const command = dependency ? 'npm rebuild bindelta' : 'npm run build';
  const platform = `${process.platform}-${process.arch}`;
  const why = prebuiltError
    ? `the prebuilt addon for ${platform} does not load here (${prebuiltError.message.split('\n')[0]})`
    : `there is no prebuilt addon for ${platform}`;
  const error = new Error(`bindelta: the native addon is not built: ${why} and there is no ${built}; run: ${command}`,
    { cause: prebuiltError });
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

require('./src/addon/hand_stream_to_addon.js');
module.exports = loadAddon();
