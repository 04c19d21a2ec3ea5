'use strict';
// The package's CommonJS entry: the native add-on itself, found by the loader
// (the binary built from source on this machine, else the prebuilt one for
// this platform). Its `default` is the module itself, so that a default
// import works from code compiled to CommonJS with or without
// esModuleInterop.
const addon = require('./lib/loader').loadAddon(__dirname).addon;
Object.defineProperty(addon, 'default', { value: addon, enumerable: false });
module.exports = addon;
