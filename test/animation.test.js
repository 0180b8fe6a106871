'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Animation, Decoder, DecodeOptions, ColorOutput, DisposalMethod, Frame } = require('..');
const { gif, interlaceOrder } = require('./helpers/gif');

// Colours by letter. Pictures are rows of letters joined by '/': a letter
// is that colour with alpha 255, '.' is (0, 0, 0, 0) and 'k' opaque black.
const COLOURS = {
  a: [255, 0, 0], b: [0, 255, 0], c: [0, 0, 255], d: [255, 255, 255],
  e: [255, 255, 0], f: [255, 0, 255], g: [0, 255, 255], h: [128, 128, 128],
};
const table = (letters) => [...letters].flatMap((l) => COLOURS[l]);

function picture(frame) {
  const rows = [];
  for (let y = 0; y < frame.height; y++) {
    let row = '';
    for (let x = 0; x < frame.width; x++) {
      const p = frame.buffer.subarray((y * frame.width + x) * 4, (y * frame.width + x) * 4 + 4);
      let c = '?';
      if (p[3] === 0 && p[0] === 0 && p[1] === 0 && p[2] === 0) c = '.';
      else if (p[3] === 255 && p[0] === 0 && p[1] === 0 && p[2] === 0) c = 'k';
      else if (p[3] === 255) {
        c = Object.keys(COLOURS).find((l) => COLOURS[l].every((v, i) => v === p[i])) ?? '?';
      }
      row += c;
    }
    rows.push(row);
  }
  return rows.join('/');
}

// An animation from a compact description: the screen, its global table as
// letters, then images with rows of digits (palette indices), an optional
// local table as letters, and their control extensions.
function build({ width, height, global = 'abcd', images }) {
  const b = gif().header().screen({ width, height, colors: global ? table(global) : null });
  for (const im of images) {
    for (const c of im.controls ?? (im.control ? [im.control] : [])) b.gce(c);
    const rows = im.rows ?? [];
    // Rows are written in display order; an interlaced image stores them in pass order.
    const stored = im.interlaced ? interlaceOrder(rows.length).map((y) => rows[y]) : rows;
    const indices = stored.flatMap((r) => [...r].map(Number));
    b.image({
      left: im.left ?? 0, top: im.top ?? 0, width: im.width ?? (rows[0]?.length ?? 0), height: im.height ?? rows.length,
      colors: im.local ? table(im.local) : null, indices, interlaced: im.interlaced ?? false,
      minCodeSize: im.minCodeSize ?? null,
    });
  }
  return b.trailer().build();
}

const pictures = (bytes, options) => [...new Animation(bytes, options)].map(picture);

// Each disposal after each other one, on a 4 x 1 canvas: A covers x 0..2
// with disposal `first`, B covers x 1..3 with disposal `second`, C draws
// nothing (one transparent pixel) and shows what B's disposal left.
//   [first, second, after A, after B, after C]
const PAIRS = [
  [0, 0, 'aaa.', 'abbb', 'abbb'], [0, 1, 'aaa.', 'abbb', 'abbb'], [0, 2, 'aaa.', 'abbb', 'a...'], [0, 3, 'aaa.', 'abbb', 'aaa.'],
  [1, 0, 'aaa.', 'abbb', 'abbb'], [1, 1, 'aaa.', 'abbb', 'abbb'], [1, 2, 'aaa.', 'abbb', 'a...'], [1, 3, 'aaa.', 'abbb', 'aaa.'],
  [2, 0, 'aaa.', '.bbb', '.bbb'], [2, 1, 'aaa.', '.bbb', '.bbb'], [2, 2, 'aaa.', '.bbb', '....'], [2, 3, 'aaa.', '.bbb', '....'],
  [3, 0, 'aaa.', '.bbb', '.bbb'], [3, 1, 'aaa.', '.bbb', '.bbb'], [3, 2, 'aaa.', '.bbb', '....'], [3, 3, 'aaa.', '.bbb', '....'],
];

