// The ES module entry: named imports and the default export are typed
// alike and are the very same objects.
import assert from 'node:assert/strict';
import gifsmith, { Encoder, Frame, DisposalMethod, Animation } from 'gifsmith';
import type { DisposalMethod as Disposal } from 'gifsmith';

assert.equal(gifsmith.Encoder, Encoder);
assert.equal(gifsmith.Frame, Frame);
assert.equal(gifsmith.Animation, Animation);
const keep: Disposal = gifsmith.DisposalMethod.Keep;
assert.equal(keep, DisposalMethod.Keep);
const encoder: Encoder = new gifsmith.Encoder(1, 1);
encoder.addFrame(Frame.fromRgb(1, 1, new Uint8Array([9, 9, 9])));
const gif: Buffer = encoder.getBuffer();
assert.ok(gif.length > 20);
