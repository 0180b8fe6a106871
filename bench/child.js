'use strict';

// One memory measurement: loads one implementation and the workload's input
// from a file, collects garbage, takes the resident set size as the
// baseline, runs the implementation once and prints the peak resident set
// size of the run as JSON. On Linux the peak is the kernel's high-water mark
// reset just before the run (clear_refs); elsewhere it is the process's
// lifetime peak, which then also covers the loading. With a repeat count the
// workload runs that many times back to back, without a turn of the event
// loop between runs (an asynchronous implementation still awaits its own
// work), which shows whether memory piles up from one run to the next.
//   node --expose-gc bench/child.js <input file> <full|quick> <workload id> <implementation> [repeat]

const fs = require('node:fs');
const v8 = require('node:v8');
const { SIZES, defineWorkloads } = require('./workloads');

// Typed arrays come out of deserialisation as views at arbitrary offsets
// into one buffer; give each its own aligned copy, as the parent had.
function ownBuffers(value) {
  if (Buffer.isBuffer(value)) return Buffer.from(value);
  if (value instanceof Uint8Array) return new Uint8Array(value);
  if (Array.isArray(value)) return value.map(ownBuffers);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, ownBuffers(v)]));
  return value;
}

function statusKb(field) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) * 1024 : null;
}

function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return statusKb('VmHWM') !== null;
  } catch {
    return false;
  }
}

async function main() {
  const [file, size, id, name, repeat = '1'] = process.argv.slice(2);
  const workload = defineWorkloads(SIZES[size]).find((w) => w.id === id);
  const run = workload.impls.find((i) => i.name === name).load();
  const input = ownBuffers(v8.deserialize(fs.readFileSync(file)));
  global.gc();
  const resettable = resetPeak();
  const baseline = resettable ? statusKb('VmRSS') : process.memoryUsage().rss;
  let out = await run(input);
  for (let i = 1; i < Number(repeat); i++) out = await run(input);
  const peak = resettable ? statusKb('VmHWM') : process.resourceUsage().maxRSS * 1024;
  const outputBytes = typeof out === 'number' ? 0 : out.length;
  process.stdout.write(JSON.stringify({ baseline, peak, outputBytes, resettable }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
