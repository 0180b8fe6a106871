// Type declarations for gifsmith, a native GIF encoder and decoder.
//
// Byte parameters take any `Uint8Array` (a `Buffer` is one; other typed
// arrays are refused at run time). Byte results are always new `Buffer`s
// that the caller owns. Absent optional results are `null`, never
// `undefined`. Numbers are integers: fractions are cut toward zero, and
// each parameter documents its range.

/// <reference types="node" />

// ---------------------------------------------------------------------------
// Errors

/**
 * The `code` of an error thrown by this module: the name of the Node-API
 * status behind the failure. The module's own checks use `InvalidArg` and
 * `GenericFailure`; argument conversions add `NumberExpected`,
 * `BooleanExpected` and `StringExpected`; the rest report a failed
 * Node-API call (rare, e.g. while the environment shuts down).
 */
export type ErrorCode =
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * The shape of the errors this module throws: a plain `Error` whose
 * `message` says what went wrong and whose `code` names the kind of
 * failure. The one exception is `new Frame()`, which throws an `Error`
 * without a `code`.
 */
export type GifsmithError = Error & { code: ErrorCode };

// ---------------------------------------------------------------------------
// Enumerations

/** How a `Decoder` delivers the pixels of the frames it reads. */
export declare const ColorOutput: {
  /** Four bytes per pixel: red, green, blue, alpha (0 for the transparent index). */
  readonly Rgba: 0;
  /** One byte per pixel: the palette index as stored in the GIF. The default. */
  readonly IndexedPixels: 1;
};
/** A member of `ColorOutput`: `0` (`Rgba`) or `1` (`IndexedPixels`). */
export type ColorOutput = (typeof ColorOutput)[keyof typeof ColorOutput];

/** What a viewer does with a frame's area before drawing the next frame. */
export declare const DisposalMethod: {
  /** No disposal specified. */
  readonly Any: 0;
  /** Leave the frame in place. The default of new frames. */
  readonly Keep: 1;
  /** Restore the frame's area to the background. */
  readonly Background: 2;
  /** Restore the frame's area to what was there before the frame. */
  readonly Previous: 3;
};
/** A member of `DisposalMethod`: `0` to `3`. */
export type DisposalMethod = (typeof DisposalMethod)[keyof typeof DisposalMethod];

// ---------------------------------------------------------------------------
// Colour functions

/**
 * Formats RGBA bytes as hex colours, one per 4 bytes: `#RRGGBB` for opaque
 * pixels, `#RRGGBBAA` otherwise.
 * @param rgba RGBA bytes; the length must be a multiple of 4.
 * @param forceAlpha `true` always writes the alpha digits.
 * @param shorthand `true` writes `#RGB` / `#RGBA` where every channel's two digits are equal.
 * @throws {GifsmithError} `InvalidArg` when the length is not a multiple of 4.
 */
export declare function rgbaToHex(
  rgba: Uint8Array,
  forceAlpha?: boolean | null,
  shorthand?: boolean | null,
): string[];

/**
 * Formats RGB bytes as `#RRGGBB` colours, one per 3 bytes.
 * @param rgb RGB bytes; the length must be a multiple of 3.
 * @param shorthand `true` writes `#RGB` where every channel's two digits are equal.
 * @throws {GifsmithError} `InvalidArg` when the length is not a multiple of 3.
 */
export declare function rgbToHex(rgb: Uint8Array, shorthand?: boolean | null): string[];

/**
 * Parses hex colours (`#RGB`, `#RGBA`, `#RRGGBB` or `#RRGGBBAA`, any case,
 * leading `#` optional) into 4 bytes each; a missing alpha is 255.
 * @throws {GifsmithError} `InvalidArg` for a bad length, `GenericFailure` for a bad digit.
 */
export declare function hexToRgba(colors: readonly string[]): Buffer;

/**
 * Parses hex colours (`#RGB` or `#RRGGBB`, any case, leading `#` optional)
 * into 3 bytes each.
 * @throws {GifsmithError} `InvalidArg` for a bad length, `GenericFailure` for a bad digit.
 */
export declare function hexToRgb(colors: readonly string[]): Buffer;

/**
 * Expands palette indices to RGBA bytes, 4 per index.
 * @param indexed One palette index per pixel; each must have a whole entry in `palette`.
 * @param palette RGB triples.
 * @param opaque Any number (0 to 255) makes every alpha 255; absent makes every alpha 0.
 */
