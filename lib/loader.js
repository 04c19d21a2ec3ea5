'use strict';
// Finds and loads the native add-on of a package directory. A prebuilt
// binary for the running platform comes first (prebuilds/<platform>-<arch>/,
// made by `npm run prebuild`; Electron loads the same Node-API binary), the
// one built from source by `npm install` (build/addon/) second. Every other
// module of the package loads the add-on through here.
const fs = require('node:fs');
const path = require('node:path');

const BINARY = 'quorlin.node';

function platformTag(platform = process.platform, arch = process.arch) {
  return `${platform}-${arch}`;
}

const prebuiltBinary = (root) => path.join(root, 'prebuilds', platformTag(), BINARY);
const builtBinary = (root) => path.join(root, 'build', 'addon', BINARY);

// The places a binary may be, in the order they are tried.
function binaryCandidates(root) {
  return [
    { kind: 'prebuilt', file: prebuiltBinary(root) },
    { kind: 'built from source', file: builtBinary(root) },
  ];
}

const INSTALL_ADVICE =
  'To build it from source, install a C++20 compiler (g++ 12+ or clang 14+), CMake 3.20+ and the ' +
  'OpenSSL 3 development files (Debian/Ubuntu: `apt-get install g++ cmake libssl-dev`), then run ' +
  '`npm rebuild quorlin` in your project (or `npm install` in the package directory).';

// Loads the first candidate that exists and loads; returns { addon, file, kind }.
// Throws one error naming every place looked at, with what to install.
function loadAddon(root) {
  const tried = [];
  for (const candidate of binaryCandidates(root)) {
    if (!fs.existsSync(candidate.file)) {
      tried.push(`  ${candidate.file} (${candidate.kind}): not found`);
      continue;
    }
    try {
      return { addon: require(candidate.file), ...candidate };
    } catch (e) {
      tried.push(`  ${candidate.file} (${candidate.kind}): failed to load: ${e.message}`);
    }
  }
  const error = new Error(
    `quorlin: no usable native add-on for ${platformTag()}. Looked at:\n${tried.join('\n')}\n${INSTALL_ADVICE}`);
  error.code = 'QUORLIN_ADDON_NOT_FOUND';
  throw error;
}

module.exports = { binaryCandidates, builtBinary, loadAddon, platformTag, prebuiltBinary };
