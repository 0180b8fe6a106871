'use strict';

// The native anchor: builds bench/native/bench.cpp against giflib (CMake
// option GIFSMITH_BENCH, build folder build-bench/), writes the inputs of the
// decode and indexed-encode workloads to files and runs it on them.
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

function build() {
  const quiet = { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] };
  execFileSync('cmake', ['-S', '.', '-B', BUILD, '-DGIFSMITH_BENCH=ON', '-DCMAKE_BUILD_TYPE=Release'], quiet);
  execFileSync('cmake', ['--build', BUILD, '--target', 'gifsmith_native_bench', '-j', String(os.availableParallelism())], quiet);
  return fs.existsSync(BINARY);
}

// Colour tables for giflib hold a power of two of colours.
function padPalette(palette) {
  let n = 2;
  while (n < palette.length / 3) n *= 2;
  const out = new Uint8Array(n * 3);
  out.set(palette);
  return out;
}

function writeManifest(dir, workloads) {
  const lines = [];
  for (const w of workloads) {
    const [group, id] = w.id.split('/');
    if (group === 'decode-indices') {
      const file = path.join(dir, `${id}.gif`);
      fs.writeFileSync(file, w.input().gif);
      lines.push(`decode ${id} ${file}`);
    } else if (group === 'encode-indexed') {
      const { width, height, frames, palette } = w.input();
      const indices = path.join(dir, `${id}.indices`);
      const colours = path.join(dir, `${id}.palette`);
      fs.writeFileSync(indices, Buffer.concat(frames));
      const table = padPalette(palette);
      fs.writeFileSync(colours, table);
      lines.push(`encode ${id} ${width} ${height} ${frames.length} ${table.length / 3} ${indices} ${colours}`);
    }
  }
  const file = path.join(dir, 'manifest.txt');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

function report(output, workloads) {
  const times = new Map();
  const sizes = new Map();
  for (const line of output.split('\n')) {
    const [kind, workload, impl, a, b] = line.split('\t');
    const map = kind === 'time' ? times : kind === 'size' ? sizes : null;
    if (!map) continue;
    if (!map.has(workload)) map.set(workload, []);
    map.get(workload).push(kind === 'time' ? { impl, median: Number(a), runs: Number(b) } : { impl, file: Number(a), data: Number(b) });
  }
  const lines = [];
  const results = {};
  for (const [workload, rows] of times) {
    const w = workloads.find((x) => x.id === workload);
    const ours = rows.find((r) => r.impl === 'gifsmith core');
    const giflib = rows.find((r) => r.impl === 'giflib');
    results[workload] = { ours: ours.median, giflib: giflib.median, megapixels: w.megapixels };
    lines.push(`**${w.label}** (\`${workload}\`)`, '');
    const body = rows.map((r) => [r.impl, fmtMs(r.median), (w.megapixels / (r.median / 1000)).toFixed(1),
      r.impl === 'giflib' ? '1' : fmtRatio(giflib.median / r.median), String(r.runs)]);
    lines.push(...table(['implementation', 'median', 'MP/s', 'giflib time / this', 'runs'], body), '');
    const s = sizes.get(workload);
    if (s) {
      const [a, b] = [s.find((r) => r.impl === 'gifsmith core'), s.find((r) => r.impl === 'giflib')];
      results[workload].sameSize = a.data === b.data;
      lines.push(`LZW data for the same indices: gifsmith ${fmtBytes(a.data)} bytes, giflib ${fmtBytes(b.data)} bytes` +
        ` (${a.data === b.data ? 'identical size' : 'different'}); whole files ${fmtBytes(a.file)} and ${fmtBytes(b.file)} bytes.`, '');
    }
  }
  return { lines, results };
}

async function run({ quick = false, filter = null, workloads = null } = {}) {
  try {
    execFileSync('cmake', ['--version'], { stdio: 'ignore' });
  } catch {
    return { lines: ['cmake is not installed: the native anchor is skipped.'], results: null };
  }
  if (!build()) return { lines: ['giflib (libgif-dev) is not installed: the native anchor is skipped.'], results: null };
  const all = workloads || defineWorkloads(SIZES[quick ? 'quick' : 'full']);
  const wanted = (id) => !filter || filter.test(id);
  // A decode input serves both decode workloads of the anchor.
  const chosen = all.filter((w) => (w.id.startsWith('decode-indices/') && (wanted(w.id) || wanted(w.id.replace('indices', 'rgba')))) ||
    (w.id.startsWith('encode-indexed/') && wanted(w.id)));
  if (chosen.length === 0) return { lines: ['No workload of the native anchor matches.'], results: {} };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-native-'));
  try {
    const manifest = writeManifest(dir, chosen);
    const output = execFileSync(BINARY, [manifest, ...(quick ? ['--quick'] : [])], { encoding: 'utf8', maxBuffer: 1 << 24 });
    return report(output, all);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { run };

if (require.main === module) {
  const args = process.argv.slice(2);
  const quick = args.includes('--quick');
  const pattern = args.find((a) => !a.startsWith('-'));
  run({ quick, filter: pattern ? new RegExp(pattern) : null }).then(({ lines }) => console.log(lines.join('\n')), (e) => {
    console.error(e);
    process.exit(1);
  });
}
