'use strict';

// Interleaved timing: every implementation of a workload runs once per
// round, in an order that rotates from round to round, so drifts of the
// machine (frequency, other load) touch all of them alike. A warm-up run of
// each comes first (it also yields the output that sizes and quality are
// judged on); then each gets as many timed runs as fit its time budget,
// between a floor and a ceiling. Implementations may be asynchronous.

const now = () => Number(process.hrtime.bigint()) / 1e6;

// Between runs: a full collection, then a turn of the event loop, where
// Node.js runs the finalisers that collection queued (native objects and
// external memory are released there), so no run pays for the last one's
// garbage.
async function settle() {
  if (typeof global.gc === 'function') global.gc();
  await new Promise((resolve) => setImmediate(resolve));
}

async function timeOnce(fn, input) {
  await settle();
  const start = now();
  const out = await fn(input);
  return { ms: now() - start, out };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// impls: [{ name, run(input) }]. Returns [{ name, times, median, output }].
async function measure(impls, input, { minRuns = 3, maxRuns = 15, budgetMs = 4000, slowMs = 5000 } = {}) {
  const results = [];
  for (const impl of impls) {
    const warm = await timeOnce(impl.run, input);
    // A single run that is longer than slowMs is timed only once more.
    const floor = warm.ms > slowMs ? 1 : minRuns;
    const wanted = Math.max(floor, Math.min(maxRuns, Math.floor(budgetMs / Math.max(warm.ms, 0.01))));
    results.push({ name: impl.name, run: impl.run, output: warm.out, times: [], wanted });
  }
  for (let round = 0; results.some((r) => r.times.length < r.wanted); round++) {
    for (let k = 0; k < results.length; k++) {
      const r = results[(k + round) % results.length];
      if (r.times.length >= r.wanted) continue;
      r.times.push((await timeOnce(r.run, input)).ms);
    }
  }
  return results.map(({ name, times, output }) => ({ name, times, output, median: median(times) }));
}

module.exports = { measure, median };
