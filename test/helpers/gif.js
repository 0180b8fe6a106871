'use strict';

// Small GIF helpers for tests: a block walker that says what each block of
// a stream holds, a builder that writes blocks from their meaning, and a
// reference LZW coder for hand-made image data.

const u16 = (n) => [n & 0xff, (n >> 8) & 0xff];

// Walks a GIF stream into a list of blocks. Throws on anything malformed.
function blocks(buffer) {
  const b = buffer;
  let p = 0;
  const take = (n) => { if (p + n > b.length) throw new Error(`truncated at ${p}`); const s = b.subarray(p, p + n); p += n; return s; };
  const byte = () => take(1)[0];
  const word = () => { const s = take(2); return s[0] | (s[1] << 8); };
  const subBlocks = () => {
    const parts = [];
    const sizes = [];
    for (;;) { const n = byte(); sizes.push(n); if (n === 0) break; parts.push(Buffer.from(take(n))); }
    return { data: Buffer.concat(parts), sizes };
  };
  const out = [];
  out.push({ type: 'header', signature: Buffer.from(take(6)).toString('latin1') });
  const screen = { type: 'screen', width: word(), height: word(), packed: byte(), background: byte(), aspect: byte() };
  if (screen.packed & 0x80) screen.colorTable = Buffer.from(take(3 << ((screen.packed & 7) + 1)));
  out.push(screen);
  for (;;) {
    const introducer = byte();
    if (introducer === 0x3b) { out.push({ type: 'trailer', end: p }); return out; }
    if (introducer === 0x21) {
      const label = byte();
      if (label === 0xf9) {
        const size = byte();
        const body = take(size);
        const rest = subBlocks();
        out.push({ type: 'gce', size, packed: body[0], delay: body[1] | (body[2] << 8), transparent: body[3], rest });
      } else if (label === 0xff) {
        const { data } = subBlocks();
        out.push({ type: 'app', data, identifier: data.subarray(1, 12).toString('latin1') });
      } else {
        out.push({ type: 'extension', label, ...subBlocks() });
      }
    } else if (introducer === 0x2c) {
      const image = { type: 'image', left: word(), top: word(), width: word(), height: word(), packed: byte() };
      if (image.packed & 0x80) image.colorTable = Buffer.from(take(3 << ((image.packed & 7) + 1)));
      image.minCodeSize = byte();
      Object.assign(image, subBlocks());
      out.push(image);
    } else {
      throw new Error(`unknown block 0x${introducer.toString(16)} at ${p - 1}`);
    }
  }
}

// GIF LZW encoder (reference quality, not speed): Clear first, widths grow
// when the next code would not fit, Clear when 4096 codes are taken.
function lzwEncode(indices, minCodeSize) {
  const clear = 1 << minCodeSize;
  const eoi = clear + 1;
  const bytes = [];
  let acc = 0;
  let bits = 0;
  let width = minCodeSize + 1;
  const put = (code) => {
    acc |= code << bits;
    bits += width;
    while (bits >= 8) { bytes.push(acc & 0xff); acc >>>= 8; bits -= 8; }
  };
  let table = new Map();
  let next = eoi + 1;
  put(clear);
  let prefix = -1;
  for (const k of indices) {
    if (prefix < 0) { prefix = k; continue; }
    const key = prefix * 256 + k;
    const found = table.get(key);
    if (found !== undefined) { prefix = found; continue; }
    put(prefix);
    if (next < 4096) {
      table.set(key, next++);
      if (next > (1 << width) && width < 12) width++;
    } else {
      put(clear);
      table = new Map();
      next = eoi + 1;
      width = minCodeSize + 1;
    }
    prefix = k;
  }
  if (prefix >= 0) {
    put(prefix);
    // Reading that code makes the decoder add one more entry, which may
    // widen the code that follows: End-of-Information.
    if (next >= (1 << width) && width < 12 && next > eoi + 1) width++;
  }
  put(eoi);
  if (bits > 0) bytes.push(acc & 0xff);
  return Buffer.from(bytes);
}

// Packs LZW codes given as [code, width] pairs, least significant bit first.
function packCodes(pairs) {
  const bytes = [];
  let acc = 0;
  let bits = 0;
  for (const [code, width] of pairs) {
    acc |= code << bits;
    bits += width;
    while (bits >= 8) { bytes.push(acc & 0xff); acc >>>= 8; bits -= 8; }
  }
  if (bits > 0) bytes.push(acc & 0xff);
  return Buffer.from(bytes);
}

