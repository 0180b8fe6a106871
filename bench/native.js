'use strict';

// The native anchor: bench/native/bench.cpp, built against giflib (CMake
// option GIFSMITH_BENCH, build folder build-bench/), times the C++ core and
// giflib on the inputs of the decode and indexed-encode workloads. The
// benchmark runs it for each of those workloads right after the JavaScript
// implementations, so both are measured in the same minute.
//   npm run bench:native [-- --quick] [filter]

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { SIZES, defineWorkloads } = require('./workloads');
const { fmtMs, fmtBytes, fmtRatio, table } = require('./format');

const ROOT = path.join(__dirname, '..');
const BUILD = path.join(ROOT, 'build-bench');
const BINARY = path.join(BUILD, 'gifsmith_native_bench');
const KINDS = ['decode-indices', 'decode-rgba', 'encode-indexed'];

// Colour tables for giflib hold a power of two of colours.
function padPalette(palette) {
  let n = 2;
  while (n < palette.length / 3) n *= 2;
  const out = new Uint8Array(n * 3);
  out.set(palette);
  return out;
}

// Builds the anchor; the reason when it cannot be had.
function build() {
  try {
    execFileSync('cmake', ['--version'], { stdio: 'ignore' });
  } catch {
    return 'cmake is not installed';
  }
  const quiet = { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] };
  execFileSync('cmake', ['-S', '.', '-B', BUILD, '-DGIFSMITH_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release'], quiet);
  execFileSync('cmake', ['--build', BUILD, '--target', 'gifsmith_native_bench', '-j', String(os.availableParallelism())], quiet);
  return fs.existsSync(BINARY) ? null : 'giflib (libgif-dev) is not installed';
}

class NativeAnchor {
  constructor(quick) {
    this.quick = quick;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-native-'));
  }

  covers(workload) {
    return KINDS.includes(workload.id.split('/')[0]);
  }

  manifestLine(workload) {
    const [kind, id] = workload.id.split('/');
    const input = workload.input();
    if (kind === 'encode-indexed') {
      const { width, height, frames, palette, locals } = input;
      const indices = path.join(this.dir, `${id}.indices`);
      const colours = path.join(this.dir, `${id}.palette`);
      fs.writeFileSync(indices, Buffer.concat(frames));
      const padded = padPalette(palette);
      fs.writeFileSync(colours, padded);
      const line = `${kind} ${id} ${width} ${height} ${frames.length} ${padded.length / 3} ${indices} ${colours}`;
      if (!locals) return line;
      // One local palette per frame, all of the global palette's size.
      const tables = path.join(this.dir, `${id}.locals`);
      fs.writeFileSync(tables, Buffer.concat(locals.palettes.map((p) => {
        const table = padPalette(p);
        if (table.length !== padded.length) throw new Error(`${id}: local palettes of different sizes`);
        return table;
      })));
      return `${line} ${tables} ${locals.transparent}`;
    }
    const file = path.join(this.dir, `${kind}-${id}.gif`);
    fs.writeFileSync(file, input.gif);
    return `${kind} ${id} ${file}`;
  }

  // Runs the anchor on one workload: its report lines and its numbers.
  run(workload) {
    const manifest = path.join(this.dir, 'manifest.txt');
    fs.writeFileSync(manifest, this.manifestLine(workload) + '\n');
    const output = execFileSync(BINARY, [manifest, ...(this.quick ? ['--quick'] : [])], { encoding: 'utf8', maxBuffer: 1 << 24 });
    return report(output, workload);
  }

  close() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function report(output, workload) {
  const times = [];
  const sizes = [];
  for (const line of output.split('\n')) {
    const [kind, , impl, a, b] = line.split('\t');
    if (kind === 'time') times.push({ impl, median: Number(a), runs: Number(b) });
    if (kind === 'size') sizes.push({ impl, file: Number(a), data: Number(b) });
  }
  const ours = times.find((r) => r.impl === 'gifsmith core');
  const giflib = times.find((r) => r.impl === 'giflib');
  const result = { ours: ours.median, giflib: giflib.median };
  const body = times.map((r) => [r.impl, fmtMs(r.median), (workload.megapixels / (r.median / 1000)).toFixed(1),
    r.impl === 'giflib' ? '1' : fmtRatio(giflib.median / r.median), String(r.runs)]);
  const lines = table(['C++, one process', 'median', 'MP/s', 'giflib time / this', 'runs'], body);
  if (sizes.length === 2) {
    const [a, b] = [sizes.find((r) => r.impl === 'gifsmith core'), sizes.find((r) => r.impl === 'giflib')];
    result.sameSize = a.data === b.data;
    result.sizeDifference = a.data / b.data - 1;
    lines.push('', `LZW data for the same indices: gifsmith ${fmtBytes(a.data)} bytes, giflib ${fmtBytes(b.data)} bytes ` +
      `(${result.sameSize ? 'the same size' : `${((a.data / b.data - 1) * 100).toFixed(3)}%`}); whole files ` +
      `${fmtBytes(a.file)} and ${fmtBytes(b.file)} bytes.`);
  }
  return { lines, result };
}

// The anchor, or the reason it is skipped.
function open({ quick = false } = {}) {
  const reason = build();
  return reason ? { skipped: reason } : { anchor: new NativeAnchor(quick) };
}

module.exports = { open };

if (require.main === module) {
  const args = process.argv.slice(2);
  const quick = args.includes('--quick');
  const pattern = args.find((a) => !a.startsWith('-'));
  const { anchor, skipped } = open({ quick });
  if (skipped) {
    console.log(`${skipped}: the native anchor is skipped.`);
  } else {
    try {
      for (const w of defineWorkloads(SIZES[quick ? 'quick' : 'full'])) {
        if (!anchor.covers(w) || (pattern && !new RegExp(pattern).test(w.id))) continue;
        console.log(`\n**${w.label}** (\`${w.id}\`, ${w.megapixels.toFixed(2)} MP)\n`);
        console.log(anchor.run(w).lines.join('\n'));
      }
    } finally {
      anchor.close();
    }
  }
}
