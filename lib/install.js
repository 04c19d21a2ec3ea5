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

const root = path.resolve(__dirname, '..');
const buildFromSource = process.env.npm_config_build_from_source === 'true' || process.argv.includes('--build-from-source');

// Loads the add-on in a child process, so that a binary that crashes on load
// cannot take the install step with it. Returns null when it loads, else why not.
function probe() {
  const source = `require(${JSON.stringify(path.join(__dirname, 'loader.js'))}).loadAddon(${JSON.stringify(root)})`;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8' });
  if (result.status === 0) return null;
  return (result.stderr.match(/quorlin: [^\n]*/) || [result.stderr.trim() || `exit status ${result.status}`])[0];
}

function build() {
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    console.error('quorlin: cmake-js is missing (a dependency of the package): cannot build from source');
    return 1;
  }
  const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
  const args = [cmakeJs, 'compile', '--directory', root, '--out', path.join(root, 'build'), '--config', 'Release',
    '--target', 'quorlin_node', '--parallel', jobs];
  console.log(`quorlin: building the add-on from source: cmake-js ${args.slice(1).join(' ')}`);
  return spawnSync(process.execPath, args, { stdio: 'inherit', cwd: root }).status ?? 1;
}

let why = buildFromSource ? null : probe();
if (!buildFromSource && why === null) {
  console.log(`quorlin: using ${path.relative(root, require('./loader').findAddon(root).file)}`);
  process.exit(0);
}
if (why) console.log(`quorlin: ${why.replace(/^quorlin: /, '')}; building from source`);
const status = build();
why = status === 0 ? probe() : `the build from source failed (exit status ${status})`;
if (why === null) process.exit(0);
console.error(`quorlin: ${why.replace(/^quorlin: /, '')}`);
if (buildFromSource) process.exit(1);
console.error('quorlin: the package is installed without a usable binary; loading it throws QUORLIN_ADDON_NOT_FOUND ' +
  `until it is built:\n${require('./loader').INSTALL_ADVICE}`);