export declare function indexedToRgba(
  indexed: Uint8Array,
  palette: Uint8Array,
  opaque?: number | null,
): Buffer;

/**
 * Expands palette indices to hex colours, one per index: `#RRGGBB` when
 * `opaque` is given, `#RRGGBB00` when it is absent.
 * @param indexed One palette index per pixel; each must have a whole entry in `palette`.
 * @param palette RGB triples.
 * @param opaque Any number (0 to 255) makes the colours opaque; absent makes them transparent.
 * @param forceAlpha `true` always writes the alpha digits.
 * @param shorthand `true` writes the short form where every channel's two digits are equal.
 */
export declare function indexedToHex(
  indexed: Uint8Array,
  palette: Uint8Array,
  opaque?: number | null,
  forceAlpha?: boolean | null,
  shorthand?: boolean | null,
): string[];

// ---------------------------------------------------------------------------
// Frame

/**
 * One image of an animation with its placement, timing, disposal,
 * transparency and palette. Made by the static factories or returned by a
 * `Decoder`; handed to `Encoder.addFrame`. A frame holds copies: reading
 * `buffer` or `palette` gives a new `Buffer`, and nothing shares memory
 * with the caller.
 */
export declare class Frame {
  /** Frames cannot be constructed: use the static factories. `new Frame()` throws. */
  private constructor();

  /**
   * A frame from RGBA bytes, 4 per pixel, row by row.
   * @param width 0 to 65535.
   * @param height 0 to 65535.
   * @param pixels Exactly `width * height * 4` bytes.
   * @param speed Quantisation speed 1 (best) to 30 (fastest), used when the frame has more than 256 colours; absent means 10.
   * @throws {GifsmithError} `InvalidArg` "Buffer size mismatch" or "Speed needs to be in the range 1-30".
   */
  static fromRgba(width: number, height: number, pixels: Uint8Array, speed?: number | null): Frame;

  /**
   * A frame from RGB bytes, 3 per pixel, row by row (fully opaque).
   * @param pixels Exactly `width * height * 3` bytes.
   * @param speed Quantisation speed 1 to 30; absent means 10.
   * @throws {GifsmithError} `InvalidArg` "Buffer size mismatch" or "Speed needs to be in the range 1-30".
   */
  static fromRgb(width: number, height: number, pixels: Uint8Array, speed?: number | null): Frame;

  /**
   * A frame from hex colours, one string per pixel (the forms `hexToRgba` reads).
   * @param hexColors Exactly `width * height` strings.
   * @param speed Quantisation speed 1 to 30; absent means 10.
   * @throws {GifsmithError} as `hexToRgba`, or `InvalidArg` "Buffer size mismatch".
   */
  static fromHex(
    width: number,
    height: number,
    hexColors: readonly string[],
    speed?: number | null,
  ): Frame;

  /**
   * A frame from palette indices, one byte per pixel, written as they are.
   * @param pixels Exactly `width * height` bytes.
   * @param palette The frame's own colour table (RGB triples); absent uses the encoder's global palette.
   * @param transparent Palette index drawn as transparent, 0 to 255.
   * @throws {GifsmithError} `InvalidArg` "Buffer size mismatch".
   */
  static fromIndexedPixels(
    width: number,
    height: number,
    pixels: Uint8Array,
    palette?: Uint8Array | null,
    transparent?: number | null,
  ): Frame;

  /** A copy of the pixel bytes, in the frame's pixel format. */
  readonly buffer: Buffer;
  /** A copy of the frame's own palette (RGB triples), or `null` when it has none. */
  readonly palette: Buffer | null;
  /** Replaces the pixel bytes by a copy of `pixels`; the length is checked when the frame is encoded. */
  setBuffer(pixels: Uint8Array): void;
  /** Replaces the palette by a copy of `palette`; `null` removes it (an empty array keeps an empty one). */
  setPalette(palette: Uint8Array | null): void;

  /** Display time in hundredths of a second, 0 to 65535. */
  delay: number;
  /** What a viewer does with the frame's area before the next frame. */
  dispose: DisposalMethod;
  /** Palette index drawn as transparent (0 to 255), or `null` for none. */
  get transparent(): number | null;
  set transparent(index: number | null | undefined);
  /** Whether a viewer waits for user input before the next frame. */
  needsUserInput: boolean;
  /** Row of the frame's upper edge on the screen, 0 to 65535. */
  top: number;
  /** Column of the frame's left edge on the screen, 0 to 65535. */
  left: number;
  /** Width in pixels, 0 to 65535. */
  width: number;
  /** Height in pixels, 0 to 65535. */
  height: number;
  /** The interlace flag as read from a GIF; the encoder always writes rows in order. */
  interlaced: boolean;
}

