#!/usr/bin/env node
// Builds the prebuilt binaries that `npm pack` ships (it runs this first, as
// prepack): the add-on for linux-x64 and, cross-compiled with Debian's
// g++-aarch64-linux-gnu against libssl-dev:arm64, for linux-arm64. Each is
// built with cmake-js in its own directory (build-prebuild/<platform>-<arch>/),
// stripped, and written to prebuilds/<platform>-<arch>/ under the name
// node-gyp-build matches (see lib/loader.js). Built binaries are not
// committed. The build from source of an installed package (build/Release/)
// is loaded before them. They never carry the test hooks (QUORLIN_TEST_HOOKS
// is set OFF even over a cached configuration).
//
//   node scripts/prebuild.js [--only TAG] [--require-all]
//
// A target whose compiler is missing is left out with a message; with
// --require-all (and under CI) that is an error.
'use strict';

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { prebuiltBinary } = require('../lib/loader');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const only = args.includes('--only') ? args[args.indexOf('--only') + 1] : null;
const requireAll = args.includes('--require-all') || Boolean(process.env.CI);

// What each target needs on the build machine, and how cmake-js is told.
const TARGETS = [
  { tag: 'linux-x64', hostArch: 'x64', compiler: 'g++', strip: 'strip', cmake: [] },
  {
    tag: 'linux-arm64', hostArch: 'arm64', compiler: 'aarch64-linux-gnu-g++', strip: 'aarch64-linux-gnu-strip',
    cmake: ['--arch', 'arm64', `--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`],
    needs: '/usr/lib/aarch64-linux-gnu/libcrypto.a',
  },
];

const have = (command) => spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));

let missing = 0;
for (const target of TARGETS.filter((t) => !only || t.tag === only)) {
  // The native target builds with the host's g++; another one only cross.
  const native = target.hostArch === process.arch;
  const compiler = native ? 'g++' : target.compiler;
  if (process.platform !== 'linux' || !have(compiler) || (!native && !fs.existsSync(target.needs))) {
    console.error(`prebuild: ${target.tag} left out: needs ${compiler}${target.needs ? ` and ${target.needs}` : ''}`);
    missing++;
    continue;
  }
  const out = path.join(root, 'build-prebuild', target.tag);
  const cmake = native ? [] : target.cmake;
  console.log(`prebuild: ${target.tag}`);
  execFileSync(process.execPath, [cmakeJs, 'compile', '--directory', root, '--out', out, '--config', 'Release',
    '--target', 'quorlin_node', '--parallel', jobs, '--log-level', 'warn', '--CDQUORLIN_TEST_HOOKS=OFF', ...cmake],
  { stdio: 'inherit', cwd: root });
  const dest = prebuiltBinary(root, target.tag);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.copyFileSync(path.join(out, 'Release', 'quorlin.node'), dest);
  execFileSync(native ? 'strip' : target.strip, ['--strip-unneeded', dest]);
  console.log(`prebuild: ${path.relative(root, dest)} (${fs.statSync(dest).size} bytes)`);
}
if (missing && requireAll) {
  console.error('prebuild: every prebuilt binary is required here (CI or --require-all)');
  process.exit(1);
}
