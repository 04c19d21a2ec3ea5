'use strict';
// Loads the native add-on built from source by `npm install`.
const path = require('node:path');

const candidates = [path.join(__dirname, 'build', 'addon', 'quorlin.node')];

let addon;
let lastError;
for (const candidate of candidates) {
  try {
    addon = require(candidate);
    break;
  } catch (e) {
    lastError = e;
  }
}
if (!addon) {
  const error = new Error(
    'quorlin: the native add-on is not built. Run `npm install` in the package directory ' +
      '(it needs g++ or clang, CMake and libssl-dev). Cause: ' + (lastError && lastError.message));
  error.cause = lastError;
  throw error;
}
module.exports = addon;
