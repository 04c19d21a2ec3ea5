#!/usr/bin/env node
// Builds the add-on from source and copies it to prebuilds/<platform>-<arch>/,
// where the loader looks first, so that `npm pack` then yields a package that
// installs without a compiler on this platform (Node.js and Electron alike).
// Prebuilt binaries are not committed. While prebuilds/ holds a binary for
// this machine it is loaded instead of build/addon/: delete it after packing.
//
//   node scripts/prebuild.js        (npm run prebuild)
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { builtBinary, prebuiltBinary } = require('../lib/loader');

const root = path.resolve(__dirname, '..');
execFileSync(process.execPath, [path.join(__dirname, 'build.js')], { stdio: 'inherit', cwd: root });

const prebuilt = prebuiltBinary(root);
fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
fs.copyFileSync(builtBinary(root), prebuilt);
console.log(`prebuilt binary: ${path.relative(root, prebuilt)}`);
console.log('It is loaded before build/addon/ from now on; delete prebuilds/ once the package is packed.');