test('each disposal after each other disposal', () => {
  for (const [first, second, ...expected] of PAIRS) {
    const bytes = build({
      width: 4, height: 1, images: [
        { rows: ['000'], control: { disposal: first } },
        { left: 1, rows: ['111'], control: { disposal: second } },
        { left: 3, rows: ['0'], control: { transparent: 0 } },
      ],
    });
    assert.deepEqual(pictures(bytes), expected, `${first} then ${second}`);
  }
});

// Animations whose canvases are written out: [name, description, pictures].
const CASES = [
  ['restore on the first image gives the empty canvas', {
    width: 3, height: 1, images: [
      { rows: ['01'], control: { disposal: 3 } },
      { left: 2, rows: ['2'] },
    ] }, ['ab.', '..c']],
  ['a run of restores: each restores what was there before it', {
    width: 3, height: 2, images: [
      { rows: ['000', '000'] },
      { rows: ['11'], control: { disposal: 3 } },
      { left: 1, top: 1, rows: ['22'], control: { disposal: 3 } },
      { left: 2, rows: ['3', '3'], control: { disposal: 3 } },
      { rows: ['0'], control: { transparent: 0 } },
    ] }, ['aaa/aaa', 'bba/aaa', 'aaa/acc', 'aad/aad', 'aaa/aaa']],
  ['disposal 2 clears the whole clipped rectangle, under transparent pixels too', {
    width: 3, height: 2, images: [
      { rows: ['000', '000'] },
      { left: 1, rows: ['10', '01'], control: { disposal: 2, transparent: 0 } },
      { rows: ['2'], control: { disposal: 1 } },
    ] }, ['aaa/aaa', 'aba/aab', 'c../a..']],
  ['images at offsets and past the right and bottom edges are clipped', {
    width: 3, height: 3, images: [
      { left: 1, top: 1, rows: ['0'] },
      { left: 2, top: 2, rows: ['12', '33'], control: { disposal: 2 } },
      { left: 1, rows: ['2222'], control: { disposal: 3 } },
      { rows: ['0'], control: { transparent: 0 } },
    ] }, ['.../.a./...', '.../.a./..b', '.cc/.a./...', '.../.a./...']],
  ['an image wholly outside the canvas is a frame that changes nothing', {
    width: 2, height: 1, images: [
      { rows: ['01'] },
      { left: 7, rows: ['22'], control: { disposal: 2 } },
      { top: 4, rows: ['3'], control: { disposal: 3 } },
      { rows: ['3'], control: { transparent: 1 } },
    ] }, ['ab', 'ab', 'ab', 'db']],
  ['transparent pixels leave the canvas as it was', {
    width: 4, height: 1, images: [
      { rows: ['0123'] },
      { rows: ['3030'], control: { transparent: 0 } },
      { rows: ['1111'], control: { transparent: 1 } },
    ] }, ['abcd', 'dbdd', 'dbdd']],
  ['a local table replaces the global one for its image only', {
    width: 3, height: 1, images: [
      { rows: ['012'], local: 'efgh' },
      { left: 1, rows: ['3'] },
    ] }, ['efg', 'edg']],
  ['an index beyond a shorter local table is opaque black, not the global colour', {
    width: 4, height: 1, global: 'abcdefgh', images: [
      { rows: ['0123'], local: 'ef' },
    ] }, ['efkk']],
  ['an index beyond the global table is opaque black', {
    width: 3, height: 1, global: 'ab', images: [{ rows: ['012'] }] }, ['abk']],
  ['the transparent index leaves the canvas even beyond the table', {
    width: 3, height: 1, global: 'ab', images: [
      { rows: ['111'] },
      { rows: ['030'], control: { transparent: 3 } },
    ] }, ['bbb', 'aba']],
  ['the canvas grows to the first image', {
    width: 2, height: 1, images: [
      { left: 1, top: 1, rows: ['012'] },
      { left: 2, top: 0, rows: ['333', '333', '333'] },
    ] }, ['..../.abc', '..dd/.add']],
  ['an interlaced image lands on its display rows', {
    width: 1, height: 5, images: [
      { rows: ['0', '1', '2', '3', '0'], interlaced: true },
    ] }, ['a/b/c/d/a']],
  ['several control extensions before an image: only the last one counts', {
    width: 2, height: 1, images: [
      { rows: ['00'] },
      { rows: ['12'], controls: [{ disposal: 2, transparent: 1 }, { disposal: 1 }] },
      { left: 1, rows: ['3'], controls: [{ transparent: 3 }, { disposal: 3, delay: 5 }] },
      { rows: ['0'], control: { transparent: 0 } },
    ] }, ['aa', 'bc', 'bd', 'bc']],
  ['disposal codes 4 to 7: 4 restores, the others keep', {
    width: 4, height: 1, images: [
      { rows: ['0'], control: { disposal: 5 } },
      { left: 1, rows: ['1'], control: { disposal: 6 } },
      { left: 2, rows: ['2'], control: { disposal: 7 } },
      { left: 3, rows: ['3'], control: { disposal: 4 } },
      { rows: ['0'], control: { transparent: 0 } },
    ] }, ['a...', 'ab..', 'abc.', 'abcd', 'abc.']],
];

