#!/usr/bin/env node
// Runs every test: builds the add-on, the C++ tests and the MLS test-vector
// runner, runs them through ctest, builds the prebuilt binaries that `npm pack`
// ships (scripts/prebuild.js), then runs the JavaScript tests against the
// freshly built add-on. Under CI (CI set), or with --full, it also checks
// the formatting of the C++ sources, runs the C++ tests under
// AddressSanitizer/UndefinedBehaviorSanitizer, and runs every fuzz target for
// a short time.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');

function run(command, args, env) {
  console.log(`> ${command} ${args.join(' ')}`);
  execFileSync(command, args, { stdio: 'inherit', cwd: root, env: { ...process.env, ...env } });
}

try {
  run(process.execPath, [path.join(__dirname, 'build.js'), '--tests']);
  run('ctest', ['--test-dir', buildDir, '--output-on-failure']);
  // The prebuilt binaries that the package tests find in the packed tarball.
  run(process.execPath, [path.join(__dirname, 'prebuild.js')]);
  // The add-on's tests, then the MLS layer's interop test against ts-mls.
  const testDirs = [path.join(root, 'quorlin-node', 'test'), path.join(root, 'mls', 'test', 'interop')];
  const files = testDirs.flatMap((dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).sort()
    .map((f) => path.join(dir, f)));
  run(process.execPath, ['--test', ...files], { QUORLIN_TEST_HOOKS: '1' });
  if (process.env.CI || process.argv.includes('--full')) {
    run('bash', [path.join(__dirname, 'check_format.sh')]);
    run('bash', [path.join(__dirname, 'sanitize.sh')]);
    run('bash', [path.join(__dirname, 'fuzz.sh'), process.env.QUORLIN_FUZZ_SECONDS || '10']);
  }
} catch (e) {
  process.exit(typeof e.status === 'number' && e.status !== 0 ? e.status : 1);
}
