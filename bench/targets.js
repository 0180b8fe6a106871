'use strict';

// The speed, quality and memory goals, checked against one run's numbers.
// Ratios against giflib come from the native anchor, run right after the
// JavaScript implementations of the same workload: the C++ core against
// giflib in one process ("core"), and the Node.js module's time from the
// JavaScript table against that giflib time ("module").

const { fmtRatio, fmtMb } = require('./format');

// Small frames (stickers, emoji) pay fixed costs per frame, so they have
// goals of their own: the core at least 4x giflib, the module at least
// `moduleGiflib` times. Every decode workload also has the module within
// 1.15x of the core's time for the same file and output.
const SMALL = /\/small-/;
const GOALS = [
  { prefix: 'decode-indices/', skip: SMALL, giflib: 2.2, peers: { 'gifuct-js': 5 } },
  { prefix: 'decode-rgba/', skip: SMALL, giflib: 2, peers: { sharp: 3 } },
  { prefix: 'decode-indices/small-16x16', giflib: 4, moduleGiflib: 1.5, peers: {} },
  { prefix: 'decode-indices/small-64x64', giflib: 4, moduleGiflib: 3, peers: {} },
  { prefix: 'decode-rgba/small-16x16', giflib: 4, moduleGiflib: 1.5, peers: {} },
  { prefix: 'decode-rgba/small-64x64', giflib: 4, moduleGiflib: 3, peers: {} },
  { prefix: 'encode-indexed/', giflib: 2, peers: { gifenc: 4 }, sameSize: true },
  { prefix: 'encode-exact/', peers: { gifenc: 5 } },
  { prefix: 'encode-neuquant/speed-10', peers: { gifencoder: 20, gifenc: 10 }, psnrVs: 'gifencoder' },
  { prefix: 'encode-neuquant/small-frames', peers: { gifencoder: 35 } },
  // Quality at speed 1 is reported, with no goal.
  { id: 'encode-neuquant/speed-1', peers: {}, psnrReport: 'gifencoder' },
  { id: 'encode-neuquant/1mp-speed-1', peers: {}, psnrReport: 'gifencoder' },
  { prefix: 'neuquant-learn/', peers: { gifencoder: 10 } },
  ...require('./composited').COMPOSITED_GOALS,
];

const verdict = (ok) => (ok ? 'met' : '**missed**');
const matches = (goal, id) => (goal.id ? id === goal.id : id.startsWith(goal.prefix)) && !(goal.skip && goal.skip.test(id));

function targetRows(results, native) {
  const rows = [];
  for (const goal of GOALS) {
    for (const { workload, rows: timed, memory } of results.filter((r) => matches(goal, r.workload.id))) {
      const id = `\`${workload.id}\``;
      const ours = timed.find((r) => r.name === 'gifsmith');
      for (const [peer, wanted] of Object.entries(goal.peers)) {
        const other = timed.find((r) => r.name === peer);
        if (!other) continue;
        const ratio = other.median / ours.median;
        rows.push([`${id}: ${wanted}\u00d7 ${peer}`, fmtRatio(ratio), verdict(ratio >= wanted)]);
      }
      if (goal.giflib && native[workload.id]) {
        const n = native[workload.id];
        const core = n.giflib / n.ours;
        const module = n.giflib / ours.median;
        const wantedModule = goal.moduleGiflib || goal.giflib;
        const label = wantedModule === goal.giflib ? `${goal.giflib}\u00d7 giflib` : `${goal.giflib}\u00d7 giflib (core), ${wantedModule}\u00d7 (module)`;
        rows.push([`${id}: ${label}`, `core ${fmtRatio(core)}, module ${fmtRatio(module)}`,
          core >= goal.giflib && module >= wantedModule ? 'met' : core >= goal.giflib ? '**missed** (module)' : '**missed**']);
        if (workload.kind === 'decode') {
          const overhead = ours.median / n.ours;
          rows.push([`${id}: module time at most 1.15\u00d7 the core's`, `${overhead.toFixed(2)}\u00d7`, verdict(overhead <= 1.15)]);
        }
        // Our writer starts a new code table once all 4096 codes are taken,
        // as GIF89a allows; giflib starts one when the next code would be
        // 4095. Equal sizes would need giflib's reset point, so the row
        // reports the difference that this one rule makes.
        if (goal.sameSize) rows.push([`${id}: LZW data size against giflib's (table reset after 4096 codes, giflib's after 4095)`,
          n.sameSize ? 'equal' : `${n.sizeDifference >= 0 ? '+' : ''}${(n.sizeDifference * 100).toFixed(3)}%`,
          n.sameSize ? 'met' : Math.abs(n.sizeDifference) < 0.005 ? 'differs by the reset rule only' : '**missed**']);
      }
      if (goal.psnrVs) {
        const other = timed.find((r) => r.name === goal.psnrVs);
        if (other) {
          const d = ours.quality - other.quality;
          rows.push([`${id}: PSNR at most 0.2 dB below ${goal.psnrVs}`, `${d >= 0 ? '+' : ''}${d.toFixed(2)} dB`, verdict(d >= -0.2)]);
        }
      }
      if (goal.psnrReport) {
        const other = timed.find((r) => r.name === goal.psnrReport);
        if (other) {
          const d = ours.quality - other.quality;
          rows.push([`${id}: PSNR against ${goal.psnrReport}`, `${ours.quality.toFixed(2)} dB against ${other.quality.toFixed(2)} dB (${d >= 0 ? '+' : ''}${d.toFixed(2)} dB)`, 'reported']);
        }
      }
      if (memory && workload.kind !== 'learn') {
        const m = memory.find((x) => x.ours);
        if (m && m.budget !== null) rows.push([`${id}: peak above baseline within ${workload.budgetLabel ?? `${workload.kind === 'decode' ? 'input' : 'output'} + 3 frames`}`,
          `${fmtMb(m.above)} of ${fmtMb(m.budget)}`, verdict(m.above <= m.budget)]);
      }
    }
  }
  // Memory goals of the workloads without a speed goal of their own.
  for (const { workload, memory } of results.filter((r) => r.memory && !GOALS.some((g) => matches(g, r.workload.id)))) {
    const m = memory.find((x) => x.ours);
    if (m && m.budget !== null) rows.push([`\`${workload.id}\`: peak above baseline within ${workload.kind === 'decode' ? 'input' : 'output'} + 3 frames`,
      `${fmtMb(m.above)} of ${fmtMb(m.budget)}`, verdict(m.above <= m.budget)]);
  }
  return rows;
}

module.exports = { targetRows };
