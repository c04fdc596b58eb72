#!/usr/bin/env bash
# The platforms stage of CI: both prebuilt addons, then
#   - the JavaScript suite against the arm64 prebuild, under qemu-user with
#     the linux-arm64 Node.js binary;
#   - the JavaScript suite against the x64 prebuild on the oldest and the
#     newest Node.js that package.json's engines admit;
#   - the package packed with both prebuilds (npm pack checks them), and
#     installed with install scripts off into a fresh arm64 project.
# Prints each stage's time.
#
# Needs, besides the build prerequisites: g++-aarch64-linux-gnu,
# libzstd-dev:arm64, libstdc++6:arm64 and qemu-user-static, with binfmt_misc
# running arm64 programs through qemu (.ci/run sets that up), so that the
# emulated Node.js can start child processes. The Node.js binaries come from
# the npm registry into $BINDELTA_CACHE_DIR (default ~/.cache/bindelta).
set -euo pipefail
cd "$(dirname "$0")/.."

node_version_arm64=$(node -p "require('./scripts/prebuild').EMULATED_NODE_VERSION")
node_versions_x64=(18.20.8 24.24.0)
# The suite without the two files that test the host's tooling rather than
# the addon: package.test.js packs and installs for the host, and
# types.test.js runs TypeScript, whose compiler is a native program of the
# host's architecture.
mapfile -t suite < <(ls test/js/*.test.js | grep -v -e '/package\.test\.js$' -e '/types\.test\.js$')

source scripts/ci_stages.sh

check_emulation() {
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    echo "arm64 programs do not run here: register qemu-aarch64 with binfmt_misc (as .ci/run does)" >&2
    return 1
  fi
}

emulated_suite() {
  local node
  node=$(node scripts/node_binary.js linux-arm64 "$node_version_arm64")
  "$node" -p '`${process.version} ${process.arch}`'
  BINDELTA_ADDON=$PWD/prebuilds/linux-arm64/bindelta.node \
    "$node" --test --test-concurrency=2 "${suite[@]}"
}

x64_suite() {
  local node
  node=$(node scripts/node_binary.js linux-x64 "$1")
  BINDELTA_ADDON=$PWD/prebuilds/linux-x64/bindelta.node "$node" --test "${suite[@]}"
}

pack_and_install_arm64() {
  local work node npm_cli tarball
  work=$(mktemp -d)
  trap "rm -rf '$work'; trap - RETURN" RETURN
  npm pack --json --pack-destination "$work" >"$work/pack.json"
  node -e '
    const [info] = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(`${info.filename}: ${info.size} bytes, ${info.unpackedSize} unpacked, ${info.entryCount} files`);
    for (const file of info.files) console.log(`  ${String(file.size).padStart(8)} ${file.path}`);
  ' "$work/pack.json"
  tarball=$(ls "$work"/*.tgz)
  node=$(node scripts/node_binary.js linux-arm64 "$node_version_arm64")
  npm_cli=$(readlink -f "$(command -v npm)")
  mkdir "$work/app"
  echo '{ "name": "app", "version": "1.0.0", "private": true }' >"$work/app/package.json"
  (cd "$work/app" && "$node" "$npm_cli" install --ignore-scripts --no-audit --no-fund --prefer-offline "$tarball" >/dev/null)
  (cd "$work/app" && "$node" -e '
    const fs = require("node:fs");
    const bindelta = require("bindelta");
    const loaded = Object.keys(require.cache).filter((file) => file.endsWith(".node"));
    if (!loaded[0].endsWith("prebuilds/linux-arm64/bindelta.node")) throw new Error(`loaded ${loaded}`);
    fs.writeFileSync("old", Buffer.alloc(200000, "old content "));
    fs.writeFileSync("new", Buffer.concat([Buffer.from("a change"), fs.readFileSync("old")]));
    bindelta.diffSync("old", "new", "patch");
    bindelta.patchSync("old", "rebuilt", "patch");
    if (!fs.readFileSync("rebuilt").equals(fs.readFileSync("new"))) throw new Error("rebuilt differs");
    console.log(`arm64 install without scripts: round trip OK with ${loaded[0]}`);
  ')
}

stage "check that arm64 programs run" check_emulation
stage "prebuild linux-x64" node scripts/prebuild.js --arch x64
stage "prebuild linux-arm64 (cross-compiled)" node scripts/prebuild.js --arch arm64
stage "JavaScript suite, arm64 prebuild, emulated" emulated_suite
for version in "${node_versions_x64[@]}"; do
  stage "JavaScript suite, x64 prebuild, Node.js $version" x64_suite "$version"
done
stage "pack, install into an arm64 project" pack_and_install_arm64

print_stages "platform stages"
