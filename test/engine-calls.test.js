'use strict';

// Every Node-API call of the native code goes through the guarded form
// declared in src/binding/napi.hpp, which ends the process when the engine
// throws a C++ exception instead of letting the module's own guard take it
// for one of ours. A call to a Node-API function missing from that list, or
// one that names the global function (`::napi_...`) to get around it, would
// quietly lose that.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.join(__dirname, '..', 'src');
const LIST = path.join(SRC, 'binding', 'napi.hpp');

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(file);
    return /\.(cpp|hpp)$/.test(entry.name) ? [file] : [];
  });
}

// The code of a C++ file without its comments and string literals.
function code(file) {
  return fs.readFileSync(file, 'utf8')
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\/\/.*$/gm, '')
    .replace(/"(?:[^"\\\n]|\\.)*"/g, '""');
}

test('every Node-API call goes through the guarded calls', () => {
  const listed = new Set([...fs.readFileSync(LIST, 'utf8').matchAll(/GIFSMITH_ENGINE_CALL\((napi_\w+)\)/g)].map((m) => m[1]));
  assert.ok(listed.has('napi_create_buffer') && listed.has('napi_create_error'));
  const problems = [];
  const seen = new Set();
  for (const file of sources(SRC)) {
    const name = path.relative(SRC, file);
    for (const [, qualifier, fn] of code(file).matchAll(/(::)?\b(napi_\w+)\s*\(/g)) {
      if (fn === 'napi_failure') continue;  // the binding layer's own error maker
      seen.add(fn);
      if (fn === 'napi_fatal_error' && name === path.join('binding', 'engine_call.cpp')) continue;
      if (qualifier && !(name === path.join('binding', 'napi.hpp'))) problems.push(`${name}: ::${fn} bypasses the guard`);
      else if (!qualifier && !listed.has(fn)) problems.push(`${name}: ${fn} is not in binding/napi.hpp`);
    }
  }
  assert.ok(seen.has('napi_create_buffer') && seen.has('napi_wrap'));
  assert.deepEqual(problems, []);
});
