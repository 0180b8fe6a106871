'use strict';
// The package's install step. A prebuilt addon that fits this platform is
// used when it loads; otherwise, or when asked with --build-from-source, the
// addon is compiled from the shipped sources with cmake-js (an optional
// dependency), CMake and a C++20 compiler. A checkout of the repository
// always compiles, so its tests run against its own sources.
//
// Nothing here is needed at require time: index.js finds a prebuilt addon
// by itself, so an install that runs no scripts works where one fits. The
// finding is node-gyp-build's: it has no dependencies of its own, prefers an
// addon compiled in place (build/Release) to a prebuilt one, and reads from
// a prebuilt file's name whether it needs Node-API and which C library, so a
// glibc binary is never tried on a musl system. Its own install command
// would fall back to node-gyp rather than to this project's CMake build,
// hence this script.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const name = require(path.join(root, 'package.json')).name;

// npm passes --build-from-source on as npm_config_build_from_source: true
// for every package, or a list of package names.
function buildFromSourceRequested() {
  const value = process.env.npm_config_build_from_source;
  if (value === undefined || value === '' || value === 'false') return false;
  return value === 'true' || value.split(',').map((s) => s.trim()).includes(name);
}

// A package installed as a dependency sits in a node_modules folder; the
// top-level project is a checkout.
function isCheckout() {
  return !root.split(path.sep).includes('node_modules');
}

// Loads the prebuilt addon in a child process, so a binary that cannot run
// here fails there rather than in the installer.
function prebuiltLoads() {
  const loader = require.resolve('node-gyp-build', { paths: [root] });
  const probe = `
    const file = require(${JSON.stringify(loader)}).resolve(${JSON.stringify(root)});
    const addon = require(file);
    if (typeof addon.Encoder !== 'function') throw new Error('not the gifsmith addon');
    process.stdout.write(file);
  `;
  const result = spawnSync(process.execPath, ['-e', probe], {
    cwd: root,
    env: { ...process.env, PREBUILDS_ONLY: '1' },
    encoding: 'utf8',
  });
  if (result.status === 0) return { file: result.stdout };
  const reason = (result.stderr || '').split('\n').find((line) => /^\w*Error: /.test(line));
  return { reason: reason || (result.signal ? `ended by ${result.signal}` : `exit status ${result.status}`) };
}

function compile() {
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    console.error(`${name}: building from source needs the npm packages cmake-js and ` +
      'node-api-headers (optional dependencies of this package, left out of this install), ' +
      'CMake 3.15 or later and a C++20 compiler.');
    return 1;
  }
  const result = spawnSync(process.execPath, [cmakeJs, 'compile'], { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`${name}: could not run cmake-js: ${result.error.message}`);
    return 1;
  }
  if (result.status !== 0) {
    console.error(`${name}: the build from source failed; it needs CMake 3.15 or later and a ` +
      'C++20 compiler (GCC 10, Clang 12 or later) on PATH.');
    return result.status || 1;
  }
  return 0;
}

function main() {
  const target = `${process.platform}-${process.arch}`;
  if (buildFromSourceRequested()) {
    console.log(`${name}: building from source (--build-from-source)`);
    return compile();
  }
  if (isCheckout()) return compile();
  const prebuilt = prebuiltLoads();
  if (prebuilt.file) {
    console.log(`${name}: using the prebuilt addon ${path.relative(root, prebuilt.file)}`);
    return 0;
  }
  console.log(`${name}: no prebuilt addon for ${target} loads here (${prebuilt.reason}); ` +
    'building from source');
  return compile();
}

process.exitCode = main();
