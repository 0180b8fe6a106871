'use strict';

// Runs one implementation of one workload over and over, for a profiler:
//   perf record -g node --perf-basic-prof bench/profile.js encode-exact/photo [gifsmith] [seconds]
//   perf report --no-children --sort dso,symbol
// The inputs are built before the loop; the loop lets the event loop turn
// between runs, as the benchmark does, so finalisers run.

const { SIZES, defineWorkloads } = require('./workloads');

async function main() {
  const [id, name = 'gifsmith', seconds = '10'] = process.argv.slice(2);
  const workload = defineWorkloads(SIZES.full).find((w) => w.id === id);
  if (!workload) throw new Error(`no workload ${id}`);
  const run = workload.impls.find((i) => i.name === name).load();
  const input = workload.input();
  const stop = Date.now() + Number(seconds) * 1000;
  let runs = 0;
  const start = process.hrtime.bigint();
  while (Date.now() < stop) {
    await run(input);
    runs++;
    await new Promise((resolve) => setImmediate(resolve));
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
  console.log(`${id} ${name}: ${runs} runs, ${ms.toFixed(2)} ms each`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
