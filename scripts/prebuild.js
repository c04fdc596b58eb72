#!/usr/bin/env node
'use strict';
// Makes a prebuilt addon that the package ships, so that installing it
// needs no compiler: a portable Release build (libstdc++ linked in, no
// symbol newer than glibc 2.28; see BINDELTA_PORTABLE in CMakeLists.txt),
// stripped, checked, and copied to prebuilds/linux-<arch>/bindelta.node.
// arm64 is cross-compiled on an x64 Debian host (cmake/aarch64-linux-gnu.cmake)
// and checked to load under qemu-user with the linux-arm64 Node.js binary;
// win32-x64 is cross-compiled with mingw-w64, statically linked
// (cmake/x86_64-w64-mingw32.cmake), checked to import only system DLLs
// (scripts/pe.js) and to load under wine with the win-x64 Node.js, into
// prebuilds/win32-x64/bindelta.node.
//
//   node scripts/prebuild.js [--platform linux|win32] [--arch x64|arm64] [--build-dir DIR]
//   (npm run prebuilds -- ...)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { build, NATIVE } = require('./build');
const { ARCHITECTURES, prebuildProblems, neededLibraries } = require('./elf');
const { windowsPrebuildProblems, importedLibraries } = require('./pe');
const { nodeBinary } = require('./node_binary');

const root = path.resolve(__dirname, '..');
const EXPORTS = require('../src/addon/exports.json');
// The Node.js that checks an emulated prebuild: the version CI tests with.
const EMULATED_NODE_VERSION = '20.20.2';

// How to build for and run on each architecture from this host.
function targetFor(arch) {
  if (!ARCHITECTURES[arch]) fail(`no prebuilds for ${arch}; choose one of ${Object.keys(ARCHITECTURES).join(', ')}`);
  if (arch === process.arch) {
    return { cmake: [], strip: 'strip', build: NATIVE, run: (args) => [process.execPath, ...args], problems: prebuildProblems };
  }
  if (arch !== 'arm64' || process.arch !== 'x64') fail(`cannot build for ${arch} on ${process.arch}`);
  const { triple } = ARCHITECTURES.arm64;
  return {
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${triple}.cmake`)}`],
    strip: `${triple}-strip`,
    build: {
      compiler: `${triple}-g++`,
      packages: { compiler: `g++-${triple}`, make: 'make', cmake: 'cmake', pkgconfig: 'pkg-config', xxhash: 'libxxhash-dev:arm64' },
      pkgConfigEnv: { PKG_CONFIG_LIBDIR: `/usr/lib/${triple}/pkgconfig` },
      aptSetup: ['dpkg --add-architecture arm64', 'apt-get update'],
    },
    run: (args) => ['qemu-aarch64-static', nodeBinary('linux-arm64', EMULATED_NODE_VERSION), ...args],
    problems: prebuildProblems,
  };
}

// Windows x64, cross-compiled with mingw-w64 (cmake/x86_64-w64-mingw32.cmake)
// and checked under wine with the win-x64 Node.js.
function windowsTarget(arch) {
  if (arch !== 'x64' || process.arch !== 'x64') fail(`cannot build for win32-${arch} on ${process.platform}-${process.arch}`);
  const triple = 'x86_64-w64-mingw32';
  return {
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `${triple}.cmake`)}`],
    strip: `${triple}-strip`,
    build: {
      compiler: `${triple}-g++-posix`,
      // The host's xxhash.h is compiled in; dlltool makes the import library.
      packages: { compiler: 'g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64', make: 'make', cmake: 'cmake',
        pkgconfig: 'pkg-config', xxhash: 'libxxhash-dev' },
      pkgConfigEnv: {},
      aptSetup: [],
    },
    run: (args) => ['bash', path.join(root, 'scripts', 'wine_node.sh'), ...args],
    problems: windowsPrebuildProblems,
  };
}

function fail(message) {
  throw new Error(message);
}

function checkLoads(file, target) {
  const probe = `process.stdout.write(JSON.stringify(Object.keys(require(process.argv[1]))))`;
  const [command, ...args] = target.run(['-e', probe, file]);
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error?.code === 'ENOENT') fail(`${command} is needed to check the prebuild (apt-get install -y qemu-user-static)`);
  if (result.status !== 0) fail(`${file} does not load: ${result.stderr}`);
  if (result.stdout !== JSON.stringify(EXPORTS)) fail(`${file} exports ${result.stdout}, expected ${JSON.stringify(EXPORTS)}`);
}

function prebuild({ platform = process.platform, arch = process.arch, buildDir } = {}) {
  const windows = platform === 'win32';
  if (!windows && platform !== 'linux') fail(`no prebuilds for ${platform}; choose linux or win32`);
  const target = windows ? windowsTarget(arch) : targetFor(arch);
  buildDir ??= path.join(root, windows ? `build-prebuild-win32-${arch}` : `build-prebuild-${arch}`);
  build({ buildDir, target: target.build, extra: ['-DBINDELTA_PORTABLE=ON', ...target.cmake] });
  const built = path.join(buildDir, 'Release', 'bindelta.node');
  if (!fs.existsSync(built)) fail(`the build made no ${built}`);
  const prebuilt = path.join(root, 'prebuilds', `${platform}-${arch}`, 'bindelta.node');
  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  // Checked under another name first, so a failed run leaves no unchecked
  // prebuild behind; the name ends in .node so that require loads it.
  const staging = path.join(path.dirname(prebuilt), 'bindelta.unchecked.node');
  try {
    fs.copyFileSync(built, staging);
    const stripped = spawnSync(target.strip, ['--strip-unneeded', staging]);
    if (stripped.status !== 0) fail(`${target.strip} --strip-unneeded failed (binutils for ${platform}-${arch} is needed)`);
    const problems = target.problems(staging, arch);
    if (problems.length > 0) fail(problems.join('\n'));
    checkLoads(staging, target);
    fs.renameSync(staging, prebuilt);
  } finally {
    fs.rmSync(staging, { force: true });
  }
  const size = fs.statSync(prebuilt).size;
  const needs = windows ? importedLibraries(prebuilt) : neededLibraries(prebuilt);
  console.log(`bindelta: prebuilt ${path.relative(root, prebuilt)} (${size} bytes), needs ${needs.join(', ')}`);
  return prebuilt;
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build-dir' && i + 1 < argv.length) options.buildDir = path.resolve(argv[++i]);
    else if (argv[i] === '--arch' && i + 1 < argv.length) options.arch = argv[++i];
    else if (argv[i] === '--platform' && i + 1 < argv.length) options.platform = argv[++i];
    else fail(`unknown argument ${argv[i]}; usage: node scripts/prebuild.js [--platform linux|win32] [--arch x64|arm64] [--build-dir DIR]`);
  }
  return options;
}

if (require.main === module) {
  try {
    prebuild(parseArgs(process.argv.slice(2)));
  } catch (error) {
    console.error(`bindelta: prebuild failed: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { prebuild, EMULATED_NODE_VERSION };
