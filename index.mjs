// ES module entry: the very objects of the CommonJS entry. A native
// module's names cannot be detected statically, so they are listed here.
import { createRequire } from 'node:module';

const gifsmith = createRequire(import.meta.url)('./index.js');

export default gifsmith;
export const {
  rgbaToHex, rgbToHex, hexToRgba, hexToRgb, indexedToRgba, indexedToHex,
  ColorOutput, DisposalMethod,
  Encoder, Decoder, DecodeOptions, Frame, NeuQuant,
  Animation,
  optimize,
} = gifsmith;
