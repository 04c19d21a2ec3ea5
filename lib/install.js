#!/usr/bin/env node
// The package's install step: a package that carries a prebuilt binary for
// this platform, and that binary loads, needs no compiler; otherwise the
// add-on is built from source (scripts/build.js).
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { prebuiltBinary } = require('./loader');

const root = path.resolve(__dirname, '..');
const prebuilt = prebuiltBinary(root);

try {
  require(prebuilt);
  console.log(`quorlin: using the prebuilt binary ${path.relative(root, prebuilt)}`);
} catch (e) {
  if (e.code !== 'MODULE_NOT_FOUND') console.log(`quorlin: the prebuilt binary does not load here (${e.message}); building from source`);
  const build = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { stdio: 'inherit', cwd: root });
  process.exit(build.status ?? 1);
}
