#!/usr/bin/env bash
# Packs the module as it would be published, checks what the tarball holds,
# installs it into an empty project (which compiles the addon there from the
# shipped sources), then loads it with require and import, type-checks a
# consumer against the shipped declarations and round-trips a frame.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/gifsmith-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT

tarball="$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)"
tar -tzf "$tarball" | sort > "$work/contents"

# Only what a build and its users need: sources, build script, loaders,
# declarations, readme and licence.
unexpected=$(grep -Ev '^package/(package\.json|README\.md|LICENSE|CMakeLists\.txt|index\.(js|mjs|d\.ts|d\.mts)|src/.+)$' "$work/contents" || true)
if [ -n "$unexpected" ]; then
  echo "check-pack: unexpected files in the tarball:" >&2
  echo "$unexpected" >&2
  exit 1
fi
# Every tracked source file, and every top-level file above, is shipped.
{
  git ls-files src | sed 's|^|package/|'
  printf 'package/%s\n' package.json README.md LICENSE CMakeLists.txt index.js index.mjs index.d.ts index.d.mts
} | sort > "$work/expected"
missing=$(comm -23 "$work/expected" "$work/contents")
if [ -n "$missing" ]; then
  echo "check-pack: missing from the tarball:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "check-pack: $(basename "$tarball"): $(wc -l < "$work/contents") files, $(wc -c < "$tarball") bytes"

# An empty project installs the tarball; its install script compiles the
# addon with cmake-js, a dependency that npm installs first.
app="$work/app"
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
npm install --no-audit --no-fund --prefer-offline "$tarball" >/dev/null
test -f node_modules/gifsmith/build/Release/gifsmith.node

node -e "
const assert = require('node:assert/strict');
const g = require('gifsmith');
assert.deepEqual(Object.keys(g).slice(0, 8), ['rgbaToHex', 'rgbToHex', 'hexToRgba', 'hexToRgb',
  'indexedToRgba', 'indexedToHex', 'ColorOutput', 'DisposalMethod']);
const encoder = new g.Encoder(2, 1);
encoder.addFrame(g.Frame.fromRgba(2, 1, new Uint8Array([255, 0, 0, 255, 0, 0, 255, 255])));
const options = new g.DecodeOptions();
options.setColorOutput(g.ColorOutput.Rgba);
const frame = options.readInfo(encoder.getBuffer()).readNextFrame();
assert.deepEqual([...frame.buffer], [255, 0, 0, 255, 0, 0, 255, 255]);
"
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

echo "check-pack: the tarball installs, builds, loads with require and import, and type-checks"
