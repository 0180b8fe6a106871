#!/usr/bin/env bash
# Builds the prebuilt addon that the package ships for this platform,
# prebuilds/<platform>-<arch>/gifsmith.napi[.glibc|.musl].node: compiled
# from the sources alone in a fresh build directory (build-prebuild/),
# without compiler flags from the environment, checked by
# scripts/prebuild-check.js and stripped. The binary is never committed; the
# tarball check (scripts/check-pack.sh) packs whatever this left.
set -euo pipefail
cd "$(dirname "$0")/.."

platform=$(node -p process.platform)
arch=$(node -p process.arch)
# The loader (node-gyp-build) reads the tags of the file name: napi fits
# every Node.js version with Node-API 8, and on Linux the C library decides
# whether the binary can load at all.
tags=napi
if [ "$platform" = linux ]; then
  tags+=.$(node -p "require('node:fs').existsSync('/etc/alpine-release') ? 'musl' : 'glibc'")
fi

out=build-prebuild
rm -rf "$out"
mkdir -p "$out"
log=$out/cmake-js.log
cmake_js=$(node -p "require.resolve('cmake-js/bin/cmake-js')")
# CXXFLAGS=-march=native and the like would make a binary for this machine
# only: the kernels beyond the baseline instruction set are chosen at run
# time, so nothing else may ask for more.
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
  node "$cmake_js" compile --out "$out" --parallel "${PREBUILD_JOBS:-4}" \
  --CDCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$log" 2>&1 || {
  tail -40 "$log"
  echo "prebuild: the build failed ($log)" >&2
  exit 1
}
built=$out/Release/gifsmith.node

if [ "$platform-$arch" = linux-x64 ]; then
  node scripts/prebuild-check.js "$built" "$out/compile_commands.json"
fi

dest=prebuilds/$platform-$arch
mkdir -p "$dest"
rm -f "$dest"/*.node
file=$dest/gifsmith.$tags.node
if [ "$platform" = linux ] && command -v strip >/dev/null 2>&1; then
  strip --strip-unneeded -o "$file" "$built"
else
  cp "$built" "$file"
fi

# The stripped binary loads and works in a process of its own.
PREBUILDS_ONLY=1 node -e "
const assert = require('node:assert/strict');
const file = require('node-gyp-build').resolve('.');
assert.equal(require('node:path').resolve(file), require('node:path').resolve(process.argv[1]));
const g = require(file);
const encoder = new g.Encoder(2, 1);
encoder.addFrame(g.Frame.fromRgba(2, 1, new Uint8Array([255, 0, 0, 255, 0, 0, 255, 255])));
const options = new g.DecodeOptions();
options.setColorOutput(g.ColorOutput.Rgba);
const frame = options.readInfo(encoder.getBuffer()).readNextFrame();
assert.deepEqual([...frame.buffer], [255, 0, 0, 255, 0, 0, 255, 255]);
" "$file"
echo "prebuild: $file ($(wc -c <"$file") bytes)"
