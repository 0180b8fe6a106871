'use strict';

// NeuQuant lookups: the search table a lookup walks is built per thread from
// the quantiser's colour map and kept for the few quantisers used last, so
// quantisers taken in turns, more of them than are kept, must each answer
// exactly as they do alone.

const test = require('node:test');
const assert = require('node:assert/strict');
const { NeuQuant } = require('..');

const pattern = (n, seed) => new Uint8Array(n).map((_, i) => (i * seed + (i >> 7) * 13) & 0xff);

test('quantisers taken in turns answer as each does alone', () => {
  const quantisers = [[1, 256, 11], [3, 16, 17], [1, 1, 19], [10, 64, 23], [1, 5, 29], [2, 200, 31], [1, 2, 37]]
    .map(([sample, colours, seed]) => new NeuQuant(sample, colours, pattern(4 * 1500, seed)));
  const probes = Array.from({ length: 300 }, (_, i) => pattern(4, 41 + i));
  const answer = (q, pixel) => {
    const index = q.indexOf(pixel);
    const mapped = Uint8Array.from(pixel);
    q.mapPixel(mapped);
    return [index, [...mapped]];
  };
  const alone = quantisers.map((q) => probes.map((p) => answer(q, p)));
  for (const [i, q] of quantisers.entries()) {
    const map = q.colorMapRgba();
    for (const [index, mapped] of alone[i]) assert.deepEqual(mapped, [...map.subarray(4 * index, 4 * index + 4)]);
  }
  const inTurns = quantisers.map(() => []);
  for (const p of probes) {
    for (const [i, q] of quantisers.entries()) inTurns[i].push(answer(q, p));
  }
  assert.deepEqual(inTurns, alone);
});
