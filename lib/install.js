#!/usr/bin/env node
// The package's install step. When a binary fits this host (a prebuilt one
// that ships in prebuilds/, or one built here before) and loads, there is
// nothing to do. Otherwise, and always under `--build-from-source`, the
// add-on is built from source with cmake-js (Node-API headers from the
// node-api-headers package: nothing is downloaded).
//
// A build that fails (no compiler, say) does not fail the install unless the
// build was asked for with --build-from-source: npm would roll the package
// back, and the project would never see the error that loading the package
// throws (QUORLIN_ADDON_NOT_FOUND, with what to install).
'use strict';

const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { INSTALL_ADVICE, notFoundCode } = require('./loader');

const root = path.resolve(__dirname, '..');
const buildFromSource =
  process.env.npm_config_build_from_source === 'true' || process.argv.includes('--build-from-source');

// Loads the add-on in a child process, so that a binary that crashes while
// loading cannot take the install step with it. Returns the binary's path
// relative to the package when it loads, else throws why it does not.
function probe() {
  const loader = JSON.stringify(path.join(__dirname, 'loader.js'));
  const source = `const found = require(${loader}).loadAddon(${JSON.stringify(root)});
    console.log(require('node:path').relative(${JSON.stringify(root)}, found.file));`;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8' });
  if (result.status === 0) return result.stdout.trim();
  const reason = /quorlin: ([^\n]*)/.exec(result.stderr);
  throw new Error(reason ? reason[1] : `loading the add-on ended with status ${result.status}: ${result.stderr.trim()}`);
}

// `cmake-js compile`: a Release build of the add-on into build/Release/.
function build() {
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    console.error('quorlin: cmake-js (a dependency of the package) is missing: cannot build from source');
    return false;
  }
  const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
  // A release build: never the test hooks, even over a test build's cached configuration.
  const args = ['compile', '--directory', root, '--out', path.join(root, 'build'), '--config', 'Release',
    '--target', 'quorlin_node', '--parallel', jobs, '--CDQUORLIN_TEST_HOOKS=OFF'];
  console.log(`quorlin: building the add-on from source: cmake-js ${args.join(' ')}`);
  return spawnSync(process.execPath, [cmakeJs, ...args], { stdio: 'inherit', cwd: root }).status === 0;
}

function main() {
  if (!buildFromSource) {
    try {
      console.log(`quorlin: using ${probe()}`);
      return 0;
    } catch (e) {
      console.log(`quorlin: ${e.message.split('\n')[0]}; building from source`);
    }
  }
  try {
    if (!build()) throw new Error('the build from source failed');
    console.log(`quorlin: built ${probe()}`);
    return 0;
  } catch (e) {
    console.error(`quorlin: ${e.message}`);
    if (buildFromSource) return 1;
    console.error(`quorlin: the package is installed without a usable binary; loading it throws ${notFoundCode} ` +
      `until it is built.\n${INSTALL_ADVICE}`);
    return 0;
  }
}

process.exitCode = main();