// ---------------------------------------------------------------------------
// Encoder

/**
 * Builds one GIF in memory. The header and global palette are written at
 * construction; frames and looping extensions are appended in call order;
 * `getBuffer()` hands out the bytes so far at any time.
 */
export declare class Encoder {
  /**
   * @param width Logical screen width, 0 to 65535; every frame must have it.
   * @param height Logical screen height, 0 to 65535; every frame must have it.
   * @param palette Global colour table (RGB triples, at most 256 colours), used by indexed frames without a palette of their own.
   * @throws {GifsmithError} `GenericFailure` when the palette has more than 256 colours.
   */
  constructor(width: number, height: number, palette?: Uint8Array | null);

  /**
   * Appends one image. True-colour frames get an exact palette (at most 256
   * colours) or a 256-colour NeuQuant palette; indexed frames are written as they are.
   * @throws {GifsmithError} `InvalidArg` for a non-`Frame` or a frame whose buffer no longer
   * fits its size; `GenericFailure` for a frame of another size than the encoder or a missing palette.
   */
  addFrame(frame: Frame): void;
  /** The GIF so far, closed with a trailer, as a new `Buffer`. The encoder stays open. */
  getBuffer(): Buffer;
  /** A copy of the constructor's palette, or `null` when none was given. */
  readonly palette: Buffer | null;
  /**
   * Appends a looping extension: negative loops forever, 0 writes nothing,
   * 1 to 32767 loop that many times.
   * @param repeat -32768 to 32767.
   */
  setRepeat(repeat: number): void;
  /** Logical screen width. */
  readonly width: number;
  /** Logical screen height. */
  readonly height: number;
  /**
   * `true` writes each frame added after the call as the smallest change to
   * what a viewer shows at that point: only the changed rectangle, unchanged
   * pixels inside it transparent where that is shorter, the global palette
   * or a small local one, and frames that change nothing merged into the one
   * before (their delays added, when browsers play the sum as they played the
   * two). The last frame written may still be rewritten when the next one
   * arrives; `getBuffer()` is a complete GIF at any moment. `false` (the
   * default) writes every frame exactly as given.
   * @throws {GifsmithError} `GenericFailure` from a later `addFrame` when a change
   * needs more than 256 colours at once.
   */
  setOptimize(enabled: boolean): void;

  /**
   * `addFrame` off the JavaScript thread. The frame (pixels, palette and
   * properties) is taken at the call, so it may be changed or dropped at
   * once; its conversion and compression run on the module's threads, in
   * parallel with those of other pending frames, and it joins the stream in
   * call order. Resolves once the frame is in the stream.
   * @throws {GifsmithError} At the call, as `addFrame`, for a non-`Frame`
   * or a frame whose size does not match the encoder's or its pixels.
   * Rejects with any other error `addFrame` would have thrown; nothing is
   * then written, and later frames go on.
   */
  addFrameAsync(frame: Frame): Promise<void>;
  /** What `getBuffer()` gives once every earlier asynchronous call has settled. */
  getBufferAsync(): Promise<Buffer>;
}

// ---------------------------------------------------------------------------
// Decoding

/**
 * Decode settings. Pass to `new Decoder(data, options)` or call
 * `readInfo(data)`; a decoder copies the settings current when it opens.
 */
export declare class DecodeOptions {
  /** Defaults: `IndexedPixels` output, a 50,000,000-byte memory limit, every switch off. */
  constructor();

  /** `true` skips blocks with an unknown introducer instead of failing. */
  allowUnknownBlocks(allow: boolean): void;
  /** `true` refuses frames whose rectangle leaves the logical screen. */
  checkFrameConsistency(check: boolean): void;
  /** `true` requires each frame's LZW data to reach its end code. */
  checkLzwEndCode(check: boolean): void;
  /**
   * Opens a decoder on `data` with these settings, like `new Decoder(data, this)`.
   * @throws {GifsmithError} `GenericFailure` "Failed to create a GIF decoder: ..." for a bad stream.
   */
  readInfo(data: Uint8Array): Decoder;
  /** Selects palette indices or RGBA pixels for decoded frames. */
  setColorOutput(output: ColorOutput): void;
  /**
   * Caps the pixel buffer of one frame and the data of one extension block,
   * in bytes, so that a hostile file cannot make the decoder allocate without bound.
   * @param limit 1 or more.
   * @throws {GifsmithError} `InvalidArg` when below 1.
   */
  setMemoryLimit(limit: number): void;
  /** `true` hands each frame's LZW data back undecoded (code size byte, then the data). */
  skipFrameDecoding(skip: boolean): void;
}

