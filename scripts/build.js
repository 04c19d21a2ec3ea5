#!/usr/bin/env node
// The developer build of a clone: the add-on (build/Release/quorlin.node,
// where the loader looks first) and, with --tests or --bench, the C++ tests,
// the MLS test-vector runner and the benchmarks, with the machine's compiler
// and CMake. Those two builds also compile in the add-on's test hooks
// (QUORLIN_TEST_HOOKS), which the tests and the benchmarks use; the add-on
// alone is built without them, as the release builds are. Node-API headers come from the node-api-headers package, as in
// the build from source of an installed package (lib/install.js, through
// cmake-js); nothing is downloaded here.
//
//   node scripts/build.js [--tests] [--bench] [--build-dir DIR] [--sanitize LIST]
'use strict';

const { execFileSync, spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};

const buildDir = path.resolve(root, option('--build-dir', 'build'));
const tests = flag('--tests');
const bench = flag('--bench');
const sanitize = option('--sanitize', '');

function have(command) {
  return spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;
}

function run(command, commandArgs) {
  console.log(`> ${command} ${commandArgs.join(' ')}`);
  execFileSync(command, commandArgs, { stdio: 'inherit', cwd: root });
}

let headers;
try {
  headers = require('node-api-headers').include_dir;
} catch (e) {
  console.error('The node-api-headers package is missing: run `npm install` first.');
  process.exit(1);
}

const configure = [
  '-S', root, '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${headers}`,
  `-DQUORLIN_TESTS=${tests ? 'ON' : 'OFF'}`,
  `-DQUORLIN_BENCH=${bench ? 'ON' : 'OFF'}`,
  `-DQUORLIN_TEST_HOOKS=${tests || bench ? 'ON' : 'OFF'}`,
  `-DQUORLIN_WERROR=${process.env.CI ? 'ON' : 'OFF'}`,
  `-DQUORLIN_SANITIZE=${sanitize}`,
  // Under CI every source of ours also goes through clang-tidy (.clang-tidy).
  `-DQUORLIN_CLANG_TIDY=${process.env.CI ? 'ON' : 'OFF'}`,
];
if (have('ninja')) configure.push('-G', 'Ninja');

try {
  run('cmake', configure);
  const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
  const build = ['--build', buildDir, '--parallel', jobs];
  if (!tests && !bench) build.push('--target', 'quorlin_node');
  run('cmake', build);
} catch (e) {
  console.error('\nBuilding the add-on failed. It needs g++ (12 or newer) or clang (14 or newer), CMake 3.20+ and');
  console.error('OpenSSL 3 development files (Debian: apt-get install g++ cmake libssl-dev).');
  process.exit(1);
}
