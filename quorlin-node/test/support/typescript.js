'use strict';
// The TypeScript compiler for the declaration tests, or null where it is
// not installed: each such test is then skipped, and fails under CI.

const assert = require('node:assert/strict');

let ts = null;
try {
  ts = require('typescript');
} catch {
  // Reported by haveTypescript.
}

function haveTypescript(t) {
  if (ts) return true;
  assert.ok(!process.env.CI, 'typescript is not installed (it is a devDependency: run npm install)');
  t.skip('typescript is not installed: run npm install');
  return false;
}

module.exports = { ts, haveTypescript };
