#!/usr/bin/env node
'use strict';
// The gifsmith command: `gifsmith info FILE...` describes GIFs,
// `gifsmith optimize IN [-o OUT]` writes a smaller GIF that shows the same.
// Exit status: 0 success, 1 a file that cannot be read or that the decoder
// refuses (the others are still done), 2 a usage error.

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { isMainThread, parentPort, workerData, Worker } = require('node:worker_threads');

const gifsmith = require('..');

const USAGE = `Usage: gifsmith <command> [options]

Commands:
  info FILE...             describe GIF files: screen, loop count, frames, timing,
                           and each frame's rectangle, delay, disposal,
                           transparency, palette and interlacing
  optimize IN... [-o OUT]  write a smaller GIF that shows the same animation;
                           without -o, IN.gif goes to IN.min.gif

  A FILE, IN or OUT of - is standard input or output.

Options:
  --json                   info: print JSON instead of text
  -o, --output FILE        optimize: where to write (one IN only)
  -q, --quiet              optimize: print nothing but errors
  -h, --help               print this help
  -v, --version            print the version
`;

const OPTIONS = {
  json: { type: 'boolean' },
  output: { type: 'string', short: 'o' },
  quiet: { type: 'boolean', short: 'q' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'v' },
};

const EXIT_OK = 0;
const EXIT_FILE = 1;
const EXIT_USAGE = 2;

class UsageError extends Error {}

// A file the command could not use: its message goes to stderr behind the
// file's name, so that one line says which file and what is wrong.
function reportFile(name, error) {
  const message = error.code === 'ENOENT' ? 'no such file or directory'
    : error.code === 'EISDIR' ? 'is a directory'
      : error.code === 'EACCES' ? 'permission denied'
        : error.message;
  process.stderr.write(`${name}: ${message}\n`);
}

const displayName = (file) => (file === '-' ? '<stdin>' : file);

async function readInput(file) {
  if (file !== '-') return fs.promises.readFile(file);
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// Writes to standard output and waits until the bytes are handed over.
function writeStdout(data) {
  return new Promise((resolve, reject) => {
    process.stdout.write(data, (error) => (error ? reject(error) : resolve()));
  });
}

// ---------------------------------------------------------------------------
// info

const DISPOSAL = ['none', 'keep', 'background', 'previous'];

// Everything `info` reports about one GIF. The frames' metadata comes from
// a first pass that skips their pixels (it alone keeps the interlace flag);
// a second pass decodes every frame, as palette indices, so that damaged
// image data is found too.
function describe(gif) {
  const decoder = new gifsmith.Decoder(gif);
  const global = decoder.globalPalette;
  const frames = [];
  for (let frame = decoder.nextFrameInfo(); frame !== null; frame = decoder.nextFrameInfo()) {
    const local = frame.palette;
    frames.push({
      left: frame.left,
      top: frame.top,
      width: frame.width,
      height: frame.height,
      delay: frame.delay,
      disposal: DISPOSAL[frame.dispose] ?? String(frame.dispose),
      transparent: frame.transparent,
      palette: local ? { table: 'local', colors: local.length / 3 }
        : global ? { table: 'global', colors: global.length / 3 } : null,
      interlaced: frame.interlaced,
      userInput: frame.needsUserInput,
    });
  }
  const pixels = new gifsmith.Decoder(gif);
  while (pixels.readNextFrame() !== null);
  return {
    size: gif.length,
    width: decoder.width,
    height: decoder.height,
    loops: decoder.loops,
    globalPalette: global ? global.length / 3 : null,
    // The background colour is an index into the global palette.
    background: global ? decoder.bgColor : null,
    frameCount: frames.length,
    duration: frames.reduce((sum, frame) => sum + frame.delay, 0),
    frames,
  };
}

const seconds = (centiseconds) => `${(centiseconds / 100).toFixed(2)} s`;
const loopText = (loops) => (loops < 0 ? 'forever' : loops === 0 ? 'none' : String(loops));
const paletteText = (palette) => (palette ? `${palette.table} ${palette.colors}` : 'none');

// Columns padded to their widest cell; the last one is not padded.
function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  return rows.map((row) => row.map((cell, i) => (i === row.length - 1 ? cell : cell.padEnd(widths[i])))
    .join('  ').trimEnd());
}

