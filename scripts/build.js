#!/usr/bin/env node
'use strict';
// Builds build/Release/bindelta.node with CMake. Works offline: the Node-API
// headers come from the node-api-headers package, libzstd from the system.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const APT_PACKAGES = { compiler: 'g++', make: 'make', cmake: 'cmake', pkgconfig: 'pkg-config', zstd: 'libzstd-dev', xxhash: 'libxxhash-dev' };
// Only the native tests need these.
const TEST_PACKAGES = { 'googletest': '/usr/src/googletest', 'libgtest-dev': '/usr/include/gtest/gtest.h',
  'libgmock-dev': '/usr/include/gmock/gmock.h' };

function succeeds(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return result.status === 0;
}

function missingPrerequisites({ tests = false } = {}) {
  const missing = [];
  if (tests) {
    for (const [name, file] of Object.entries(TEST_PACKAGES)) if (!fs.existsSync(file)) missing.push(name);
  }
  if (!succeeds(process.env.CXX || 'c++', ['--version'])) missing.push(APT_PACKAGES.compiler);
  // CMake's default generator runs make.
  if (!succeeds('make', ['--version'])) missing.push(APT_PACKAGES.make);
  if (!succeeds('cmake', ['--version'])) missing.push(APT_PACKAGES.cmake);
  if (!succeeds('pkg-config', ['--version'])) missing.push(APT_PACKAGES.pkgconfig);
  else {
    if (!succeeds('pkg-config', ['--exists', 'libzstd'])) missing.push(APT_PACKAGES.zstd);
    if (!succeeds('pkg-config', ['--exists', 'libxxhash'])) missing.push(APT_PACKAGES.xxhash);
  }
  return missing;
}

function canInstallWithApt() {
  return process.getuid?.() === 0 && fs.existsSync('/etc/debian_version') && succeeds('apt-get', ['--version']);
}

function ensurePrerequisites(options = {}) {
  let missing = missingPrerequisites(options);
  if (missing.length === 0) return;
  const command = `apt-get install -y ${missing.join(' ')}`;
  if (canInstallWithApt()) {
    console.error(`bindelta: installing missing build prerequisites: ${command}`);
    spawnSync('apt-get', ['update', '-qq'], { stdio: 'inherit' });
    spawnSync('apt-get', ['install', '-y', '-qq', ...missing], { stdio: 'inherit' });
    missing = missingPrerequisites(options);
    if (missing.length === 0) return;
  }
  console.error(`bindelta: cannot build, missing ${missing.join(', ')}; install with: sudo apt-get install -y ${missing.join(' ')}`);
  process.exit(1);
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

function build({ buildDir = path.join(root, 'build'), extra = [] } = {}) {
  ensurePrerequisites({ tests: extra.includes('-DBINDELTA_TESTS=ON') });
  run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headersDir()}`, ...extra]);
  run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length))]);
}

function parseArgs(argv) {
  const options = { extra: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--tests') options.extra.push('-DBINDELTA_TESTS=ON');
    else if (argv[i] === '--sanitize') options.extra.push('-DBINDELTA_SANITIZE=ON');
    else if (argv[i] === '--build-dir') options.buildDir = path.resolve(argv[++i]);
    else options.extra.push(argv[i]);
  }
  return options;
}

// `npm install` compiles nothing when the package ships a prebuilt addon for
// this platform and architecture that loads here.
function prebuiltLoads() {
  const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'bindelta.node');
  if (!fs.existsSync(prebuilt)) return false;
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', prebuilt], { stdio: 'ignore' });
  if (probe.status === 0) return true;
  console.error(`bindelta: the prebuilt ${prebuilt} does not load here; building from source`);
  return false;
}

if (require.main === module) {
  if (process.env.npm_lifecycle_event === 'install' && prebuiltLoads()) {
    console.error('bindelta: using the prebuilt addon; nothing to compile');
  } else {
    build(parseArgs(process.argv.slice(2)));
  }
}

module.exports = { build, ensurePrerequisites };
