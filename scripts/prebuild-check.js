'use strict';
// Checks a linux-x64 build of the addon before it is shipped as the
// prebuilt binary:
// - no compile command asks for more than the baseline x86-64 instruction
//   set (-march, -mavx2, ...);
// - every function whose machine code needs more is one of the kernels
//   declared with a target attribute in src/, which run only after the
//   processor was asked (src/core/cpu.hpp);
// - the AVX2 and AVX-512 kernels are in it;
// - the glibc and libstdc++ symbol versions it needs are no newer than
//   those of the oldest systems it is meant to load on, Debian 12 and
//   Ubuntu 22.04 (glibc 2.35, GCC 12's libstdc++). The C++ runtime stays a
//   shared library: every Node.js process has one loaded already.
//
//   node scripts/prebuild-check.js build-prebuild/Release/gifsmith.node build-prebuild/compile_commands.json
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [binary, compileCommands] = process.argv.slice(2);
const root = path.resolve(__dirname, '..');
const failures = [];

// Compiler flags that let the compiler use more than x86-64's SSE2 anywhere.
const WIDER_FLAG = /(^|\s)-(march=|mtune=native|mavx|msse[34]|mssse3|mfma|mbmi|mf16c|mlzcnt|mpopcnt|mmovbe|mxsave|mpclmul|maes|msha|mgfni|mvpclmulqdq|mvaes)\S*/;
if (compileCommands) {
  for (const entry of JSON.parse(fs.readFileSync(compileCommands, 'utf8'))) {
    const command = entry.command ?? entry.arguments.join(' ');
    const wider = command.match(WIDER_FLAG);
    if (wider) failures.push(`${path.relative(root, entry.file)} is compiled with ${wider[0].trim()}`);
  }
}

// Mnemonics beyond SSE2: AVX and later (every v-prefixed vector
// instruction, the k mask registers), SSE3 to SSE4.2, and the bit
// instructions of BMI, POPCNT, LZCNT and MOVBE. TZCNT is left out: compilers
// emit it for the baseline as well, where it runs as BSF.
const BEYOND_BASELINE = new RegExp('^(' + [
  'v(?!err|erw)[a-z0-9]+', 'k(?:mov|and|or|xor|not|shift|test|add|unpck|xnor|ortest)[a-z]+',
  'addsubp[sd]', 'h(?:add|sub)p[sd]', 'lddqu', 'movddup', 'movs[hl]dup', 'fisttp',
  'pabs[bwd]', 'palignr', 'ph(?:add|sub)\\w*', 'pmaddubsw', 'pmulhrsw', 'pshufb', 'psign[bwd]',
  'blendv?p[sd]', 'dpp[sd]', 'extractps', 'insertps', 'movntdqa', 'mpsadbw', 'packusdw',
  'pblend(?:vb|w)', 'pcmpeqq', 'pextr[bdq]', 'phminposuw', 'pinsr[bdq]', 'pm(?:ax|in)(?:sb|sd|ud|uw)',
  'pmov[sz]x\\w+', 'pmuldq', 'pmulld', 'ptest', 'round[ps][sd]', 'pcmp[ei]str[im]', 'pcmpgtq', 'crc32\\w*',
  'popcnt', 'lzcnt', 'andn', 'bextr', 'blsi', 'blsmsk', 'blsr', 'bzhi', 'mulx', 'pdep', 'pext', 'rorx',
  'sarx', 'shlx', 'shrx', 'movbe', 'adcx', 'adox', 'aes\\w+', 'pclmul\\w*', 'sha(?:1|256)\\w+',
].join('|') + ')$');

// Function names declared with a target attribute, directly or through a
// macro that expands to one.
function targetFunctions() {
  const attribute = String.raw`(?:__attribute__\(\((?:[^()]|\([^()]*\))*\)\)|\[\[gnu::target\([^\]]*\)\]\])`;
  const names = new Set();
  const files = fs.readdirSync(path.join(root, 'src'), { recursive: true })
    .filter((f) => /\.(cpp|hpp|h|cc)$/.test(f))
    .map((f) => fs.readFileSync(path.join(root, 'src', f), 'utf8'));
  const markers = [];
  for (const text of files) {
    for (const m of text.matchAll(new RegExp(String.raw`#define\s+(\w+)\s+(${attribute})`, 'g'))) {
      if (m[2].includes('target(')) markers.push(m[1]);
    }
  }
  for (const text of files) {
    for (const m of text.matchAll(new RegExp(String.raw`(${attribute}|\b(?:${markers.join('|') || '(?!)'})\b)([^;{}()#]*?)\b(\w+)\s*\(`, 'g'))) {
      if (/^(__attribute__|\[\[)/.test(m[1]) && !m[1].includes('target(')) continue;
      names.add(m[3]);
    }
  }
  return names;
}

const allowed = targetFunctions();
const disassembly = execFileSync('objdump', ['-d', '--no-show-raw-insn', '-C', binary],
  { encoding: 'utf8', maxBuffer: 1 << 28 });
const kernels = new Map(); // function name -> widest registers used
let current = null;
for (const line of disassembly.split('\n')) {
  const head = line.match(/^[0-9a-f]+ <(.*)>:$/);
  if (head) { current = head[1]; continue; }
  const tab = line.indexOf('\t');
  if (current === null || tab < 0) continue;
  const instruction = line.slice(tab + 1).trim();
  const mnemonic = instruction.split(/\s+/)[0];
  if (!BEYOND_BASELINE.test(mnemonic)) continue;
  const width = /%zmm|%k[0-7]/.test(instruction) ? 512 : /%ymm/.test(instruction) ? 256 : 128;
  kernels.set(current, Math.max(kernels.get(current) ?? 0, width));
}

const baseName = (fn) => (fn.match(/(\w+)(?:<[^()]*>)?\(/) ?? [null, fn])[1];
for (const fn of kernels.keys()) {
  if (!allowed.has(baseName(fn))) {
    failures.push(`${fn.slice(0, 160)} needs more than baseline x86-64 but carries no target attribute`);
  }
}
const widths = [...kernels.values()];
if (!widths.includes(256)) failures.push('no AVX2 kernel in the binary');
if (!widths.includes(512)) failures.push('no AVX-512 kernel in the binary');

// Symbol versions the dynamic linker will ask the system for.
const NEWEST = { GLIBC: '2.35', GLIBCXX: '3.4.30', CXXABI: '1.3.13', GCC: '12.0.0' };
const newer = (a, b) => {
  const [x, y] = [a.split('.').map(Number), b.split('.').map(Number)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0);
  }
  return false;
};
const dynamic = execFileSync('objdump', ['-T', binary], { encoding: 'utf8' });
const needed = {};
for (const [, library, version] of dynamic.matchAll(/\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\b/g)) {
  if (!needed[library] || newer(version, needed[library])) needed[library] = version;
}
for (const [library, version] of Object.entries(needed)) {
  if (newer(version, NEWEST[library])) {
    failures.push(`needs ${library}_${version}, newer than the ${library}_${NEWEST[library]} of Debian 12 and Ubuntu 22.04`);
  }
}

const summary = Object.entries(needed).map(([l, v]) => `${l}_${v}`).join(', ');
if (failures.length) {
  for (const failure of failures) console.error(`prebuild-check: ${failure}`);
  process.exit(1);
}
const count = (w) => widths.filter((x) => x === w).length;
console.log(`prebuild-check: baseline x86-64 outside ${kernels.size} run-time kernels ` +
  `(${count(256)} AVX2, ${count(512)} AVX-512, ${count(128)} narrower); needs ${summary}`);
