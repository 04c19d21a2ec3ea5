'use strict';
// Finds and loads the native add-on of a package directory through
// node-gyp-build: a binary built from source (build/Release/, made by the
// install step or `npm rebuild quorlin --build-from-source`) comes first, then
// the prebuilt binary of prebuilds/<platform>-<arch>/ that fits the running
// host best (its file name carries the tags node-gyp-build matches: `napi`
// for any Node-API runtime, Node.js and Electron alike, and the C library,
// `glibc`). Every module of the package loads the add-on through here.
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

// The prebuilt binaries' file name, as prebuildify writes it for a Node-API
// add-on with the C library tagged. node-gyp-build reads the tags; the first
// part, the package name, it ignores.
function prebuildName({ libc = 'glibc' } = {}) {
  return `quorlin.napi.${libc}.node`;
}

function platformTag(platform = process.platform, arch = process.arch) {
  return `${platform}-${arch}`;
}

const prebuiltBinary = (root, tag = platformTag()) => path.join(root, 'prebuilds', tag, prebuildName());
const builtBinary = (root) => path.join(root, 'build', 'Release', 'quorlin.node');

const INSTALL_ADVICE =
  'To build it from source, install a C++20 compiler (g++ 12+ or clang 14+), CMake 3.20+ and the ' +
  'OpenSSL 3 development files (Debian/Ubuntu: `apt-get install g++ cmake libssl-dev`), then run ' +
  '`npm rebuild quorlin --build-from-source` in your project (or `npm install` in the package directory).';

// The code of the error that loading throws when no binary fits or loads.
const notFoundCode = 'QUORLIN_ADDON_NOT_FOUND';

function notFound(root, reason) {
  const error = new Error(
    `quorlin: no usable native add-on for ${platformTag()} in ${root}: ${reason}\n${INSTALL_ADVICE}`);
  error.code = notFoundCode;
  return error;
}

// The binary node-gyp-build picks for this host, and which kind it is;
// throws QUORLIN_ADDON_NOT_FOUND when none fits.
function findAddon(root) {
  let file;
  try {
    file = nodeGypBuild.resolve(root);
  } catch (e) {
    throw notFound(root, `not found (${e.message.trim().replace(/\s+/g, ' ')})`);
  }
  const kind = path.relative(root, file).startsWith(`prebuilds${path.sep}`) ? 'prebuilt' : 'built from source';
  return { file, kind };
}

// Loads the binary findAddon picks; returns { addon, file, kind }. Throws
// QUORLIN_ADDON_NOT_FOUND, naming the binary and why, with what to install.
function loadAddon(root) {
  const found = findAddon(root);
  try {
    return { addon: require(found.file), ...found };
  } catch (e) {
    throw notFound(root, `${found.file} (${found.kind}) failed to load: ${e.message}`);
  }
}

module.exports = {
  builtBinary, findAddon, loadAddon, notFoundCode, platformTag, prebuildName, prebuiltBinary, INSTALL_ADVICE,
};
