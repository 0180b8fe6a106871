'use strict';

// Number formats and markdown tables for the reports.

const fmtMs = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : ms >= 10 ? `${ms.toFixed(1)} ms` : `${ms.toFixed(2)} ms`);
const fmtBytes = (n) => (n === null || n === undefined ? '' : n.toLocaleString('en-US'));
const fmtMb = (n) => `${(n / 1048576).toFixed(1)} MB`;
const fmtRatio = (r) => `${r >= 10 ? r.toFixed(0) : r.toFixed(2)}\u00d7`;
const fmtDb = (db) => (db === null ? '' : db === Infinity ? 'lossless' : `${db.toFixed(2)} dB`);

function table(header, rows) {
  const line = (cells) => `| ${cells.join(' | ')} |`;
  return [line(header), line(header.map((_, i) => (i === 0 ? '---' : '---:'))), ...rows.map(line)];
}

module.exports = { fmtMs, fmtBytes, fmtMb, fmtRatio, fmtDb, table };
