'use strict';

// The gifsmith command, run as a child process the way a user runs it, on
// small GIFs written into a private directory: what it prints, what it
// writes, and its exit status (0 done, 1 a file it could not use, 2 usage).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const gifsmith = require('..');
const { gif: buildGif } = require('./helpers/gif');

const BIN = path.join(__dirname, '..', 'bin', 'gifsmith.js');
const { version } = require('../package.json');

function run(args, { cwd, input } = {}) {
  const result = spawnSync(process.execPath, [BIN, ...args], { cwd, input });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString('utf8'), text: result.stdout.toString('utf8') };
}

// Two frames written by our encoder: a global palette, a loop count of 3, a
// frame with its own palette, delays and disposals.
function encoded() {
  const encoder = new gifsmith.Encoder(4, 2, new Uint8Array([0, 0, 0, 255, 255, 255]));
  encoder.setRepeat(3);
  encoder.addFrame(gifsmith.Frame.fromIndexedPixels(4, 2, new Uint8Array([0, 1, 0, 1, 1, 0, 1, 0])));
  const frame = gifsmith.Frame.fromHex(4, 2, Array(8).fill('#3366ff'));
  frame.delay = 25;
  frame.dispose = gifsmith.DisposalMethod.Background;
  encoder.addFrame(frame);
  return encoder.getBuffer();
}

// What our encoder never writes: a frame smaller than the screen at an
// offset, interlaced, with a transparent index, waiting for user input;
// endless looping; no global palette.
function handMade() {
  return buildGif().header().screen({ width: 10, height: 9 }).loop(0)
    .gce({ delay: 150, disposal: 3, transparent: 2, userInput: true })
    .image({ left: 2, top: 1, width: 3, height: 8, interlaced: true,
      colors: [0, 0, 0, 9, 9, 9, 80, 80, 80], indices: new Array(24).fill(1) })
    .trailer().build();
}

function workspace(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const write = (name, bytes) => { fs.writeFileSync(path.join(dir, name), bytes); return name; };
  write('encoded.gif', encoded());
  write('hand.gif', handMade());
  const whole = encoded();
  write('truncated.gif', whole.subarray(0, whole.length - 5));
  return { dir, write };
}

test('info prints the screen and an aligned table of the frames', (t) => {
  const { dir } = workspace(t);
  const r = run(['info', 'encoded.gif', 'hand.gif'], { cwd: dir });
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
  assert.equal(r.text, [
    'encoded.gif',
    '  screen          4x2',
    '  loops           3',
    '  frames          2',
    '  duration        0.26 s',
    '  global palette  2 colours',
    '  background      0',
    `  size            ${encoded().length} bytes`,
    '  frame  rectangle  delay   disposal    transparent  palette   interlaced',
    '  0      4x2+0+0    0.01 s  keep        none         global 2  no',
    '  1      4x2+0+0    0.25 s  background  none         local 2   no',
    '',
    'hand.gif',
    '  screen          10x9',
    '  loops           forever',
    '  frames          1',
    '  duration        1.50 s',
    '  global palette  none',
    '  background      none',
    `  size            ${handMade().length} bytes`,
    '  frame  rectangle  delay          disposal  transparent  palette  interlaced',
    '  0      3x8+2+1    1.50 s +input  previous  2            local 4  yes',
    '',
  ].join('\n'));
});

