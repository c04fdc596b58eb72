#!/usr/bin/env bash
# The platforms stage of CI: both prebuilt addons, then
#   - the JavaScript suite against the arm64 prebuild, under qemu-user with
#     the linux-arm64 Node.js binary;
#   - the JavaScript suite against the x64 prebuild on the oldest and the
#     newest Node.js that package.json's engines admit;
#   - the package packed with both prebuilds (npm pack checks them), and
#     installed with install scripts off into a fresh arm64 project;
#   - a round trip through each prebuild loaded by Debian 11's glibc 2.31.
# Prints each stage's time.
#
# Needs, besides the build prerequisites: g++-aarch64-linux-gnu,
# libxxhash-dev:arm64, libstdc++6:arm64 and qemu-user-static, with binfmt_misc
# running arm64 programs through qemu (.ci/run sets that up), so that the
# emulated Node.js can start child processes. The Node.js binaries come from
# the npm registry into $BINDELTA_CACHE_DIR (default ~/.cache/bindelta).
set -euo pipefail
cd "$(dirname "$0")/.."

repo=$PWD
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
  (cd "$work/app" && "$node" "$repo/scripts/round_trip.js" bindelta) | tee "$work/round-trip.log"
  grep -q 'node_modules/bindelta/prebuilds/linux-arm64/bindelta.node' "$work/round-trip.log"
}

# Both prebuilds loaded by Debian 11's C library (glibc 2.31, the oldest
# that Debian's repositories still serve): its libc6, libstdc++6 and
# libgcc-s1 unpacked into a directory, and their dynamic loader running the
# official Node.js binaries (the oldest the engines admit on x64).
old_glibc_round_trips() {
  local work uri
  work=$(mktemp -d)
  trap "rm -rf '$work'; trap - RETURN" RETURN
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$uri" ]; then
    echo "skipped: no Debian repository configured here"
    return 0
  fi
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bullseye main" >"$work/sources.list"
  local apt=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache" -o APT::Architectures::=amd64 -o APT::Architectures::=arm64 -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq
  local package version arch
  for package in libc6 libstdc++6 libgcc-s1; do
    version=$(apt-cache "${apt[@]}" madison "$package" | awk -F' *[|] *' '$3 ~ /bullseye/ { print $2; exit }')
    (cd "$work/debs" && apt-get "${apt[@]}" download -qq "$package:amd64=$version" "$package:arm64=$version")
  done
  for arch in amd64 arm64; do
    for package in "$work"/debs/*_"$arch".deb; do dpkg-deb -x "$package" "$work/$arch"; done
  done
  local x64_libs=$work/amd64/lib/x86_64-linux-gnu arm64_libs=$work/arm64/lib/aarch64-linux-gnu
  "$x64_libs"/ld-2.31.so --library-path "$x64_libs:$work/amd64/usr/lib/x86_64-linux-gnu" \
    "$(node scripts/node_binary.js linux-x64 "${node_versions_x64[0]}")" scripts/round_trip.js "$PWD/prebuilds/linux-x64/bindelta.node"
  qemu-aarch64-static "$arm64_libs"/ld-2.31.so --library-path "$arm64_libs:$work/arm64/usr/lib/aarch64-linux-gnu" \
    "$(node scripts/node_binary.js linux-arm64 "$node_version_arm64")" scripts/round_trip.js "$PWD/prebuilds/linux-arm64/bindelta.node"
}

stage "check that arm64 programs run" check_emulation
stage "prebuild linux-x64" node scripts/prebuild.js --arch x64
stage "prebuild linux-arm64 (cross-compiled)" node scripts/prebuild.js --arch arm64
stage "JavaScript suite, arm64 prebuild, emulated" emulated_suite
for version in "${node_versions_x64[@]}"; do
  stage "JavaScript suite, x64 prebuild, Node.js $version" x64_suite "$version"
done
stage "pack, install into an arm64 project" pack_and_install_arm64
stage "round trips on glibc 2.31, x64 and arm64" old_glibc_round_trips

print_stages "platform stages"
