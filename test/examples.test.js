'use strict';

// Runs every example as a user would, from an empty directory with the
// temporary directory pointed at a private one, and checks what it printed
// and wrote. The README shows each example verbatim.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ColorOutput, DecodeOptions, Decoder } = require('..');
const { gif: buildGif } = require('./helpers/gif');

const ROOT = path.join(__dirname, '..');
const EXAMPLES = path.join(ROOT, 'examples');
const NAMES = ['animated', 'read', 'transcode', 'palette', 'worker', 'composite', 'optimize'];

// A private temporary directory and an empty working directory per run;
// the working directory must stay empty.
function run(t, name, args = []) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `gifsmith-example-${name}-`));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const cwd = path.join(tmp, 'cwd');
  const tmpdir = path.join(tmp, 'tmp');
  fs.mkdirSync(cwd);
  fs.mkdirSync(tmpdir);
  const stdout = execFileSync(process.execPath, [path.join(EXAMPLES, `${name}.js`), ...args], {
    cwd, encoding: 'utf8', env: { ...process.env, TMPDIR: tmpdir },
  });
  assert.deepEqual(fs.readdirSync(cwd), [], `${name} wrote into the working directory`);
  return { lines: stdout.trimEnd().split('\n'), tmp, tmpdir };
}

function decodeRgba(gif) {
  const options = new DecodeOptions();
  options.setColorOutput(ColorOutput.Rgba);
  const decoder = options.readInfo(gif);
  const frames = [];
  for (let f = decoder.readNextFrame(); f !== null; f = decoder.readNextFrame()) frames.push(f);
  return { decoder, frames };
}