/**
 * Reads a GIF held in memory, frame by frame. Opening reads the header and
 * everything up to the first image; the screen getters answer from then on.
 */
export declare class Decoder {
  /**
   * @param data The GIF bytes; they are copied.
   * @param options Decode settings; absent means the defaults of `new DecodeOptions()`.
   * @throws {GifsmithError} `GenericFailure` "Failed to create a GIF decoder: ..." for a bad stream.
   */
  constructor(data: Uint8Array, options?: DecodeOptions | null);

  /** The background colour index, or `null` when it lies outside the global palette. */
  readonly bgColor: number | null;
  /** Byte size of the current frame's pixels: width x height x bytes per pixel. 0 before the first frame. */
  readonly bufferSize: number;
  /** A copy of the global colour table, or `null` when the GIF has none. */
  readonly globalPalette: Buffer | null;
  /** Logical screen height. */
  readonly height: number;
  /** Byte length of one row of the current frame's pixels. */
  readonly lineLength: number;
  /** Loop count: 0 without a looping extension, -1 for endless looping. */
  readonly loops: number;
  /**
   * Advances to the next image and returns its metadata as a frame with an
   * empty buffer (its pixels are skipped), or `null` at the end of the GIF.
   * @throws {GifsmithError} `GenericFailure` "Failed to get next frame info: ...".
   */
  nextFrameInfo(): Frame | null;
  /**
   * The current frame's colour table: its local palette, else the global one.
   * @throws {GifsmithError} `GenericFailure` when there is neither.
   */
  readonly palette: Buffer;
  /**
   * Advances to the next image and returns it with its decoded pixels, in
   * display order, or `null` at the end of the GIF.
   * @throws {GifsmithError} `GenericFailure` "Failed to get next frame info: ...".
   */
  readNextFrame(): Frame | null;
  /** Logical screen width. */
  readonly width: number;

  /**
   * `readNextFrame` off the JavaScript thread. Calls made while others are
   * pending read the following frames, in call order.
   * Rejects with the error `readNextFrame` would have thrown.
   */
  readNextFrameAsync(): Promise<Frame | null>;
}

// ---------------------------------------------------------------------------
// NeuQuant

/**
 * The NeuQuant colour quantiser: learns a palette of `colorCount` RGBA
 * colours from pixels at construction, then maps colours to it. The
 * encoder uses the same quantiser for frames with more than 256 colours.
 */
export declare class NeuQuant {
  /**
   * @param sampleFactor 1 (learns from every pixel, best) to 30 (fastest); must be at least 1.
   * @param colorCount Number of palette entries, at least 1 (256 for a GIF palette).
   * @param pixels RGBA bytes; trailing bytes beyond a multiple of 4 are ignored.
   */
  constructor(sampleFactor: number, colorCount: number, pixels: Uint8Array);

  /** The palette as RGB triples, 3 x `colorCount` bytes, index 0 first. */
  colorMapRgb(): Buffer;
  /** The palette as RGBA entries, 4 x `colorCount` bytes, index 0 first. */
  colorMapRgba(): Buffer;
  /**
   * The palette index of the entry nearest to one RGBA pixel.
   * @param pixel Exactly 4 bytes: red, green, blue, alpha.
   */
  indexOf(pixel: Uint8Array): number;
  /** The RGBA bytes of entry `index`, or `null` when `index` is not below `colorCount`. */
  lookup(index: number): Buffer | null;
  /**
   * Replaces the 4 bytes of `pixel`, in place, by its nearest palette entry.
   * @param pixel Exactly 4 bytes: red, green, blue, alpha.
   */
  mapPixel(pixel: Uint8Array): void;

  /**
   * `new NeuQuant(sampleFactor, colorCount, pixels)` off the JavaScript
   * thread; the pixels are copied at the call.
   * @throws {GifsmithError} At the call, as the constructor, for arguments of the wrong type
   * and for a `sampleFactor` or `colorCount` below 1.
   * Rejects with any other error the constructor would have thrown.
   */
  static learnAsync(sampleFactor: number, colorCount: number, pixels: Uint8Array): Promise<NeuQuant>;
}

