#!/usr/bin/env node
// Builds and runs every benchmark: the Google Benchmark programs of bench/
// (C++ core) and the Node scripts bench/*.js (the API through the add-on).
// Figures are reported as ratios against a baseline measured in the same run.
//
//   node scripts/bench.js [name-filter]
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const filter = process.argv[2] || '';
const run = (command, args) => execFileSync(command, args, { stdio: 'inherit', cwd: root });

run(process.execPath, [path.join(__dirname, 'build.js'), '--bench']);
const benchDir = path.join(root, 'build', 'bench');
for (const program of fs.readdirSync(benchDir).sort()) {
  if (!program.endsWith('_bench') || !program.includes(filter)) continue;
  console.log(`\n### ${program}`);
  run(path.join(benchDir, program), []);
}
for (const script of fs.readdirSync(path.join(root, 'bench')).sort()) {
  if (!script.endsWith('.js') || !script.includes(filter)) continue;
  console.log(`\n### ${script}`);
  run(process.execPath, [path.join(root, 'bench', script)]);
}
