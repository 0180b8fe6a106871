'use strict';

// gifsmith against the other GIF modules on npm, in one process run.
//
//   npm run bench                       everything (a few minutes)
//   npm run bench -- --quick            smaller inputs and fewer runs
//   npm run bench -- decode-rgba        only workloads whose id matches
//   npm run bench -- --no-memory --no-native --out bench/RESULTS.md
//   npm run bench -- encode-async       only the asynchronous encoder (bench/async.js)
//
// Inputs are synthesised deterministically (bench/inputs.js); timings are
// interleaved per workload (bench/timing.js); peak memory is measured in
// child processes (bench/memory.js); the native anchor times the C++ core
// and giflib on the same inputs right after each decode and indexed-encode
// workload (bench/native.js).

const fs = require('node:fs');
const os = require('node:os');
const { SIZES, defineWorkloads } = require('./workloads');
const { measure } = require('./timing');
const { psnr } = require('./quality');
const { measureMemory, REPEAT } = require('./memory');
const native = require('./native');
const { fmtMs, fmtBytes, fmtMb, fmtRatio, fmtDb, table } = require('./format');
const { targetRows } = require('./targets');
const { run: runAsync } = require('./async');

function parseArgs(argv) {
  const opts = { quick: false, memory: true, native: true, out: null, filter: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--quick') opts.quick = true;
    else if (a === '--no-memory') opts.memory = false;
    else if (a === '--no-native') opts.native = false;
    else if (a === '--out') opts.out = argv[++i];
    else if (a.startsWith('-')) throw new Error(`unknown option ${a}`);
    else opts.filter = new RegExp(a);
  }
  return opts;
}

function versions() {
  const v = (name) => { try { return JSON.parse(fs.readFileSync(require('node:path').join(__dirname, '..', 'node_modules', name, 'package.json'))).version; } catch { return 'missing'; } };
  return ['gifenc', 'omggif', 'gifuct-js', 'gifencoder', 'sharp'].map((n) => `${n} ${v(n)}`).join(', ');
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const sizeName = opts.quick ? 'quick' : 'full';
  const timing = opts.quick ? { minRuns: 1, maxRuns: 3, budgetMs: 600, slowMs: 1000 } : { minRuns: 3, maxRuns: 15, budgetMs: 3000, slowMs: 4000 };
  const all = defineWorkloads(SIZES[sizeName]);
  const workloads = all.filter((w) => !opts.filter || opts.filter.test(w.id));
  const lines = [];
  const say = (s = '') => { lines.push(s); console.log(s); };

  const cpu = os.cpus()[0]?.model?.trim() || 'unknown CPU';
  const load = () => os.loadavg().map((l) => l.toFixed(1)).join(', ');
  say(`Machine: ${cpu}, ${os.availableParallelism()} cores, load average ${load()} at the start; Node.js ${process.version}; ${versions()}.`);
  say(`Mode: ${sizeName}${opts.filter ? `, workloads matching /${opts.filter.source}/` : ''}. Median of interleaved runs after a warm-up.`);
  say();
  say('Every time is one whole operation from JavaScript: decoders open the GIF and hand each frame\'s pixels to');
  say('JavaScript; encoders take the frames and return the finished GIF. "peer time / ours" above 1 means gifsmith');
  say('is faster. PSNR compares the output, decoded by omggif, with the source pixels over red, green and blue.');
  say('Peak RSS is measured in a child process per implementation: the baseline is Node.js with the module and');
  say('the input loaded, the peak is the highest resident set size while the workload runs once (and, in');
  say(`another child, ${REPEAT} times in a row without a turn of the event loop); the budget is the input`);
  say('(decoding) or the output (encoding) plus three frame buffers, at least 1 MB.');
  const { anchor, skipped } = opts.native ? native.open({ quick: opts.quick }) : { skipped: 'not asked for' };
  if (skipped) say(`Native anchor (C++ core against giflib): ${skipped}, skipped.`);
  const nativeResults = {};
  const results = [];
  let group = null;
  for (const w of workloads) {
    if (w.group !== group) { group = w.group; say(); say(`### ${group}`); }
    const input = w.input();
    const impls = [];
    for (const i of w.impls) {
      try {
        impls.push({ name: i.name, run: i.load() });
      } catch (e) {
        if (i.ours) throw e;
        say(`${i.name} could not be loaded (${e.code || e.message}): left out of \`${w.id}\`.`);
      }
    }
    w.impls = w.impls.filter((i) => impls.some((x) => x.name === i.name));
    const measured = await measure(impls, input, timing);
    const ours = measured.find((m) => m.name === 'gifsmith');
    const rows = measured.map((m) => {
      const entry = w.impls.find((i) => i.name === m.name);
      const bytes = typeof m.output === 'number' ? null : m.output.length;
      const quality = w.quality && bytes !== null ? psnr(m.output, input.sources) : null;
      return { ...m, note: entry.note, bytes, quality };
    });
    results.push({ workload: w, rows, ours });
    say();
    say(`**${w.label}** (\`${w.id}\`, ${w.megapixels.toFixed(2)} MP)`);
    say();
    const header = ['implementation', 'median', 'MP/s', 'peer time / ours'];
    if (w.kind === 'encode') header.push('output bytes');
    if (w.quality) header.push('PSNR');
    header.push('runs');
    const body = rows.map((r) => {
      const cells = [r.note ? `${r.name} (${r.note})` : r.name, fmtMs(r.median), (w.megapixels / (r.median / 1000)).toFixed(1),
        r === rows.find((x) => x.name === 'gifsmith') ? '1' : fmtRatio(r.median / ours.median)];
      if (w.kind === 'encode') cells.push(fmtBytes(r.bytes));
      if (w.quality) cells.push(fmtDb(r.quality));
      cells.push(String(r.times.length));
      return cells;
    });
    for (const l of table(header, body)) say(l);
    if (anchor && anchor.covers(w)) {
      const { lines: nativeLines, result } = anchor.run(w);
      nativeResults[w.id] = result;
      say();
      for (const l of nativeLines) say(l);
    }
    if (opts.memory) {
      const mem = await measureMemory(w, input, sizeName);
      results[results.length - 1].memory = mem;
      say();
      const mrows = mem.map((m) => [m.name, fmtMb(m.baseline), fmtMb(m.peak), fmtMb(m.above), fmtMb(m.aboveRepeated),
        m.ours && m.budget !== null ? `${fmtMb(m.budget)} (${m.above <= m.budget ? 'within' : 'over'})` : '']);
      for (const l of table(['peak RSS', 'Node baseline', 'peak', 'above baseline', `above baseline, ${REPEAT} runs`, 'budget'], mrows)) say(l);
    }
  }

  if (anchor) anchor.close();

  // Smaller animations (bench/optimize.js): sizes against gifsicle and ffmpeg.
  if (!opts.filter || opts.filter.test('optimize')) require('./optimize').run({ quick: opts.quick, say });

  // The asynchronous encoder on every thread (bench/async.js).
  if (!opts.filter || opts.filter.test('encode-async')) await runAsync({ quick: opts.quick, say });

  if (!opts.filter) {
    say();
    say('### Targets');
    say();
    for (const l of table(['target', 'measured', 'status'], targetRows(results, nativeResults))) say(l);
  }
  say();
  say(`Load average at the end: ${load()}.`);
  if (opts.out) fs.writeFileSync(opts.out, lines.join('\n') + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