test('composited canvases of small animations', () => {
  for (const [name, description, expected] of CASES) {
    assert.deepEqual(pictures(build(description)), expected, name);
  }
});

test('a frame holds the whole canvas; timing and disposal are the image\'s as Decoder reports them', () => {
  const bytes = build({
    width: 3, height: 2, images: [
      { left: 1, top: 1, rows: ['01'], controls: [{ delay: 3, transparent: 1, userInput: true }, { delay: 7, disposal: 6 }] },
      { rows: ['2'], control: { delay: 0, disposal: 3 } },
      { rows: ['3'], control: { delay: 1, disposal: 2, transparent: 3 } },
    ],
  });
  const decoded = [];
  for (let d = new Decoder(bytes), f; (f = d.readNextFrame()) !== null;) decoded.push(f);
  const frames = [...new Animation(bytes)];
  assert.equal(frames.length, 3);
  frames.forEach((f, i) => {
    assert.ok(f instanceof Frame);
    assert.deepEqual([f.width, f.height, f.left, f.top, f.transparent, f.interlaced, f.palette, f.buffer.length],
      [3, 2, 0, 0, null, false, null, 24]);
    assert.deepEqual([f.delay, f.dispose, f.needsUserInput],
      [decoded[i].delay, decoded[i].dispose, decoded[i].needsUserInput], `frame ${i}`);
  });
  assert.deepEqual(frames.map((f) => f.dispose), [DisposalMethod.Any, DisposalMethod.Previous, DisposalMethod.Background]);
  // The first image's extensions: the first one's flag sticks for Decoder,
  // but the last one alone decides what is drawn (index 1 is opaque).
  assert.equal(decoded[0].transparent, 0);
  assert.equal(picture(frames[0]), '.../.ab');
});

test('frames are independent of each other and of the canvas', () => {
  const bytes = build({ width: 2, height: 1, images: [{ rows: ['01'] }, { rows: ['2'], control: { transparent: 3 } }] });
  const animation = new Animation(bytes);
  const first = animation.readNextFrame();
  first.buffer.fill(9);
  first.setBuffer(new Uint8Array(8));
  const second = animation.readNextFrame();
  assert.equal(picture(second), 'cb');
  assert.equal(animation.readNextFrame(), null);
  assert.equal(animation.readNextFrame(), null);
});

test('width, height and loops', () => {
  const bytes = gif().header().screen({ width: 5, height: 2, colors: table('ab') }).loop(3)
    .image({ left: 4, top: 1, width: 3, height: 3 }).trailer().build();
  const animation = new Animation(bytes);
  assert.deepEqual([animation.width, animation.height, animation.loops], [7, 4, new Decoder(bytes).loops]);
  assert.equal(new Animation(gif().header().screen({ width: 9, height: 8 }).loop(0).trailer().build()).loops, -1);
  // No image: the screen alone is the canvas.
  const empty = new Animation(gif().header().screen({ width: 9, height: 8 }).trailer().build());
  assert.deepEqual([empty.width, empty.height, empty.readNextFrame()], [9, 8, null]);
});