test('info --json gives the same facts as numbers, one entry per file', (t) => {
  const { dir } = workspace(t);
  const r = run(['info', '--json', 'hand.gif', 'encoded.gif'], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  const [hand, enc] = JSON.parse(r.text);
  assert.deepEqual(hand, {
    file: 'hand.gif', size: handMade().length, width: 10, height: 9, loops: -1,
    globalPalette: null, background: null, frameCount: 1, duration: 150,
    frames: [{ left: 2, top: 1, width: 3, height: 8, delay: 150, disposal: 'previous', transparent: 2,
      palette: { table: 'local', colors: 4 }, interlaced: true, userInput: true }],
  });
  assert.equal(enc.loops, 3);
  assert.equal(enc.globalPalette, 2);
  assert.deepEqual(enc.frames.map((f) => [f.delay, f.disposal, f.palette]), [
    [1, 'keep', { table: 'global', colors: 2 }],
    [25, 'background', { table: 'local', colors: 2 }],
  ]);
});

test('info reads standard input for -', (t) => {
  const { dir } = workspace(t);
  const r = run(['info', '--json', '-'], { cwd: dir, input: encoded() });
  assert.equal(r.status, 0, r.stderr);
  const [entry] = JSON.parse(r.text);
  assert.equal(entry.file, '<stdin>');
  assert.equal(entry.frameCount, 2);
});

test('a file that cannot be used is reported by name and does not stop the others', async (t) => {
  const { dir, write } = workspace(t);
  write('empty.gif', Buffer.alloc(0));
  write('not-a-gif.gif', Buffer.from('PNG or so'));
  // Whole blocks, but the image data ends before the pixels do: only
  // decoding the frame finds it.
  write('damaged.gif', buildGif().header().screen({ width: 4, height: 4, colors: [0, 0, 0, 9, 9, 9] })
    .image({ width: 4, height: 4, data: Buffer.from([0x04]) }).trailer().build());
  fs.mkdirSync(path.join(dir, 'folder.gif'));
  // Each bad file, then a good one after it.
  const cases = [
    ['truncated.gif', /^truncated\.gif: Failed to get next frame info: unexpected end of file$/],
    ['damaged.gif', /^damaged\.gif: Failed to get next frame info: image truncated$/],
    ['missing.gif', /^missing\.gif: no such file or directory$/],
    ['empty.gif', /^empty\.gif: Failed to create a GIF decoder: /],
    ['not-a-gif.gif', /^not-a-gif\.gif: Failed to create a GIF decoder: /],
    ['folder.gif', /^folder\.gif: is a directory$/],
  ];
  for (const [bad, message] of cases) {
    await t.test(bad, () => {
      const r = run(['info', bad, 'encoded.gif'], { cwd: dir });
      assert.equal(r.status, 1);
      assert.match(r.stderr.trimEnd(), message);
      assert.equal(r.stderr.trimEnd().split('\n').length, 1);
      assert.match(r.text, /^encoded\.gif\n {2}screen {10}4x2\n/);
      assert.doesNotMatch(r.text, new RegExp(bad.replace('.', '\\.')));

      const json = run(['info', '--json', bad, 'encoded.gif'], { cwd: dir });
      assert.equal(json.status, 1);
      const [failed, good] = JSON.parse(json.text);
      assert.equal(failed.file, bad);
      assert.equal(typeof failed.error, 'string');
      assert.equal(good.frameCount, 2);
    });
  }
});

test('usage errors exit with 2 and point to --help', async (t) => {
  const { dir } = workspace(t);
  const cases = [
    [[], /no command given/],
    [['frobnicate'], /unknown command 'frobnicate'/],
    [['info'], /info needs at least one FILE/],
    [['info', '--bogus', 'encoded.gif'], /Unknown option '--bogus'/],
    [['info', '-o', 'x.gif', 'encoded.gif'], /info takes no --output/],
    [['info', '-', '-'], /standard input can be read only once/],
    [['optimize'], /optimize needs an input file/],
    [['optimize', '--json', 'encoded.gif'], /optimize takes no --json/],
    [['optimize', 'encoded.gif', 'hand.gif', '-o', 'out.gif'], /one input/],
    [['optimize', 'encoded.gif', '-o'], /argument missing/],
  ];
  for (const [args, message] of cases) {
    await t.test(args.join(' ') || '(nothing)', () => {
      const r = run(args, { cwd: dir });
      assert.equal(r.status, 2);
      assert.equal(r.text, '');
      assert.match(r.stderr, message);
      assert.match(r.stderr, /Try 'gifsmith --help'/);
    });
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['encoded.gif', 'hand.gif', 'truncated.gif']);
});

test('--help and --version', () => {
  for (const flag of ['--help', '-h']) {
    const r = run([flag]);
    assert.equal(r.status, 0);
    assert.match(r.text, /^Usage: gifsmith <command>/);
    assert.match(r.text, /info FILE\.\.\./);
    assert.match(r.text, /optimize IN\.\.\. \[-o OUT\]/);
  }
  for (const flag of ['--version', '-v']) {
    assert.deepEqual(run([flag]).text, `${version}\n`);
  }
});

test('the package makes the command available as gifsmith', () => {
  const pkg = require('../package.json');
  assert.deepEqual(pkg.bin, { gifsmith: 'bin/gifsmith.js' });
  assert.match(fs.readFileSync(BIN, 'utf8'), /^#!\/usr\/bin\/env node\n/);
  assert.ok(fs.statSync(BIN).mode & 0o111, 'bin/gifsmith.js is executable');
});

test('optimize without the library function says so and writes nothing', { skip: typeof gifsmith.optimize === 'function' }, (t) => {
  const { dir } = workspace(t);
  const r = run(['optimize', 'encoded.gif'], { cwd: dir });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /optimize is not available/);
  assert.equal(fs.existsSync(path.join(dir, 'encoded.min.gif')), false);
});

test('optimize writes what optimize() returns', { skip: typeof gifsmith.optimize !== 'function' }, async (t) => {
  const { dir, write } = workspace(t);
  const input = fs.readFileSync(path.join(dir, 'encoded.gif'));
  const expected = gifsmith.optimize(input);
  const read = (name) => fs.readFileSync(path.join(dir, name));

  await t.test('IN.gif goes to IN.min.gif, and the sizes are printed', () => {
    const r = run(['optimize', 'encoded.gif'], { cwd: dir });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(read('encoded.min.gif'), expected);
    assert.deepEqual(read('encoded.gif'), input);
    assert.match(r.text, new RegExp(`^encoded\\.gif: ${input.length} bytes -> encoded\\.min\\.gif: ${expected.length} bytes`));
    assert.equal(r.stderr, '');
  });

  await t.test('a name without .gif gets .min.gif added; several inputs each get their own', () => {
    write('plain', input);
    const r = run(['optimize', '--quiet', 'plain', 'hand.gif'], { cwd: dir });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.text, '');
    assert.deepEqual(read('plain.min.gif'), expected);
    assert.deepEqual(read('hand.min.gif'), gifsmith.optimize(handMade()));
  });

  await t.test('-o names the output, and may name the input', () => {
    assert.equal(run(['optimize', 'encoded.gif', '-o', 'other.gif'], { cwd: dir }).status, 0);
    assert.deepEqual(read('other.gif'), expected);
    write('replace.gif', input);
    assert.equal(run(['optimize', '-q', '-o', 'replace.gif', 'replace.gif'], { cwd: dir }).status, 0);
    assert.deepEqual(read('replace.gif'), expected);
  });

  await t.test('standard input to standard output, the sizes on stderr', () => {
    const r = run(['optimize', '-'], { cwd: dir, input });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.stdout, expected);
    assert.match(r.stderr, /^<stdin>: .* -> <stdout>: /);
    const quiet = run(['optimize', '-q', '-o', '-', 'encoded.gif'], { cwd: dir });
    assert.deepEqual(quiet.stdout, expected);
    assert.equal(quiet.stderr, '');
  });

  await t.test('a link named like the output is not written through to the input', () => {
    write('linked.gif', input);
    fs.symlinkSync('linked.gif', path.join(dir, 'linked.min.gif'));
    const r = run(['optimize', 'linked.gif'], { cwd: dir });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^linked\.gif: linked\.min\.gif is the input itself/);
    assert.deepEqual(read('linked.gif'), input);
  });

  // On a terminal the work runs in a worker thread while the main thread
  // keeps a progress line up to date; `script` gives the command one.
  const hasScript = spawnSync('script', ['--version']).status === 0;
  await t.test('on a terminal, through the progress path', { skip: !hasScript && 'no script(1)' }, () => {
    const onTerminal = (args) => {
      // A preloaded library (the sanitizer runtimes of test:asan) is for
      // the command, not for script(1) itself.
      const { LD_PRELOAD: preload, ...env } = process.env;
      const words = [...(preload ? ['env', `LD_PRELOAD=${preload}`] : []), process.execPath, BIN, ...args];
      const command = words.map((a) => `'${a}'`).join(' ');
      const r = spawnSync('script', ['-qec', command, '/dev/null'], { cwd: dir, env });
      return { status: r.status, output: r.stdout.toString() };
    };
    const r = onTerminal(['optimize', 'encoded.gif', '-o', 'terminal.gif']);
    assert.equal(r.status, 0, r.output);
    assert.deepEqual(read('terminal.gif'), expected);
    assert.match(r.output, /encoded\.gif: .* -> terminal\.gif: /);
    const failing = onTerminal(['optimize', 'truncated.gif', 'hand.gif']);
    assert.equal(failing.status, 1);
    assert.match(failing.output, /^truncated\.gif: Failed to get next frame info: unexpected end of file\r?$/m);
    assert.match(failing.output, /hand\.gif: .* -> hand\.min\.gif: /);
    assert.deepEqual(read('hand.min.gif'), gifsmith.optimize(handMade()));
  });

  await t.test('an output that cannot be written is named', () => {
    const r = run(['optimize', 'encoded.gif', '-o', 'no-such-dir/out.gif'], { cwd: dir });
    assert.equal(r.status, 1);
    assert.equal(r.stderr, 'no-such-dir/out.gif: no such file or directory\n');
  });

  await t.test('bad inputs fail by name, the good ones are still written', () => {
    const r = run(['optimize', 'truncated.gif', 'missing.gif', 'hand.gif'], { cwd: dir });
    assert.equal(r.status, 1);
    const lines = r.stderr.trimEnd().split('\n');
    assert.match(lines[0], /^truncated\.gif: /);
    assert.match(lines[1], /^missing\.gif: no such file or directory$/);
    assert.equal(fs.existsSync(path.join(dir, 'truncated.min.gif')), false);
    assert.equal(fs.existsSync(path.join(dir, 'missing.min.gif')), false);
    assert.match(r.text, /^hand\.gif: /);
  });
});

