'use strict';

// The package loads as CommonJS and as an ES module, and both give the
// addon's own objects.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const ADDON = path.join(ROOT, 'build', 'Release', 'gifsmith.node');

test('require() returns the addon\'s own exports object, key order intact', () => {
  const gifsmith = require('gifsmith');
  assert.equal(gifsmith, require(ADDON));
  assert.equal(gifsmith, require(ROOT));
  const keys = Object.keys(gifsmith);
  assert.deepEqual(keys.slice(0, 8), [
    'rgbaToHex', 'rgbToHex', 'hexToRgba', 'hexToRgb', 'indexedToRgba', 'indexedToHex',
    'ColorOutput', 'DisposalMethod',
  ]);
  assert.deepEqual(keys.slice(8, 13).sort(), ['DecodeOptions', 'Decoder', 'Encoder', 'Frame', 'NeuQuant']);
  assert.deepEqual(keys.slice(13), ['Animation', 'optimize']);
});

test('import() gives the very same objects, named and as the default export', async () => {
  const gifsmith = require('gifsmith');
  const namespace = await import('gifsmith');
  assert.equal(namespace.default, gifsmith);
  // Every export is re-exported by name; the wrapper adds nothing else.
  assert.deepEqual(Object.keys(namespace).sort(), [...Object.keys(gifsmith), 'default'].sort());
  for (const key of Object.keys(gifsmith)) assert.equal(namespace[key], gifsmith[key], key);
});

test('an ES module program imports by name and by default from a fresh process', () => {
  const source = `
    import gifsmith, { Encoder, Frame } from 'gifsmith';
    import { createRequire } from 'node:module';
    const required = createRequire(process.cwd() + '/')('gifsmith');
    const encoder = new Encoder(1, 1);
    encoder.addFrame(Frame.fromRgba(1, 1, new Uint8Array([1, 2, 3, 255])));
    const frame = new gifsmith.Decoder(encoder.getBuffer()).readNextFrame();
    console.log(JSON.stringify({
      sameDefault: gifsmith === required,
      sameEncoder: Encoder === gifsmith.Encoder && Encoder === required.Encoder,
      sameFrame: Frame === gifsmith.Frame && Frame === required.Frame,
      decodedIsFrame: frame instanceof Frame,
      keys: Object.keys(gifsmith),
    }));
  `;
  const out = execFileSync(process.execPath, ['--input-type=module', '--eval', source], {
    cwd: ROOT, encoding: 'utf8',
  });
  const result = JSON.parse(out);
  assert.deepEqual(result, {
    sameDefault: true,
    sameEncoder: true,
    sameFrame: true,
    decodedIsFrame: true,
    keys: result.keys,
  });
  assert.deepEqual(result.keys.slice(0, 8), Object.keys(require('gifsmith')).slice(0, 8));
});