// ---------------------------------------------------------------------------
// Animation

/**
 * Reads a GIF as a viewer shows it: one frame per image, each the whole
 * canvas in RGBA after that image was drawn over what the earlier images
 * and their disposals left.
 *
 * The canvas is as wide as the larger of the screen width and the first
 * image's `left + width` (likewise high), at most 65535 on a side, and
 * starts fully transparent. Each image is drawn at its position, clipped to
 * the canvas; its transparent pixels leave the canvas as it was and an
 * index beyond its colour table is drawn opaque black. Before the next
 * image, disposal 2 clears the image's rectangle to transparent and 3
 * restores what it covered; the others keep it.
 *
 * `delay` is the stored value in hundredths of a second; browsers show 0
 * and 1 as 10.
 */
export declare class Animation implements Iterable<Frame> {
  /**
   * Copies `data` and reads it up to the first image, as `new Decoder(data, options)` does.
   * @param data The GIF bytes; they are copied.
   * @param options The memory limit and the checks apply (the limit also
   *   counts the canvas and the area that restoring disposal keeps, twice
   *   the canvas); the colour output and skipped decoding do not: frames
   *   are always decoded into RGBA.
   * @throws {GifsmithError} `GenericFailure` "Failed to create a GIF decoder: ..." for a bad stream
   *   or a canvas over the memory limit.
   */
  constructor(data: Uint8Array, options?: DecodeOptions | null);

  /** Canvas height. */
  readonly height: number;
  /** Loop count as `Decoder.loops`: 0 without a looping extension, -1 for endless looping. */
  readonly loops: number;
  /**
   * Draws the next image and returns a new frame holding a copy of the
   * whole canvas: RGBA, `width` x `height`, `left` = `top` = 0,
   * `transparent` null, `interlaced` false, with the image's `delay`,
   * `dispose` and `needsUserInput`. `null` after the last image.
   * @throws {GifsmithError} `GenericFailure` "Failed to get next frame info: ..." where
   *   `Decoder.readNextFrame` with RGBA output fails; the canvas is left as it was.
   */
  readNextFrame(): Frame | null;
  /** Canvas width. */
  readonly width: number;
  /** The frames still to come: `readNextFrame()` until `null`. */
  [Symbol.iterator](): Iterator<Frame>;

  /**
   * `readNextFrame` off the JavaScript thread. Calls made while others are
   * pending draw the following images, in call order.
   * Rejects with the error `readNextFrame` would have thrown.
   */
  readNextFrameAsync(): Promise<Frame | null>;
}

// ---------------------------------------------------------------------------
// Smaller animations

/**
 * Reads a whole GIF and writes it again as the smallest changes between
 * the canvases it shows: the same canvas at every moment, the same total
 * time as browsers play it, the same loop count (the last NETSCAPE2.0 or
 * ANIMEXTS1.0 extension in the file). A file it cannot make smaller comes
 * back as a copy, so the result is never larger than `gif`.
 * @param options Memory limit and strictness switches as for `Decoder`; the
 * limit also counts the canvases the optimiser keeps. Colour output and
 * frame-decoding settings do not apply.
 * @throws {GifsmithError} `GenericFailure` with the messages `Animation` gives:
 * "Failed to create a GIF decoder: ..." or "Failed to get next frame info: ...".
 */
export declare function optimize(gif: Uint8Array, options?: DecodeOptions | null): Buffer;

/**
 * `optimize` off the JavaScript thread: the GIF and the options are taken
 * at the call and the whole rewrite runs on the module's threads.
 * @throws {GifsmithError} At the call, as `optimize`, for arguments of the wrong type.
 * Rejects with the error `optimize` would have thrown.
 */
export declare function optimizeAsync(gif: Uint8Array, options?: DecodeOptions | null): Promise<Buffer>;

// ---------------------------------------------------------------------------
// Asynchronous work

/**
 * Reads, or sets, the number of threads the asynchronous members run on:
 * one pool per process, shared by the main thread and every worker,
 * started on first use and sized by default to the hardware threads the
 * process may use (`os.availableParallelism()`).
 * @param threads 1 to 1024; absent (or `null`) only reads.
 * @returns The number of threads.
 * @throws {GifsmithError} `InvalidArg` for a count outside 1 to 1024.
 */
export declare function concurrency(threads?: number | null): number;
