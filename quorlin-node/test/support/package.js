// The package as a user gets it, for the tests that install it: the packed
// tarball, a fresh project that installs it offline, a PATH without any
// compiler, and the code blocks of the README.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const pkg = require(path.join(root, 'package.json'));
const tag = `${process.platform}-${process.arch}`;

// Commands with the environment of a user's shell: no variables of an npm
// process that may be running this test.
function run(command, args, { cwd, env = {} } = {}) {
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^npm_/i.test(k)));
  const result = spawnSync(command, args, { cwd, env: { ...base, ...env }, encoding: 'utf8', maxBuffer: 64 << 20 });
  return { ...result, output: `${result.stdout}${result.stderr}${result.error ? result.error.message : ''}` };
}

function mustRun(command, args, options) {
  const result = run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.output}`);
  return result;
}

// The prebuilt binaries the tarball must carry (scripts/prebuild.js makes
// them; scripts/test.js runs it before the tests).
const PREBUILT_TAGS = ['linux-x64', 'linux-arm64'];

// Packs the working tree into `dir` as `npm pack` does, without its prepack
// step (the prebuilt binaries are made once, before the tests run).
function packTarball(dir) {
  const packed = mustRun('npm', ['pack', '--ignore-scripts', '--json', '--pack-destination', dir], { cwd: root });
  const [{ filename, files }] = JSON.parse(packed.stdout);
  return { tarball: path.join(dir, filename), paths: files.map((f) => f.path) };
}

// A fresh project in `dir` that can install the tarball offline: every
// dependency the package needs at run time is put in npm's cache first (a
// project installed from its lockfile caches the tarballs, but not the
// registry metadata that resolving a range offline needs).
function freshProject(dir, name = 'app') {
  const app = path.join(dir, name);
  fs.mkdirSync(app, { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  const lock = require(path.join(root, 'package-lock.json'));
  const runtime = Object.entries(lock.packages)
    .filter(([key, entry]) => key.startsWith('node_modules/') && !entry.dev)
    .map(([key, entry]) => `${key.replace(/^.*node_modules\//, '')}@${entry.version}`);
  mustRun('npm', ['cache', 'add', ...new Set(runtime)], { cwd: app });
  return app;
}

function installTarball(app, tarball, { ignoreScripts = false, env } = {}) {
  const args = ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts'];
  if (ignoreScripts) args.push('--ignore-scripts');
  return run('npm', [...args, tarball], { cwd: app, env });
}

// A PATH with every program of the current one but the compilers and build
// tools, so that nothing can be built from source under it.
const BUILD_TOOL = /^(cc|c\+\+|gcc|g\+\+|cpp|clang|clang\+\+|ld|make|gmake|cmake|ninja|[\w-]+-(gcc|g\+\+|c\+\+))([-.\d]*)$/;
function pathWithoutCompilers(dir) {
  const bin = path.join(dir, 'bin-without-compilers');
  fs.mkdirSync(bin, { recursive: true });
  for (const entry of (process.env.PATH || '').split(path.delimiter).filter(Boolean)) {
    let names = [];
    try {
      names = fs.readdirSync(entry);
    } catch {
      continue;
    }
    for (const name of names) {
      const link = path.join(bin, name);
      if (BUILD_TOOL.test(name) || fs.existsSync(link)) continue;
      fs.symlinkSync(path.join(entry, name), link);
    }
  }
  for (const tool of ['cc', 'c++', 'g++', 'cmake']) {
    assert.notEqual(run(tool, ['--version'], { env: { PATH: bin } }).status, 0, `${tool} is still on the PATH`);
  }
  return bin;
}

// The README's fenced code blocks: { lang, code, line, runnable }. A block is
// runnable when the line just before its opening fence is the HTML comment
// `<!-- runnable -->` (GitHub shows nothing of it): readme.test.js runs those
// in a project that installed the package, and types.test.js type-checks
// them with every ```ts block.
function readmeBlocks(text = fs.readFileSync(path.join(root, 'README.md'), 'utf8')) {
  const lines = text.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(\w+)\s*$/.exec(lines[i]);
    if (!open) continue;
    const end = lines.indexOf('```', i + 1);
    assert.ok(end > i, `README.md:${i + 1}: the code block is not closed`);
    blocks.push({ lang: open[1], code: lines.slice(i + 1, end).join('\n') + '\n', line: i + 1,
      runnable: i > 0 && lines[i - 1].trim() === '<!-- runnable -->' });
    i = end;
  }
  return blocks;
}

// Whether a block of JavaScript or TypeScript is an ES module.
const isModule = (code) => /^\s*(import|export)\s/m.test(code);

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = {
  PREBUILT_TAGS, freshProject, installTarball, isModule, mustRun, packTarball, pathWithoutCompilers, pkg,
  readmeBlocks, root, run, tag, tempDir,
};
