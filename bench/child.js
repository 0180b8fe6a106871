'use strict';

// One memory measurement: loads one implementation and the workload's input
// from a file, runs the implementation once (or not at all, for the
// baseline of the same process with the same modules and input), and prints
// its peak resident set size as JSON.
//   node bench/child.js <input file> <full|quick> <workload id> <implementation> <run|baseline>

const fs = require('node:fs');
const v8 = require('node:v8');
const { SIZES, defineWorkloads } = require('./workloads');

async function main() {
  const [file, size, id, name, mode] = process.argv.slice(2);
  const workload = defineWorkloads(SIZES[size]).find((w) => w.id === id);
  const run = workload.impls.find((i) => i.name === name).load();
  const input = v8.deserialize(fs.readFileSync(file));
  let outputBytes = 0;
  if (mode === 'run') {
    const out = await run(input);
    outputBytes = typeof out === 'number' ? 0 : out.length;
  }
  process.stdout.write(JSON.stringify({ maxRss: process.resourceUsage().maxRSS * 1024, outputBytes }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