// The session shown in README's "Command line" section, run line by line:
// each `$ ` line is a command, the lines up to the next one its output
// (standard output and error together).
test('the README session prints what it shows', (t) => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('\n## Command line\n'));
  const block = section.match(/```console\n([\s\S]*?)```/)[1];
  const steps = [];
  for (const line of block.trimEnd().split('\n')) {
    if (line.startsWith('$ ')) steps.push({ command: line.slice(2), output: [] });
    else steps.at(-1).output.push(line);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-cli-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  let last = null;
  for (const { command, output } of steps) {
    let m;
    let r;
    if (command === 'echo $?') {
      r = { status: 0, stdout: Buffer.alloc(0), stderr: `${last}\n` };
    } else if ((m = command.match(/^node examples\/(\w+\.js) (.*)$/))) {
      const child = spawnSync(process.execPath, [path.join(__dirname, '..', 'examples', m[1]), ...m[2].split(' ')], { cwd: dir });
      r = { status: child.status, stdout: child.stdout, stderr: child.stderr.toString() };
    } else if ((m = command.match(/^head -c (\d+) (\S+) \| gifsmith (.*)$/))) {
      r = run(m[3].split(' '), { cwd: dir, input: fs.readFileSync(path.join(dir, m[2])).subarray(0, Number(m[1])) });
    } else if ((m = command.match(/^gifsmith (.*)$/))) {
      if (m[1].startsWith('optimize') && typeof gifsmith.optimize !== 'function') continue;
      r = run(m[1].split(' '), { cwd: dir });
    } else {
      assert.fail(`the test does not know how to run \`${command}\``);
    }
    last = r.status;
    // What optimize achieves changes as the optimiser improves: the size it
    // reaches is not held to the README's figure.
    const reached = (text) => text.replace(/(-> \S+: )[\d,]+ bytes \([\d.]+% smaller\)/g, '$1N bytes (P% smaller)');
    assert.equal(reached(r.stdout.toString() + r.stderr), reached(output.map((line) => line + '\n').join('')), command);
  }
});