test('the README shows every example verbatim', () => {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  assert.ok(readme.includes('```sh\nnpm install\nnpm test\n```'), 'the two set-up commands');
  assert.match(readme, /^## Benchmarks$/m);
  for (const name of NAMES) {
    const source = fs.readFileSync(path.join(EXAMPLES, `${name}.js`), 'utf8');
    assert.ok(readme.includes('```js\n' + source.trimEnd() + '\n```'), `examples/${name}.js in README`);
  }
});

test('animated.js writes a looping animation with transparency into the temp dir', (t) => {
  const { lines, tmpdir } = run(t, 'animated');
  const [, out, size] = /^wrote (.+): (\d+) bytes, 4 frames of 32x8$/.exec(lines[0]) ?? [];
  assert.ok(out, lines[0]);
  assert.ok(path.resolve(out).startsWith(tmpdir + path.sep), `${out} is inside the temp dir`);
  const gif = fs.readFileSync(out);
  assert.equal(gif.length, Number(size));

  const { decoder, frames } = decodeRgba(gif);
  assert.deepEqual([decoder.width, decoder.height, decoder.loops], [32, 8, -1]);
  assert.equal(frames.length, 4);
  frames.forEach((frame, step) => {
    assert.deepEqual([frame.width, frame.height, frame.delay, frame.dispose], [32, 8, 20, 2]);
    assert.notEqual(frame.transparent, null);
    const px = frame.buffer;
    const at = (x, y) => [...px.subarray((y * 32 + x) * 4, (y * 32 + x) * 4 + 4)];
    assert.deepEqual(at(step * 8 + 3, 3), [255, 0, 0, 255], `dot of frame ${step}`);
    assert.equal(at(step * 8, 0)[3], 0, `background of frame ${step} is transparent`);
    assert.equal(at((step * 8 + 11) % 32, 3)[3], 0, `frame ${step} has one dot`);
  });
});

test('read.js describes its own sample and a given file', (t) => {
  assert.deepEqual(run(t, 'read').lines, [
    'screen 4x2, loops 3, global palette: 2 colours',
    'frame 0: 4x2 at (0,0), delay 1, dispose 1, transparent null, 32 bytes',
    'frame 1: 4x2 at (0,0), delay 1, dispose 1, transparent null, 32 bytes',
  ]);

  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-read-')), 'in.gif');
  t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
  fs.writeFileSync(file, buildGif().header().screen({ width: 3, height: 2 }).loop(0)
    .gce({ delay: 7, disposal: 3, transparent: 1 })
    .image({ left: 1, top: 1, width: 2, height: 1, colors: [0, 0, 0, 9, 9, 9], indices: [0, 1] })
    .trailer().build());
  assert.deepEqual(run(t, 'read', [file]).lines, [
    'screen 3x2, loops -1, global palette: none',
    'frame 0: 2x1 at (1,1), delay 7, dispose 3, transparent 1, 8 bytes',
  ]);
});

test('transcode.js draws partial frames onto the screen and doubles the delays', (t) => {
  const red = [255, 0, 0];
  const blue = [0, 0, 255];
  const white = [255, 255, 255];
  const input = buildGif().header()
    .screen({ width: 3, height: 2, colors: [...red, ...blue, ...white, 0, 0, 0] }).loop(2)
    .gce({ delay: 10, disposal: 1 }).image({ width: 3, height: 2, indices: [0, 0, 0, 0, 0, 0] })
    .gce({ delay: 5, disposal: 2, transparent: 3 })
    .image({ left: 1, top: 1, width: 2, height: 1, indices: [1, 3] })
    .gce({ delay: 20, disposal: 1 }).image({ left: 0, top: 0, width: 1, height: 1, indices: [2] })
    .trailer().build();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-transcode-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const inFile = path.join(dir, 'in.gif');
  const outFile = path.join(dir, 'out.gif');
  fs.writeFileSync(inFile, input);

  const { lines } = run(t, 'transcode', [inFile, outFile]);
  const output = fs.readFileSync(outFile);
  assert.equal(lines[0], `transcoded ${input.length} bytes into ${output.length} bytes: ${outFile}`);

  const { decoder, frames } = decodeRgba(output);
  assert.deepEqual([decoder.width, decoder.height, decoder.loops], [3, 2, 2]);
  const pixels = (...colours) => colours.flatMap((c) => [...c, 255]);
  assert.deepEqual(frames.map((f) => [f.width, f.height, f.delay]), [[3, 2, 20], [3, 2, 10], [3, 2, 40]]);
  assert.deepEqual([...frames[0].buffer], pixels(red, red, red, red, red, red));
  // The transparent pixel of the partial frame shows the frame below it.
  assert.deepEqual([...frames[1].buffer], pixels(red, red, red, red, blue, red));
  // Then the partial frame's area was cleared to transparent.
  assert.deepEqual([...frames[2].buffer], [...pixels(white, red, red, red), 0, 0, 0, 0, 0, 0, 0, 0]);

  // Without arguments it transcodes a sample into the temp dir.
  const sample = run(t, 'transcode');
  const [, written] = /: (.+)$/.exec(sample.lines[0]);
  assert.ok(written.startsWith(sample.tmpdir + path.sep));
  assert.equal(new Decoder(fs.readFileSync(written)).width, 2);
});

test('palette.js learns 16 colours and maps pixels onto them', (t) => {
  const { lines } = run(t, 'palette');
  assert.equal(lines.length, 3);
  const palette = lines[0].replace(/^palette: /, '').split(' ');
  assert.equal(palette.length, 16);
  for (const colour of palette) assert.match(colour, /^#[0-9A-F]{6}$/);
  const [, nearest, index] = /^nearest to #0AC828: (#[0-9A-F]{6}) \(index (\d+)\)$/.exec(lines[1]) ?? [];
  assert.equal(palette[Number(index)], nearest, lines[1]);
  assert.match(lines[2], /^16 colours, GIF of \d+ bytes$/);
});

test('worker.js encodes in worker threads and reads the results back', (t) => {
  const { lines } = run(t, 'worker');
  assert.equal(lines.length, 3);
  assert.match(lines[0], /^job 0: 128x128, 8 frames, \d+ bytes$/);
  assert.match(lines[1], /^job 1: 96x64, 12 frames, \d+ bytes$/);
  assert.match(lines[2], /^meanwhile the main thread's timer fired \d+ times$/);
});

test('composite.js shows the canvas after each image and the durations', (t) => {
  assert.deepEqual(run(t, 'composite').lines, [
    'canvas 8x2, loops 0',
    'frame 0: delay 20, 4 of 16 pixels opaque',
    'frame 1: delay 20, 8 of 16 pixels opaque',
    'frame 2: delay 20, 12 of 16 pixels opaque',
    'frame 3: delay 0, 4 of 16 pixels opaque',
    'duration: 600 ms as stored, 700 ms in a browser',
  ]);

  // A given file: the first image makes the canvas larger than the screen.
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-composite-')), 'in.gif');
  t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
  fs.writeFileSync(file, buildGif().header().screen({ width: 2, height: 1, colors: [9, 9, 9, 0, 0, 0] }).loop(0)
    .gce({ delay: 1, disposal: 2, transparent: 1 }).image({ left: 1, width: 2, height: 1, indices: [0, 1] })
    .gce({ delay: 30 }).image({ width: 1, height: 1, indices: [0] })
    .trailer().build());
  assert.deepEqual(run(t, 'composite', [file]).lines, [
    'canvas 3x1, loops -1',
    'frame 0: delay 1, 1 of 3 pixels opaque',
    'frame 1: delay 30, 1 of 3 pixels opaque',
    'duration: 310 ms as stored, 400 ms in a browser',
  ]);
});

test('optimize.js writes the optimised animation, smaller and showing the same', (t) => {
  const { lines, tmpdir } = run(t, 'optimize');
  const [, plain, optimised, shrunk] = /^plain (\d+) bytes, optimised (\d+) bytes, optimize\(\) (\d+) bytes$/.exec(lines[0]) ?? [];
  assert.ok(plain, lines[0]);
  assert.ok(Number(optimised) * 4 < Number(plain), lines[0]);
  assert.ok(Number(shrunk) * 4 < Number(plain), lines[0]);
  const [, out] = /^wrote (.+)$/.exec(lines[1]) ?? [];
  assert.ok(path.resolve(out).startsWith(tmpdir + path.sep), `${out} is inside the temp dir`);
  const { decoder, frames } = decodeRgba(fs.readFileSync(out));
  assert.deepEqual([decoder.width, decoder.height, decoder.loops], [160, 90, -1]);
  assert.equal(frames.length, 20);
  assert.deepEqual([frames[0].width, frames[0].height], [160, 90]);
  assert.ok(frames.slice(1).every((f) => f.width * f.height < 160 * 90 / 10), 'later frames hold only the change');
});
