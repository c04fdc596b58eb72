#!/usr/bin/env node
'use strict';
// A Node.js binary of a given version and platform, for running the tests
// on other Node.js versions, under qemu-user on other architectures and
// under wine on Windows (win-x64, whose binary is bin/node.exe).
// The npm registry ships the official binaries as the packages
// node-<platform>-<arch>; this unpacks one into a cache directory
// ($BINDELTA_CACHE_DIR, or ~/.cache/bindelta) and prints the path of its
// bin/node (bin/node.exe). It is never a dependency of the project.
//
//   node scripts/node_binary.js linux-arm64 20.20.2
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function cacheDir() {
  return process.env.BINDELTA_CACHE_DIR || path.join(os.homedir(), '.cache', 'bindelta');
}

function npmCommand() {
  // Under `npm run`, the npm that runs us; otherwise the one beside node.
  if (process.env.npm_execpath) return [process.execPath, process.env.npm_execpath];
  return ['npm'];
}

function runOrThrow(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

function nodeBinary(target, version) {
  if (!/^[a-z]+-[a-z0-9]+$/.test(target) || !/^\d+\.\d+\.\d+$/.test(version)) {
    throw new Error(`usage: node scripts/node_binary.js PLATFORM-ARCH X.Y.Z (got ${target} ${version})`);
  }
  const name = `node-${target}`;
  const dir = path.join(cacheDir(), `${name}-${version}`);
  const executable = target.startsWith('win-') ? 'node.exe' : 'node';
  const binary = path.join(dir, 'bin', executable);
  if (fs.existsSync(binary)) return binary;
  fs.mkdirSync(cacheDir(), { recursive: true });
  // Unpacked beside its final place and renamed, so an interrupted run
  // leaves no half binary in the cache.
  const staging = fs.mkdtempSync(path.join(cacheDir(), `${name}-`));
  try {
    const [npm, ...npmArgs] = npmCommand();
    const packed = JSON.parse(runOrThrow(npm, [...npmArgs, 'pack', '--json', '--silent', `${name}@${version}`,
      '--pack-destination', staging], { cwd: staging }));
    const tarball = path.join(staging, packed[0].filename);
    runOrThrow('tar', ['-xzf', tarball, '-C', staging, '--strip-components=1', `package/bin/${executable}`]);
    fs.rmSync(tarball);
    // mkdtemp made it private; the tests also run this binary as another user.
    fs.chmodSync(staging, 0o755);
    fs.renameSync(staging, dir);
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
  return binary;
}

if (require.main === module) {
  try {
    process.stdout.write(`${nodeBinary(process.argv[2] ?? '', process.argv[3] ?? '')}\n`);
  } catch (error) {
    console.error(`bindelta: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { nodeBinary };
