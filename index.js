'use strict';
// The package's CommonJS entry: the native add-on itself, found by the loader
// (a prebuilt binary for this platform, else the one `npm install` built).
module.exports = require('./lib/loader').loadAddon(__dirname).addon;
