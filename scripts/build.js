#!/usr/bin/env node
'use strict';
// Builds build/Release/bindelta.node with CMake. Works offline: the Node-API
// headers come from the node-api-headers package, zstd from third_party/zstd,
// libxxhash from the system.
//
//   node scripts/build.js [--tests] [--sanitize] [--build-dir DIR] [-DCMAKE_OPTION=...]
//   node scripts/build.js --install     (the package's install step)
//
// The install step compiles nothing when a prebuilt addon for this platform
// loads here, and on Windows never compiles. Missing build prerequisites are installed with apt-get only
// when building this project's own checkout as root on Debian, and never
// when the package sits in another project's node_modules: there the step
// prints the command to run instead.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const platformDir = `${process.platform}-${process.arch}`;
const prebuilt = path.join(root, 'prebuilds', platformDir, 'bindelta.node');

// The host's tools and the Debian package of each.
const NATIVE = {
  compiler: process.env.CXX || 'c++',
  packages: { compiler: 'g++', make: 'make', cmake: 'cmake', pkgconfig: 'pkg-config', xxhash: 'libxxhash-dev' },
  pkgConfigEnv: {},
};
// Only the native tests need these.
const TEST_PACKAGES = { 'googletest': '/usr/src/googletest', 'libgtest-dev': '/usr/include/gtest/gtest.h',
  'libgmock-dev': '/usr/include/gmock/gmock.h' };

function succeeds(command, args, env = {}) {
  const result = spawnSync(command, args, { stdio: 'ignore', env: { ...process.env, ...env } });
  return result.status === 0;
}

// The Debian packages that a build for `target` lacks here.
function missingPrerequisites({ tests = false, target = NATIVE } = {}) {
  const { packages } = target;
  const missing = [];
  if (tests) {
    for (const [name, file] of Object.entries(TEST_PACKAGES)) if (!fs.existsSync(file)) missing.push(name);
  }
  if (!succeeds(target.compiler, ['--version'])) missing.push(packages.compiler);
  // CMake's default generator runs make.
  if (!succeeds('make', ['--version'])) missing.push(packages.make);
  if (!succeeds('cmake', ['--version'])) missing.push(packages.cmake);
  if (!succeeds('pkg-config', ['--version'])) missing.push(packages.pkgconfig, packages.xxhash);
  else if (!succeeds('pkg-config', ['--exists', 'libxxhash'], target.pkgConfigEnv)) missing.push(packages.xxhash);
  return missing;
}

// Inside another project's node_modules: a dependency, not our checkout.
function isDependency() {
  return root.split(path.sep).includes('node_modules');
}

function canInstallWithApt() {
  return process.getuid?.() === 0 && fs.existsSync('/etc/debian_version') && succeeds('apt-get', ['--version']);
}

function asRoot(command) {
  return process.getuid?.() === 0 ? command : `sudo ${command}`;
}

// `before`: system commands to run first; `after`: what to run then.
function cannotBuild(missing, { before = [], after } = {}) {
  const command = [...before.map(asRoot), asRoot(`apt-get install -y ${missing.join(' ')}`), after]
    .filter(Boolean).join(' && ');
  console.error(`bindelta: cannot build the addon, missing ${missing.join(', ')}. On Debian or Ubuntu, run: ${command}`);
  process.exit(1);
}

function ensurePrerequisites(options = {}) {
  const missing = missingPrerequisites(options);
  if (missing.length === 0) return;
  if (isDependency()) cannotBuild(missing, { after: 'npm rebuild bindelta' });
  // A cross build's packages need the target architecture added to dpkg.
  if (options.target && options.target !== NATIVE) cannotBuild(missing, { before: options.target.aptSetup });
  if (!canInstallWithApt()) cannotBuild(missing);
  // Our own checkout, as root on Debian: the README's quick start.
  console.error(`bindelta: installing the missing build prerequisites: apt-get update && apt-get install -y ${missing.join(' ')}`);
  spawnSync('apt-get', ['update', '-qq'], { stdio: 'inherit' });
  spawnSync('apt-get', ['install', '-y', '-qq', ...missing], { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  const left = missingPrerequisites(options);
  if (left.length > 0) cannotBuild(left);
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit', cwd: root });
  if (result.status !== 0) {
    console.error(`bindelta: build step failed: ${command} ${args.join(' ')}`);
    process.exit(result.status || 1);
  }
}

function headersDir() {
  try {
    return require(require.resolve('node-api-headers', { paths: [root] })).include_dir;
  } catch {
    console.error('bindelta: cannot build, the node-api-headers package is missing; run: npm install');
    process.exit(1);
  }
}

function build({ buildDir = path.join(root, 'build'), extra = [], target } = {}) {
  ensurePrerequisites({ tests: extra.includes('-DBINDELTA_TESTS=ON'), target });
  run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headersDir()}`, ...extra]);
  run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length))]);
}

function parseArgs(argv) {
  const options = { extra: [], install: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--install') options.install = true;
    else if (argv[i] === '--tests') options.extra.push('-DBINDELTA_TESTS=ON');
    else if (argv[i] === '--sanitize') options.extra.push('-DBINDELTA_SANITIZE=ON');
    else if (argv[i] === '--build-dir') options.buildDir = path.resolve(argv[++i]);
    else options.extra.push(argv[i]);
  }
  return options;
}

// Whether the prebuilt addon for this platform loads in this Node.js; says
// why not when there is one that does not.
function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) {
    console.error(`bindelta: no prebuilt addon for ${platformDir}; building from source`);
    return false;
  }
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', prebuilt], { encoding: 'utf8' });
  if (probe.status === 0) return true;
  const reason = (probe.stderr ?? '').split('\n').find((line) => /Error/.test(line)) ?? `exit status ${probe.status}`;
  console.error(`bindelta: the prebuilt addon for ${platformDir} does not load here (${reason.trim()}); building from source`);
  return false;
}

if (require.main === module) {
  const options = parseArgs(process.argv.slice(2));
  if (options.install && prebuiltLoads()) {
    console.error(`bindelta: using the prebuilt addon prebuilds/${platformDir}/bindelta.node; nothing to compile`);
  } else if (options.install && process.platform === 'win32') {
    // The Windows addon is cross-compiled (npm run prebuilds -- --platform
    // win32); there is no build from source on Windows.
    console.error(`bindelta: no prebuilt addon for ${platformDir} loads here, and the addon is not built from source on Windows`);
    process.exit(1);
  } else {
    build(options);
  }
}

module.exports = { build, ensurePrerequisites, missingPrerequisites, NATIVE };
