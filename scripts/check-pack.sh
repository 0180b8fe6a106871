#!/usr/bin/env bash
# Packs the module as it would be published, with the prebuilt addon that
# `npm run build:prebuild` left in prebuilds/, and checks what the tarball
# holds. Then installs it into empty projects, each time loading it with
# require and import, round-tripping a frame and running the gifsmith
# command:
# - with no compiler and no CMake on PATH (only node, npm and basic system
#   tools): the prebuilt addon is used, with and without install scripts,
#   with and without the optional dependencies that a source build needs;
# - with --build-from-source, where the tools are present: the addon is
#   compiled there and preferred over the prebuilt one.
# Finally it type-checks a consumer against the shipped declarations.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The prebuilt addon for this platform must be there and newer than every
# source it is built from.
target=$(node -p 'process.platform + "-" + process.arch')
prebuilt=$(ls prebuilds/"$target"/*.node 2>/dev/null | head -n 1 || true)
if [ -z "$prebuilt" ]; then
  echo "check-pack: no prebuilt addon in prebuilds/$target: run npm run build:prebuild first" >&2
  exit 1
fi
newer=$(find src CMakeLists.txt -newer "$prebuilt" -type f | head -n 3)
if [ -n "$newer" ]; then
  echo "check-pack: $prebuilt is older than the sources ($newer ...): run npm run build:prebuild" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/gifsmith-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT

tarball="$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)"
tar -tzf "$tarball" | sort > "$work/contents"

# Only what a build and its users need: sources, build and install scripts,
# the prebuilt addons, loaders, declarations, the command, readme and licence.
unexpected=$(grep -Ev '^package/(package\.json|README\.md|LICENSE|CMakeLists\.txt|index\.(js|mjs|d\.ts|d\.mts)|src/.+|bin/gifsmith\.js|scripts/install\.js|prebuilds/[a-z0-9]+-[a-z0-9]+/gifsmith(\.[a-z0-9]+)*\.node)$' "$work/contents" || true)
if [ -n "$unexpected" ]; then
  echo "check-pack: unexpected files in the tarball:" >&2
  echo "$unexpected" >&2
  exit 1
fi
# Every tracked source file, and every top-level file above, is shipped.
{
  git ls-files src | sed 's|^|package/|'
  printf 'package/%s\n' package.json README.md LICENSE CMakeLists.txt index.js index.mjs index.d.ts index.d.mts \
    bin/gifsmith.js scripts/install.js "$prebuilt"
} | sort > "$work/expected"
missing=$(comm -23 "$work/expected" "$work/contents")
if [ -n "$missing" ]; then
  echo "check-pack: missing from the tarball:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "check-pack: $(basename "$tarball"): $(wc -l < "$work/contents") files, $(wc -c < "$tarball") bytes"

# A PATH of node, npm and basic system tools only: no compiler, no CMake,
# no make or ninja.
tools="$work/tools"
mkdir "$tools"
for tool in node npm npx sh bash env cat cp mv rm ln ls mkdir rmdir chmod touch dirname basename \
    readlink realpath uname grep sed sort head tail tr wc mktemp tar gzip id true false test expr sleep; do
  if found=$(command -v "$tool"); then ln -s "$(readlink -f "$found")" "$tools/$tool"; fi
done
for tool in cmake c++ g++ gcc cc clang clang++ make ninja; do
  if PATH="$tools" command -v "$tool" >/dev/null 2>&1; then
    echo "check-pack: $tool is on the restricted PATH" >&2
    exit 1
  fi
done

# An empty project of its own for each install.
new_app() {
  app="$work/$1"
  mkdir "$app"
  cd "$app"
  npm init -y >/dev/null
  # npm versions that gate dependency install scripts need the approval a
  # user would give (for a tarball it is keyed by its file path); older ones
  # ignore the field.
  node -e "
const fs = require('node:fs');
const pkg = JSON.parse(fs.readFileSync('package.json', 'utf8'));
pkg.allowScripts = { gifsmith: true, ['file:' + process.argv[1]]: true };
fs.writeFileSync('package.json', JSON.stringify(pkg, null, 2) + '\\n');
" "$tarball"
}

# Loads the installed package both ways, checks which addon it loaded and
# round-trips a frame; then runs the installed command on that GIF.
round_trip() {
  local expected_addon=$1
  node -e "
const assert = require('node:assert/strict');
const path = require('node:path');
const g = require('gifsmith');
assert.deepEqual(Object.keys(g).slice(0, 8), ['rgbaToHex', 'rgbToHex', 'hexToRgba', 'hexToRgb',
  'indexedToRgba', 'indexedToHex', 'ColorOutput', 'DisposalMethod']);
const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
assert.deepEqual(loaded.map((f) => path.relative('node_modules/gifsmith', f)), [process.argv[1]]);
const encoder = new g.Encoder(2, 1);
encoder.setRepeat(-1);
encoder.addFrame(g.Frame.fromRgba(2, 1, new Uint8Array([255, 0, 0, 255, 0, 0, 255, 255])));
const options = new g.DecodeOptions();
options.setColorOutput(g.ColorOutput.Rgba);
const gif = encoder.getBuffer();
const frame = options.readInfo(gif).readNextFrame();
assert.deepEqual([...frame.buffer], [255, 0, 0, 255, 0, 0, 255, 255]);
// More than 256 colours: the quantiser's kernels for this processor run.
const rgba = new Uint8Array(64 * 64 * 4).map((_, i) => (i % 4 === 3 ? 255 : (i * 37) & 255));
const big = new g.Encoder(64, 64);
big.addFrame(g.Frame.fromRgba(64, 64, rgba));
assert.equal(new g.Decoder(big.getBuffer()).readNextFrame().buffer.length, 64 * 64);
require('node:fs').writeFileSync('round-trip.gif', gif);
" "$expected_addon"
  node --input-type=module -e "
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import gifsmith, { Encoder, Frame, Decoder } from 'gifsmith';
assert.equal(gifsmith, createRequire(process.cwd() + '/')('gifsmith'));
assert.equal(Encoder, gifsmith.Encoder);
const encoder = new Encoder(1, 1);
encoder.addFrame(Frame.fromHex(1, 1, ['#123456']));
const frame = new Decoder(encoder.getBuffer()).readNextFrame();
assert.ok(frame instanceof Frame);
assert.deepEqual([...frame.palette.subarray(0, 3)], [0x12, 0x34, 0x56]);
"
  local info
  info=$(node_modules/.bin/gifsmith info round-trip.gif)
  case "$info" in
    *"screen          2x1"*"loops           forever"*"frames          1"*) ;;
    *) echo "check-pack: unexpected gifsmith info output:" >&2; echo "$info" >&2; exit 1 ;;
  esac
  node_modules/.bin/gifsmith optimize --quiet round-trip.gif
  node_modules/.bin/gifsmith info round-trip.min.gif >/dev/null
}


prebuilt_in_package=$prebuilt

# 1. No tools: the install script finds that the prebuilt addon loads and
# compiles nothing.
new_app app-prebuilt
PATH="$tools" npm install --no-audit --no-fund --prefer-offline --foreground-scripts "$tarball" >install.log 2>&1 ||
  { cat install.log >&2; exit 1; }
grep -q 'gifsmith: using the prebuilt addon' install.log || { cat install.log >&2; exit 1; }
test ! -e node_modules/gifsmith/build
PATH="$tools" round_trip "$prebuilt_in_package"
echo "check-pack: installed with no compiler and no cmake on PATH: the prebuilt addon is used"

# 2. No tools, no install scripts, and none of the optional dependencies
# that only a source build needs.
new_app app-no-scripts
PATH="$tools" npm install --no-audit --no-fund --prefer-offline --ignore-scripts --omit=optional "$tarball" >/dev/null
test ! -e node_modules/cmake-js
PATH="$tools" round_trip "$prebuilt_in_package"
echo "check-pack: installed with --ignore-scripts --omit=optional: the prebuilt addon is found at require time"

# No prebuilt addon fits (the loader takes this system for a musl one) and
# there are no tools: the install fails and says why.
new_app app-no-fit
if LIBC=musl PATH="$tools" npm install --no-audit --no-fund --prefer-offline --foreground-scripts "$tarball" >install.log 2>&1; then
  echo "check-pack: an install that needed a compiler succeeded without one" >&2
  exit 1
fi
grep -q "gifsmith: no prebuilt addon for $target loads here" install.log || { cat install.log >&2; exit 1; }
grep -q 'gifsmith: the build from source failed; it needs CMake' install.log || { cat install.log >&2; exit 1; }
echo "check-pack: with no prebuilt addon that fits and no tools, the install fails and says why"

# 3. With the tools, --build-from-source compiles the addon in the project;
# the loader prefers it to the prebuilt one.
new_app app-source
npm install --no-audit --no-fund --prefer-offline --foreground-scripts "$tarball" --build-from-source >install.log 2>&1 ||
  { cat install.log >&2; exit 1; }
grep -q 'gifsmith: building from source' install.log || { cat install.log >&2; exit 1; }
test -f node_modules/gifsmith/build/Release/gifsmith.node
round_trip build/Release/gifsmith.node
echo "check-pack: installed with --build-from-source: the addon is compiled and loaded"

# The shipped declarations serve a strict TypeScript consumer, both ways.
cat > check.ts <<'TS'
import { Encoder, Frame, type GifsmithError } from 'gifsmith';
const gif: Buffer = new Encoder(1, 1).getBuffer();
const frame: Frame | null = null;
export const checked: [Buffer, Frame | null, GifsmithError | null] = [gif, frame, null];
TS
cat > check.mts <<'TS'
import gifsmith, { Decoder } from 'gifsmith';
export const decoder: Decoder = new gifsmith.Decoder(new Uint8Array(0));
TS
node "$root/node_modules/typescript/bin/tsc" --noEmit --strict --module nodenext \
  --moduleResolution nodenext --target es2022 --types node \
  --typeRoots "$root/node_modules/@types" check.ts check.mts

echo "check-pack: the tarball installs, loads with require and import, runs its command, and type-checks"