function infoText(name, info) {
  const lines = [
    `${name}`,
    ...table([
      ['  screen', `${info.width}x${info.height}`],
      ['  loops', loopText(info.loops)],
      ['  frames', String(info.frameCount)],
      ['  duration', seconds(info.duration)],
      ['  global palette', info.globalPalette === null ? 'none' : `${info.globalPalette} colours`],
      ['  background', info.background === null ? 'none' : String(info.background)],
      ['  size', `${info.size} bytes`],
    ]),
  ];
  if (info.frames.length > 0) {
    const rows = [['  frame', 'rectangle', 'delay', 'disposal', 'transparent', 'palette', 'interlaced']];
    info.frames.forEach((frame, i) => {
      rows.push([
        `  ${i}`,
        `${frame.width}x${frame.height}+${frame.left}+${frame.top}`,
        seconds(frame.delay) + (frame.userInput ? ' +input' : ''),
        frame.disposal,
        frame.transparent === null ? 'none' : String(frame.transparent),
        paletteText(frame.palette),
        frame.interlaced ? 'yes' : 'no',
      ]);
    });
    lines.push(...table(rows));
  }
  return lines.join('\n') + '\n';
}

async function info(files, values) {
  if (values.output !== undefined) throw new UsageError('info takes no --output');
  if (values.quiet) throw new UsageError('info takes no --quiet');
  if (files.length === 0) throw new UsageError('info needs at least one FILE');
  if (files.filter((f) => f === '-').length > 1) throw new UsageError('standard input can be read only once');
  let status = EXIT_OK;
  const results = [];
  for (const file of files) {
    const name = displayName(file);
    let result;
    try {
      result = { file: name, ...describe(await readInput(file)) };
    } catch (error) {
      reportFile(name, error);
      status = EXIT_FILE;
      result = { file: name, error: error.message };
    }
    if (values.json) {
      results.push(result);
    } else if (!result.error) {
      await writeStdout((results.length > 0 ? '\n' : '') + infoText(name, result));
      results.push(result);
    }
  }
  if (values.json) await writeStdout(JSON.stringify(results, null, 2) + '\n');
  return status;
}

// ---------------------------------------------------------------------------
// optimize

// IN.gif goes to IN.min.gif; a name without .gif gets .min.gif added.
function defaultOutput(file) {
  return /\.gif$/i.test(file) ? file.replace(/\.gif$/i, '.min.gif') : `${file}.min.gif`;
}

// Whether writing to `output` would replace the file `input` (the same
// path, or a link to it).
function sameFile(input, output) {
  if (path.resolve(input) === path.resolve(output)) return true;
  try {
    const [a, b] = [fs.statSync(input), fs.statSync(output)];
    return a.dev === b.dev && a.ino === b.ino;
  } catch {
    return false;
  }
}

function countFrames(gif) {
  try {
    const decoder = new gifsmith.Decoder(gif);
    let count = 0;
    while (decoder.nextFrameInfo() !== null) count++;
    return count;
  } catch {
    return null;
  }
}

// Runs optimize() in a worker thread, so that the main thread can show a
// progress line on the terminal while it works. The line appears only
// for work that takes more than about half a second.
function optimizeWithProgress(gif, name) {
  const frames = countFrames(gif);
  const started = Date.now();
  let shown = false;
  const show = () => {
    shown = true;
    const elapsed = ((Date.now() - started) / 1000).toFixed(1);
    const of = frames === null ? '' : `${frames} frames, `;
    process.stderr.write(`\r\x1b[Kgifsmith: optimizing ${name}: ${of}${elapsed} s`);
  };
  let timer = null;
  const first = setTimeout(() => {
    show();
    timer = setInterval(show, 200);
  }, 500);
  const clear = () => {
    clearTimeout(first);
    clearInterval(timer);
    if (shown) process.stderr.write('\r\x1b[K');
  };
  return new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: { gif } });
    worker.once('message', (message) => {
      clear();
      if (message.error) {
        const error = new Error(message.error.message);
        error.code = message.error.code;
        reject(error);
      } else {
        resolve(Buffer.from(message.result.buffer, message.result.byteOffset, message.result.length));
      }
    });
    worker.once('error', (error) => { clear(); reject(error); });
  });
}