function subBlocks(data) {
  const out = [];
  for (let i = 0; i < data.length; i += 255) {
    const part = data.subarray(i, i + 255);
    out.push(part.length, ...part);
  }
  out.push(0);
  return out;
}

// Stream builder: each method appends the bytes of one block.
class GifBuilder {
  constructor() { this.bytes = []; this.parts = []; }
  raw(...bytes) { this.bytes.push(...bytes.flat()); return this; }
  // Appends the bytes of a Buffer as they are (cheap for large ones).
  buffer(b) { this.parts.push(Buffer.from(this.bytes), b); this.bytes = []; return this; }
  header(signature = 'GIF89a') { return this.raw([...Buffer.from(signature, 'latin1')]); }
  screen({ width = 1, height = 1, colors = null, sizeField = null, background = 0 } = {}) {
    let packed = 0;
    let table = [];
    if (colors) {
      const s = sizeField ?? Math.max(0, Math.ceil(Math.log2(Math.max(2, colors.length / 3))) - 1);
      packed = 0x80 | s;
      table = [...colors];
      while (table.length < 3 << (s + 1)) table.push(0);
    }
    return this.raw(u16(width), u16(height), packed, background, 0, table);
  }
  gce({ delay = 0, disposal = 0, transparent = null, userInput = false, size = 4 } = {}) {
    const packed = (disposal << 2) | (userInput ? 2 : 0) | (transparent !== null ? 1 : 0);
    const body = [packed, ...u16(delay), transparent ?? 0, 0, 0, 0, 0].slice(0, size);
    return this.raw(0x21, 0xf9, size, body, 0);
  }
  comment(length, fill = 0x41) {
    return this.raw(0x21, 0xfe, subBlocks(Buffer.alloc(length, fill)));
  }
  // Any extension: its label, then `data` in sub-blocks of up to 255 bytes.
  extension(label, data) {
    return this.raw(0x21, label, subBlocks(Buffer.from(data)));
  }
  // An application extension: the 11-byte identifier block, then `data`.
  app(identifier, data = []) {
    return this.raw(0x21, 0xff, 11, [...Buffer.from(identifier.padEnd(11).slice(0, 11), 'latin1')], subBlocks(Buffer.from(data)));
  }
  // A chain of `count` sub-blocks of `size` bytes each, closed unless
  // `closed` is false.
  chain(count, size, { fill = 0x41, closed = true } = {}) {
    const out = Buffer.alloc(count * (size + 1) + (closed ? 1 : 0), fill);
    for (let i = 0; i < count; i++) out[i * (size + 1)] = size;
    if (closed) out[out.length - 1] = 0;
    return this.buffer(out);
  }
  loop(count) {
    return this.raw(0x21, 0xff, 11, [...Buffer.from('NETSCAPE2.0', 'latin1')], 3, 1, u16(count), 0);
  }
  // An image: descriptor, optional local table, LZW data for `indices`
  // (or `data`, raw code bytes, when given).
  image({ left = 0, top = 0, width = 1, height = 1, colors = null, interlaced = false,
    indices = null, minCodeSize = null, data = null } = {}) {
    let packed = interlaced ? 0x40 : 0;
    let table = [];
    if (colors) {
      const s = Math.max(0, Math.ceil(Math.log2(Math.max(2, colors.length / 3))) - 1);
      packed |= 0x80 | s;
      table = [...colors];
      while (table.length < 3 << (s + 1)) table.push(0);
    }
    const pixels = data ? [] : indices ?? new Array(width * height).fill(0);
    const m = minCodeSize ?? Math.max(2, Math.ceil(Math.log2(pixels.reduce((a, b) => Math.max(a, b), 1) + 1)));
    const code = data ?? lzwEncode(pixels, m);
    return this.raw(0x2c, u16(left), u16(top), u16(width), u16(height), packed, table, m, subBlocks(code));
  }
  trailer() { return this.raw(0x3b); }
  build() { return Buffer.concat([...this.parts, Buffer.from(this.bytes)]); }
}

const gif = () => new GifBuilder();

// Display order of rows for an interlaced image of `height` rows.
function interlaceOrder(height) {
  const rows = [];
  for (const [start, step] of [[0, 8], [4, 8], [2, 4], [1, 2]]) {
    for (let y = start; y < height; y += step) rows.push(y);
  }
  return rows;
}

// Deterministic pseudo-random bytes.
function prng(seed) {
  let s = seed >>> 0 || 1;
  return () => { s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0; return s; };
}

module.exports = { blocks, lzwEncode, packCodes, subBlocks, gif, interlaceOrder, prng, u16 };
