// A typed tour of the whole API. Compiled with `--strict`, then run: the
// declared types must hold for the values the module really returns.
import assert from 'node:assert/strict';
import {
  ColorOutput, DecodeOptions, Decoder, DisposalMethod, Encoder, Frame, NeuQuant, Animation,
  hexToRgb, hexToRgba, indexedToHex, indexedToRgba, rgbToHex, rgbaToHex,
} from 'gifsmith';
import type { ErrorCode, GifsmithError } from 'gifsmith';

// Enumerations: literal member types, usable as types too.
const rgba: 0 = ColorOutput.Rgba;
const indexed: ColorOutput = ColorOutput.IndexedPixels;
const background: DisposalMethod = DisposalMethod.Background;
assert.equal(rgba, 0);
assert.equal(indexed, 1);
assert.equal(background, 2);
const disposals: DisposalMethod[] = [DisposalMethod.Any, DisposalMethod.Keep, DisposalMethod.Previous];
assert.deepEqual(disposals, [0, 1, 3]);

// Colour functions.
const hex: string[] = rgbaToHex(new Uint8Array([255, 0, 0, 255]), null, true);
assert.deepEqual(hex, ['#F00']);
assert.deepEqual(rgbToHex(Buffer.from([17, 34, 51])), ['#112233']);
const bytes: Buffer = hexToRgba(['#fff', '#00000000'] as const);
assert.equal(bytes.length, 8);
assert.deepEqual([...hexToRgb(['#abc'])], [170, 187, 204]);
const palette = new Uint8Array([0, 0, 0, 255, 255, 255]);
assert.deepEqual([...indexedToRgba(new Uint8Array([1]), palette, 255)], [255, 255, 255, 255]);
assert.deepEqual(indexedToHex(new Uint8Array([0]), palette), ['#00000000']);

// Frames: factories, read-only byte getters, settable fields.
const frame: Frame = Frame.fromRgba(2, 1, new Uint8Array([255, 0, 0, 255, 0, 0, 0, 0]), 10);
const pixels: Buffer = frame.buffer;
assert.equal(pixels.length, 8);
const noPalette: Buffer | null = frame.palette;
assert.equal(noPalette, null);
frame.delay = 50;
frame.dispose = DisposalMethod.Background;
const dispose: DisposalMethod = frame.dispose;
assert.equal(dispose, 2);
frame.transparent = undefined;
const transparent: number | null = frame.transparent;
assert.equal(transparent, null);
frame.needsUserInput = false;
frame.top = 0;
frame.left = 0;
frame.interlaced = false;
assert.equal(frame.width * frame.height, 2);
Frame.fromRgb(1, 1, Buffer.from([1, 2, 3]));
Frame.fromHex(1, 1, ['#123'], null);
const indexedFrame = Frame.fromIndexedPixels(2, 1, new Uint8Array([0, 1]), palette, 0);
assert.equal(indexedFrame.transparent, 0);
indexedFrame.setPalette(null);
indexedFrame.setBuffer(new Uint8Array([1, 0]));
assert.ok(indexedFrame instanceof Frame);

// Encoder.
const encoder = new Encoder(2, 1, palette);
encoder.setRepeat(-1);
const nothing: void = encoder.addFrame(frame);
assert.equal(nothing, undefined);
encoder.addFrame(indexedFrame);
const encoderPalette: Buffer | null = encoder.palette;
assert.deepEqual([...(encoderPalette ?? [])], [...palette]);
const gif: Buffer = encoder.getBuffer();
assert.equal(gif[gif.length - 1], 0x3b);
assert.deepEqual([encoder.width, encoder.height], [2, 1]);
assert.equal(new Encoder(1, 1).palette, null);

// Decoding: options, screen getters, frames until null.
const options = new DecodeOptions();
options.setColorOutput(ColorOutput.Rgba);
options.setMemoryLimit(1_000_000);
options.checkFrameConsistency(true);
options.checkLzwEndCode(false);
options.allowUnknownBlocks(false);
options.skipFrameDecoding(false);
const decoder: Decoder = options.readInfo(gif);
const screen: [number, number, number] = [decoder.width, decoder.height, decoder.loops];
assert.deepEqual(screen, [2, 1, -1]);
const bg: number | null = decoder.bgColor;
assert.equal(bg, 0);
const globalPalette: Buffer | null = decoder.globalPalette;
assert.equal(globalPalette?.length, 6);
const current: Buffer = decoder.palette;
assert.equal(current.length, 6);
const decoded: Frame[] = [];
for (let next = decoder.readNextFrame(); next !== null; next = decoder.readNextFrame()) {
  decoded.push(next);
}
assert.equal(decoded.length, 2);
assert.equal(decoded[0]?.buffer.length, 8);
assert.equal(decoder.bufferSize, 8);
assert.equal(decoder.lineLength, 8);
const info: Frame | null = new Decoder(gif, null).nextFrameInfo();
assert.equal(info?.buffer.length, 0);
assert.ok(new Decoder(gif) instanceof Decoder);

// NeuQuant.
const quant = new NeuQuant(1, 4, Buffer.from([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255]));
const map: Buffer = quant.colorMapRgb();
assert.equal(map.length, 12);
assert.equal(quant.colorMapRgba().length, 16);
const index: number = quant.indexOf(new Uint8Array([255, 0, 0, 255]));
const entry: Buffer | null = quant.lookup(index);
assert.equal(entry?.length, 4);
assert.equal(quant.lookup(4), null);
const pixel = new Uint8Array([250, 5, 5, 255]);
quant.mapPixel(pixel);

// Animation: composited frames, by hand and by iteration.
const animation = new Animation(gif, null);
const canvasWidth: number = animation.width;
assert.equal(animation.height * canvasWidth, 2);
const loops: number = animation.loops;
assert.equal(loops, new Decoder(gif).loops);
const composited: Frame | null = animation.readNextFrame();
assert.equal(composited?.buffer.length, 8);
let duration = 0;
for (const frame of new Animation(gif, new DecodeOptions())) duration += frame.delay;
assert.ok(duration >= 0);
const all: Frame[] = [...new Animation(gif)];
assert.equal(all.length, 2);

// Errors: the `code` narrows to the status names.
function codeOf(run: () => unknown): ErrorCode {
  try {
    run();
  } catch (error) {
    const failure = error as GifsmithError;
    assert.ok(failure instanceof Error);
    return failure.code;
  }
  assert.fail('expected a throw');
}
assert.equal(codeOf(() => Frame.fromRgba(2, 2, new Uint8Array(15))), 'InvalidArg');
assert.equal(codeOf(() => new Decoder(Buffer.alloc(0))), 'GenericFailure');