function optimizeInWorker() {
  try {
    const result = gifsmith.optimize(workerData.gif);
    parentPort.postMessage({ result });
  } catch (error) {
    parentPort.postMessage({ error: { message: error.message, code: error.code } });
  }
}

const bytes = (n) => `${n.toLocaleString('en-US')} bytes`;

async function optimize(files, values) {
  if (values.json) throw new UsageError('optimize takes no --json');
  if (files.length === 0) throw new UsageError('optimize needs an input file');
  if (values.output !== undefined && files.length > 1) {
    throw new UsageError('--output names one output: give one input with it');
  }
  if (files.filter((f) => f === '-').length > 1) throw new UsageError('standard input can be read only once');
  if (typeof gifsmith.optimize !== 'function') {
    process.stderr.write('gifsmith: optimize is not available in this version of the library\n');
    return EXIT_USAGE;
  }
  let status = EXIT_OK;
  for (const file of files) {
    const name = displayName(file);
    const output = values.output ?? (file === '-' ? '-' : defaultOutput(file));
    // Sizes go to standard error when standard output carries the GIF.
    const say = (text) => {
      if (!values.quiet) (output === '-' ? process.stderr : process.stdout).write(text + '\n');
    };
    try {
      if (values.output === undefined && file !== '-' && sameFile(file, output)) {
        throw new Error(`${output} is the input itself; name it with -o to write over it`);
      }
      const gif = await readInput(file);
      const progress = !values.quiet && process.stderr.isTTY;
      const result = progress ? await optimizeWithProgress(gif, name) : gifsmith.optimize(gif);
      try {
        if (output === '-') await writeStdout(result);
        else await fs.promises.writeFile(output, result);
      } catch (error) {
        // Reported under the name of the file that could not be written.
        reportFile(output === '-' ? '<stdout>' : output, error);
        status = EXIT_FILE;
        continue;
      }
      const change = gif.length === 0 ? '' : ` (${(100 * (1 - result.length / gif.length)).toFixed(1)}% smaller)`;
      say(`${name}: ${bytes(gif.length)} -> ${output === '-' ? '<stdout>' : output}: ${bytes(result.length)}${change}`);
    } catch (error) {
      reportFile(name, error);
      status = EXIT_FILE;
    }
  }
  return status;
}

// ---------------------------------------------------------------------------

const COMMANDS = { info, optimize };

async function main(argv) {
  if (typeof parseArgs !== 'function') {
    process.stderr.write('gifsmith: the command needs Node.js 16.17 or later\n');
    return EXIT_USAGE;
  }
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(error.message.split('\n')[0]);
  }
  const { values, positionals } = parsed;
  if (values.help) {
    await writeStdout(USAGE);
    return EXIT_OK;
  }
  if (values.version) {
    await writeStdout(`${require('../package.json').version}\n`);
    return EXIT_OK;
  }
  const [command, ...files] = positionals;
  if (command === undefined) throw new UsageError('no command given');
  if (!Object.hasOwn(COMMANDS, command)) throw new UsageError(`unknown command '${command}'`);
  return COMMANDS[command](files, values);
}

if (!isMainThread) {
  optimizeInWorker();
} else {
  // A reader that stops early (`gifsmith info *.gif | head`) is no error.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(process.exitCode ?? EXIT_OK);
    throw error;
  });
  main(process.argv.slice(2)).then(
    (status) => { process.exitCode = status; },
    (error) => {
      if (!(error instanceof UsageError)) throw error;
      process.stderr.write(`gifsmith: ${error.message}\nTry 'gifsmith --help'.\n`);
      process.exitCode = EXIT_USAGE;
    },
  );
}
