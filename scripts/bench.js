#!/usr/bin/env node
// Builds and runs every benchmark: the Google Benchmark programs of bench/
// (C++ core), the Node scripts bench/*.js (the API through the add-on) and,
// where ../shared/peers/mlspp exists, mls_mlspp_bench (our MLS beside mlspp).
// Figures are reported as ratios against a baseline measured in the same run.
//
//   node scripts/bench.js [name-filter]
'use strict';

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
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

// Our MLS layer beside mlspp: mlspp is built from ../shared/peers/mlspp in a
// build directory of its own, so that it never enters the add-on's build.
const mlsppBench = 'mls_mlspp_bench';
if (mlsppBench.includes(filter)) {
  console.log(`\n### ${mlsppBench}`);
  const mlsppSource = path.resolve(root, '..', 'shared', 'peers', 'mlspp');
  if (!fs.existsSync(path.join(mlsppSource, 'CMakeLists.txt'))) {
    console.log(`skipped: no mlspp source at ${mlsppSource}`);
  } else {
    const buildDir = path.join(root, 'build', 'mlspp-bench');
    const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DQUORLIN_ADDON=OFF',
      '-DQUORLIN_BENCH=ON', `-DQUORLIN_MLSPP_DIR=${mlsppSource}`];
    if (spawnSync('ninja', ['--version'], { stdio: 'ignore' }).status === 0) configure.push('-G', 'Ninja');
    const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
    const started = Date.now();
    for (const args of [configure, ['--build', buildDir, '--parallel', jobs, '--target', mlsppBench]]) {
      // Quiet unless it fails: mlspp's own configuration is chatty.
      const step = spawnSync('cmake', args, { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
      if (step.status !== 0) {
        process.stderr.write(step.stdout + step.stderr);
        throw new Error(`building ${mlsppBench} failed (cmake ${args.join(' ')})`);
      }
    }
    console.log(`built with mlspp in ${buildDir} (${((Date.now() - started) / 1000).toFixed(0)} s)`);
    run(path.join(buildDir, 'bench', mlsppBench), []);
  }
}
