// Deliberate misuse: every line below a `@ts-expect-error` must fail to
// compile. The compiler reports a directive that finds no error, so this
// file compiles only while each misuse is still caught.
import {
  ColorOutput, DecodeOptions, Decoder, DisposalMethod, Encoder, Frame, NeuQuant, hexToRgba, Animation,
} from 'gifsmith';
import type { ErrorCode, GifsmithError } from 'gifsmith';

const encoder = new Encoder(1, 1);
const frame = Frame.fromRgba(1, 1, new Uint8Array(4));
const decoder = new Decoder(encoder.getBuffer());
const options = new DecodeOptions();

// @ts-expect-error the screen size of an encoder is read-only
encoder.width = 5;
// @ts-expect-error so is its palette
encoder.palette = null;
// @ts-expect-error frames come from the static factories only
new Frame();
// @ts-expect-error a number array is not a Uint8Array
Frame.fromRgba(1, 1, [0, 0, 0, 255]);
// @ts-expect-error nor for the decoder
new Decoder([71, 73, 70]);
// @ts-expect-error readNextFrame() returns null at the end
decoder.readNextFrame().buffer;
// @ts-expect-error nextFrameInfo() too
const info: Frame = decoder.nextFrameInfo();
// @ts-expect-error the frame's palette may be absent
frame.palette.length;
// @ts-expect-error the buffer getter has no setter: use setBuffer()
frame.buffer = Buffer.alloc(4);
// @ts-expect-error disposal methods are 0 to 3
frame.dispose = 4;
// @ts-expect-error colour outputs are 0 and 1
options.setColorOutput(2);
// @ts-expect-error the options take a DecodeOptions, not a plain object
new Decoder(Buffer.alloc(0), { colorOutput: ColorOutput.Rgba });
// @ts-expect-error switches take booleans only
options.checkLzwEndCode(1);
// @ts-expect-error addFrame takes a Frame
encoder.addFrame({ width: 1, height: 1 });
// @ts-expect-error addFrame returns nothing, so calls do not chain
encoder.addFrame(frame).addFrame(frame);
// @ts-expect-error getBuffer() returns a Buffer, not a string
const text: string = encoder.getBuffer();
// @ts-expect-error hex colours are strings
hexToRgba([0xffffff]);
// @ts-expect-error lookup() returns null past the palette
new NeuQuant(1, 1, new Uint8Array(4)).lookup(2).length;
// @ts-expect-error decoder getters are read-only
decoder.loops = 3;
// @ts-expect-error the palette getter is not a method
decoder.palette();
// @ts-expect-error enumeration members are constants
DisposalMethod.Keep = 2;
// @ts-expect-error codes are Node-API status names
const code: ErrorCode = 'ENOENT';
// @ts-expect-error the error shape always has a code
const bare: GifsmithError = new Error('no code');

export { info, text, code, bare };

const animation = new Animation(encoder.getBuffer());
// @ts-expect-error the canvas size is read-only
animation.width = 3;
// @ts-expect-error readNextFrame() returns null after the last image
animation.readNextFrame().buffer;
// @ts-expect-error the options are DecodeOptions, not a plain object
new Animation(encoder.getBuffer(), { memoryLimit: 10 });