test('a 0-sized canvas gives frames with no pixels', () => {
  // An interlaced image 3 wide and 0 high is a frame with no rows; the
  // canvas it makes is 3 x 0.
  const bytes = gif().header().screen({ width: 0, height: 0, colors: table('ab') })
    .image({ width: 3, height: 0, interlaced: true, indices: [] })
    .image({ width: 2, height: 2, indices: [1, 1, 1, 1] }).trailer().build();
  const animation = new Animation(bytes);
  assert.deepEqual([animation.width, animation.height], [3, 0]);
  const frames = [...animation];
  assert.equal(frames.length, 2);
  for (const f of frames) assert.deepEqual([f.width, f.height, f.buffer.length], [3, 0, 0]);
});

test('the canvas is at most 65535 on a side', () => {
  const bytes = gif().header().screen({ width: 1, height: 1, colors: table('ab') })
    .image({ left: 65535, top: 0, width: 2, height: 1, indices: [1, 1] }).trailer().build();
  const animation = new Animation(bytes);
  assert.deepEqual([animation.width, animation.height], [65535, 1]);
  const frame = animation.readNextFrame();
  assert.equal(frame.buffer.length, 65535 * 4);
  assert.ok(frame.buffer.every((v) => v === 0));
});

// Options as Decoder takes them.
function options({ rgba = false, limit = 0, endCode = false, unknown = false, skip = false, consistency = false } = {}) {
  const o = new DecodeOptions();
  if (rgba) o.setColorOutput(ColorOutput.Rgba);
  if (limit) o.setMemoryLimit(limit);
  if (endCode) o.checkLzwEndCode(true);
  if (unknown) o.allowUnknownBlocks(true);
  if (skip) o.skipFrameDecoding(true);
  if (consistency) o.checkFrameConsistency(true);
  return o;
}

// What each call gives until the end: a picture, or the error thrown.
function outcomes(next, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    try {
      const f = next();
      out.push(f === null ? null : f);
    } catch (e) {
      out.push({ code: e.code, message: e.message });
    }
  }
  return out;
}

test('faults give the error Decoder with RGBA output gives, and later calls go on as Decoder\'s do', () => {
  const pal = table('abcd');
  const start = () => gif().header().screen({ width: 2, height: 1, colors: pal })
    .image({ width: 2, height: 1, indices: [0, 1] });
  // [name, bytes, options, the pictures of the frames that are read]
  const FAULTS = [
    ['truncated image data', start().gce({ disposal: 2 }).raw(0x2c, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 3, 0x04).build(), {}, ['ab']],
    // Clear, index 0, End-of-Information: one pixel of two.
    ['image data that ends early', start().image({ width: 2, height: 1, data: Buffer.from([0x44, 0x01]) })
      .image({ left: 1, width: 1, height: 1, indices: [2] }).trailer().build(), {}, ['ab', 'ac']],
    ['a bad LZW code', start().image({ width: 2, height: 1, data: Buffer.from([0xff, 0xff]) })
      .image({ left: 1, width: 1, height: 1, indices: [2] }).trailer().build(), {}, ['ab', 'ac']],
    ['no colour table at all', gif().header().screen({ width: 2, height: 1 })
      .image({ width: 2, height: 1, indices: [0, 1] })
      .image({ width: 1, height: 1, colors: table('ef'), indices: [1] }).trailer().build(), {}, ['f.']],
    ['a 0-pixel image', start().image({ width: 0, height: 1, indices: [] })
      .image({ width: 1, height: 1, indices: [2] }).trailer().build(), {}, ['ab', 'cb']],
    // 5 pixels as indices fit in 16 bytes, as RGBA they do not.
    ['an image over the memory limit as RGBA', start().image({ width: 5, height: 1, indices: [3, 3, 3, 3, 3] })
      .image({ width: 1, height: 1, indices: [2] }).trailer().build(), { limit: 16 }, ['ab', 'cb']],
    ['an image out of the screen under the consistency check', start()
      .image({ left: 1, width: 2, height: 1, indices: [3, 3] }).trailer().build(), { consistency: true }, ['ab']],
    // Clear, then index 3, and no End-of-Information code.
    ['no end code under the end-code check', start()
      .image({ width: 1, height: 1, data: Buffer.from([0x1c]) }).trailer().build(), { endCode: true }, ['ab', 'db']],
    ['an unknown block', start().raw(0x99).trailer().build(), {}, ['ab']],
    ['an unknown block, allowed', start().raw(0x99, 1, 7, 0).image({ width: 1, height: 1, indices: [3] }).trailer().build(),
      { unknown: true }, ['ab', 'db']],
  ];
  for (const [name, bytes, settings, frames] of FAULTS) {
    const decoder = new Decoder(bytes, options({ ...settings, rgba: true }));
    const animation = new Animation(bytes, options(settings));
    const expected = outcomes(() => decoder.readNextFrame(), 5).map((o) => (o instanceof Frame ? 'frame' : o));
    const got = outcomes(() => animation.readNextFrame(), 5);
    assert.deepEqual(got.map((o) => (o instanceof Frame ? 'frame' : o)), expected, name);
    // A frame that failed left the canvas as it was before it.
    assert.deepEqual(got.filter((o) => o instanceof Frame).map(picture), frames, name);
  }
});

