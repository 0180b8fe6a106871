'use strict';

// The TypeScript declarations: a typed tour of the API compiles under
// `--strict` and then runs, deliberate misuse fails to compile line by
// line, and the error codes match the status names of the native layer.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const ts = require('typescript');

const ROOT = path.join(__dirname, '..');
const TYPES = path.join(__dirname, 'types');
const CONFIG = path.join(TYPES, 'tsconfig.json');
const MISUSE = path.join(TYPES, 'misuse.ts');
const TSC = require.resolve('typescript/bin/tsc');

function loadConfig(overrides = {}) {
  const parsed = ts.getParsedCommandLineOfConfigFile(CONFIG, overrides, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => { throw new Error(ts.flattenDiagnosticMessageText(d.messageText, '\n')); },
  });
  assert.deepEqual(parsed.errors, []);
  return parsed;
}

function format(diagnostics) {
  return ts.formatDiagnostics(diagnostics, {
    getCanonicalFileName: (f) => f,
    getCurrentDirectory: () => ROOT,
    getNewLine: () => '\n',
  });
}

test('tsc --noEmit --strict accepts the typed usage and the guarded misuse', () => {
  // The command a user would run; it prints nothing and exits 0 when clean.
  const output = execFileSync(process.execPath, [TSC, '-p', CONFIG, '--noEmit', '--strict'], {
    cwd: ROOT, encoding: 'utf8',
  });
  assert.equal(output, '');
});

test('every guarded misuse is an error on its own line, and nothing else is', () => {
  const parsed = loadConfig();
  const original = fs.readFileSync(MISUSE, 'utf8');
  const lines = original.split('\n');
  const expected = [];
  const stripped = lines.map((line, i) => {
    if (!line.trimStart().startsWith('// @ts-expect-error')) return line;
    expected.push(i + 2); // 1-based number of the line after the directive
    return '';
  }).join('\n');
  assert.ok(expected.length >= 20, 'misuse.ts holds the guarded lines');

  const host = ts.createCompilerHost(parsed.options);
  const readFile = host.readFile.bind(host);
  host.readFile = (file) => (path.resolve(file) === MISUSE ? stripped : readFile(file));
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (file, language, onError) => (path.resolve(file) === MISUSE
    ? ts.createSourceFile(file, stripped, language, true)
    : getSourceFile(file, language, onError));
  const program = ts.createProgram({ rootNames: [MISUSE], options: parsed.options, host });
  const diagnostics = ts.getPreEmitDiagnostics(program);

  const elsewhere = diagnostics.filter((d) => !d.file || path.resolve(d.file.fileName) !== MISUSE);
  assert.equal(format(elsewhere), '');
  const failing = new Set(diagnostics.filter((d) => d.file).map(
    (d) => d.file.getLineAndCharacterOfPosition(d.start).line + 1));
  assert.deepEqual([...failing].sort((a, b) => a - b), expected);
});

test('the typed usage runs against the addon, CommonJS and ES module alike', (t) => {
  // Emitted inside the package so that `gifsmith` resolves to this package.
  fs.mkdirSync(path.join(ROOT, 'build'), { recursive: true });
  const out = fs.mkdtempSync(path.join(ROOT, 'build', 'types-'));
  t.after(() => fs.rmSync(out, { recursive: true, force: true }));
  const parsed = loadConfig({ noEmit: false, outDir: out, rootDir: TYPES });
  const program = ts.createProgram({
    rootNames: parsed.fileNames.filter((f) => !f.endsWith('misuse.ts')),
    options: parsed.options,
  });
  const result = program.emit();
  assert.equal(format(ts.getPreEmitDiagnostics(program).concat(result.diagnostics)), '');
  for (const file of ['usage.js', 'usage-esm.mjs']) {
    execFileSync(process.execPath, [path.join(out, file)], { cwd: ROOT, stdio: 'pipe' });
  }
});

test('the declared error codes are the status names an error can carry', () => {
  const native = fs.readFileSync(path.join(ROOT, 'src', 'core', 'error.cpp'), 'utf8');
  const statuses = [...native.matchAll(/case ErrorStatus::(\w+): return "(\w+)";/g)]
    .map(([, name, text]) => { assert.equal(name, text); return text; });
  assert.ok(statuses.length > 20);
  // An `Ok` status is never an error, and a pending exception is rethrown
  // as it is, so neither name ever becomes a `code`.
  const expected = statuses.filter((s) => s !== 'Ok' && s !== 'PendingException').sort();

  const declarations = fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8');
  const union = /export type ErrorCode =([^;]*);/.exec(declarations);
  assert.ok(union, 'index.d.ts declares ErrorCode');
  const declared = [...union[1].matchAll(/'(\w+)'/g)].map((m) => m[1]).sort();
  assert.deepEqual(declared, expected);
});
