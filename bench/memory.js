'use strict';

// Peak memory per workload and implementation, each measured in a child
// process of its own (bench/child.js): the baseline is that process with
// Node.js, the implementation's modules and the input loaded, the peak is
// the highest resident set size while the implementation runs once, and
// again while it runs ten times in a row.

const REPEAT = 10;

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');

function child(args) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--expose-gc', path.join(__dirname, 'child.js'), ...args], { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${args.slice(2).join(' ')}: ${stderr || error.message}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// Runs the jobs at most `limit` at a time.
async function pool(jobs, limit) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const k = next++;
      results[k] = await jobs[k]();
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, jobs.length) }, worker));
  return results;
}

// The budget of the memory target: what the implementation may keep above
// the baseline. Decoding: the input (its own copy) and three frame buffers;
// encoding: the output and three frame buffers; at least BUDGET_FLOOR.
// Below a megabyte the resident set moves by itself (heap pages, allocator
// arenas), so no budget is smaller than that.
const BUDGET_FLOOR = 1 << 20;

function budget(workload, input, outputBytes) {
  if (workload.budget) return workload.budget(input);
  const frame = workload.framePixels * workload.bpp;
  if (workload.kind === 'decode') return Math.max(BUDGET_FLOOR, input.gif.length + 3 * frame);
  if (workload.kind === 'encode') return Math.max(BUDGET_FLOOR, outputBytes + 3 * frame);
  return null;
}

async function measureMemory(workload, input, sizeName) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gifsmith-bench-'));
  try {
    const file = path.join(dir, 'input.bin');
    const { sources, ...plain } = input; // reference frames for PSNR stay in the parent
    fs.writeFileSync(file, v8.serialize(plain));
    const jobs = [];
    for (const impl of workload.impls) {
      jobs.push(() => child([file, sizeName, workload.id, impl.name]));
      jobs.push(() => child([file, sizeName, workload.id, impl.name, String(REPEAT)]));
    }
    const limit = Math.max(1, Math.min(8, Math.floor(os.availableParallelism() / 2)));
    const measured = await pool(jobs, limit);
    return workload.impls.map((impl, k) => {
      const m = measured[2 * k];
      const repeated = measured[2 * k + 1];
      return {
        name: impl.name,
        ours: impl.ours,
        baseline: m.baseline,
        peak: m.peak,
        above: m.peak - m.baseline,
        aboveRepeated: repeated.peak - repeated.baseline,
        budget: budget(workload, input, m.outputBytes),
      };
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { measureMemory, REPEAT };