test('a failing image leaves the pending disposal in place', () => {
  // The first image clears itself (disposal 2); the second fails; the third
  // draws on the cleared canvas, as if the second were not there.
  const bytes = gif().header().screen({ width: 2, height: 1, colors: table('abcd') })
    .gce({ disposal: 2 }).image({ width: 2, height: 1, indices: [0, 1] })
    .image({ width: 2, height: 1, data: Buffer.from([0xff, 0xff]) })
    .image({ left: 1, width: 1, height: 1, indices: [2] }).trailer().build();
  const animation = new Animation(bytes);
  assert.equal(picture(animation.readNextFrame()), 'ab');
  assert.throws(() => animation.readNextFrame(), { code: 'GenericFailure', message: 'Failed to get next frame info: invalid code in LZW stream' });
  assert.equal(picture(animation.readNextFrame()), '.c');
});

test('opening fails as Decoder does, and the memory limit counts the canvas twice first', () => {
  const OPENINGS = [
    [Buffer.from('GIF87')],
    [Buffer.from('NOTGIF1234567')],
    [gif().header().screen({ width: 4, height: 4, colors: table('abcd') }).build().subarray(0, 20)],
    [gif().header().screen({ width: 1, height: 1 }).comment(40).trailer().build(), { limit: 20 }],
    [new Uint8Array(0)],
  ];
  for (const [bytes, settings] of OPENINGS) {
    const expected = outcomes(() => new Decoder(bytes, settings && options(settings)), 1)[0];
    assert.ok(expected.message, 'Decoder refuses it');
    assert.deepEqual(outcomes(() => new Animation(bytes, settings && options(settings)), 1)[0], expected);
  }
  // 100 x 100: a canvas and a save area of 40000 bytes each.
  const bytes = gif().header().screen({ width: 100, height: 100, colors: table('ab') }).trailer().build();
  assert.equal(new Animation(bytes, options({ limit: 80000 })).width, 100);
  assert.throws(() => new Animation(bytes, options({ limit: 79999 })),
    { code: 'GenericFailure', message: 'Failed to create a GIF decoder: memory limit reached' });
  // A huge canvas from the first image is refused before anything is made.
  const huge = gif().header().screen({ width: 1, height: 1, colors: table('ab') })
    .image({ left: 60000, top: 60000, width: 5000, height: 5000, indices: [] }).build();
  assert.throws(() => new Animation(huge), { message: 'Failed to create a GIF decoder: memory limit reached' });
  // Wrong arguments are refused as Decoder refuses them.
  for (const args of [[], [null], ['GIF89a'], [bytes, {}], [bytes, 3]]) {
    assert.deepEqual(outcomes(() => new Animation(...args), 1), outcomes(() => new Decoder(...args), 1), String(args[0]));
  }
});

test('colour output and skipped decoding do not apply; the other options do', () => {
  const bytes = build({ width: 2, height: 1, images: [{ rows: ['01'] }, { left: 1, rows: ['2'] }] });
  for (const settings of [{}, { rgba: true }, { skip: true }, { endCode: true }, { consistency: true }]) {
    assert.deepEqual(pictures(bytes, options(settings)), ['ab', 'ac'], JSON.stringify(settings));
  }
});

test('an Animation iterates like any iterable, until readNextFrame() gives null', () => {
  const bytes = build({ width: 1, height: 1, images: [{ rows: ['0'] }, { rows: ['1'] }, { rows: ['2'] }] });
  const animation = new Animation(bytes);
  assert.equal(picture(animation.readNextFrame()), 'a');
  assert.deepEqual([...animation].map(picture), ['b', 'c']);
  assert.deepEqual([...animation], []);
  const iterator = new Animation(bytes)[Symbol.iterator]();
  assert.equal(picture(iterator.next().value), 'a');
  assert.equal(Object.keys(Animation.prototype).includes(Symbol.iterator), false);
  // Destructuring stops early; the rest is still there.
  const again = new Animation(bytes);
  const [one] = again;
  assert.equal(picture(one), 'a');
  assert.equal(picture(again.readNextFrame()), 'b');
});

test('dropped animations give their canvases back, also within a synchronous loop', () => {
  // A 1000 x 1000 canvas: 4 MB, the same again for the save area, and a
  // 4 MB frame per read. 300 animations put 3.6 GB through engine memory
  // without a turn of the event loop; then 100,000 small ones, with turns,
  // leave next to nothing behind.
  const { execFileSync } = require('node:child_process');
  const source = `
    const g = require(${JSON.stringify(require.resolve('..'))});
    const { gif } = require(${JSON.stringify(require.resolve('./helpers/gif'))});
    const big = gif().header().screen({ width: 1000, height: 1000, colors: [1, 2, 3, 4, 5, 6] })
      .gce({ disposal: 3 }).image({ width: 2, height: 2, indices: [1, 0, 1, 0] }).trailer().build();
    const small = gif().header().screen({ width: 8, height: 8, colors: [1, 2, 3, 4, 5, 6] })
      .image({ width: 8, height: 8, indices: new Array(64).fill(1) }).trailer().build();
    gc();
    const before = process.memoryUsage().rss;
    let peak = before;
    let through = 0;
    for (let i = 0; i < 300; i++) {
      const frame = new g.Animation(big).readNextFrame();
      through += 2 * 4e6 + frame.buffer.length;
      peak = Math.max(peak, process.memoryUsage().rss);
    }
    (async () => {
      const settle = async () => { for (let i = 0; i < 4; i++) { gc(); await new Promise((r) => setImmediate(r)); } };
      const run = async (count) => {
        for (let i = 0; i < count; i++) {
          const a = new g.Animation(small);
          a.readNextFrame();
          if (i % 1000 === 999) { gc(); await new Promise((r) => setImmediate(r)); }
        }
      };
      await run(5000);
      await settle();
      const baseline = process.memoryUsage();
      await run(100000);
      await settle();
      const after = process.memoryUsage();
      console.log(JSON.stringify({ grew: peak - before, through, rss: after.rss - baseline.rss, external: after.external - baseline.external }));
    })();
  `;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', source], { encoding: 'utf8', timeout: 120000 });
  const r = JSON.parse(out.trim().split('\n').at(-1));
  const MiB = 2 ** 20;
  assert.ok(r.through > 3000 * MiB);
  assert.ok(r.grew < 640 * MiB, `RSS grew by ${(r.grew / MiB).toFixed(0)} MiB in the synchronous loop`);
  assert.ok(r.rss < 64 * MiB, `RSS grew by ${(r.rss / MiB).toFixed(1)} MiB over 100,000 animations`);
  assert.ok(r.external < 8 * MiB, `external memory grew by ${(r.external / MiB).toFixed(1)} MiB`);
});
