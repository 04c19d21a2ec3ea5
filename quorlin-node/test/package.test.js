// The package as a user installs it: `npm pack` holds what the build needs
// and nothing of the tests; the tarball installs offline into a fresh
// project, where its install step builds the add-on from source; require and
// import both load it there; the loader prefers a prebuilt binary for the
// platform, falls back to the built one, and says what to install when
// neither is usable.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const tag = `${process.platform}-${process.arch}`;

// npm and node with the environment of a user's shell: no variables of an
// npm process that may be running this test.
function run(command, args, cwd) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^npm_/i.test(k)));
  const result = spawnSync(command, args, { cwd, env, encoding: 'utf8', maxBuffer: 64 << 20 });
  return { ...result, output: `${result.stdout}${result.stderr}` };
}

function node(cwd, source, { module = false } = {}) {
  const args = module ? ['--input-type=module', '-e', source] : ['-e', source];
  return run(process.execPath, args, cwd);
}

// What a fresh project sees of the package.
const SMOKE = `
  const s = new quorlin.TESKSession(quorlin.TESK_PROTOCOL_VERSION, '1', '2', quorlin.generateP256Keypair());
  const kp = s.getSerializedKeyPackage();
  console.log(JSON.stringify({ version: quorlin.VERSION, session: String(s), keyPackage: kp.length,
    sameClass: typeof TESKSession === 'undefined' || TESKSession === quorlin.TESKSession }));
`;
const EXPECTED_SESSION = 'TESKSession { protocolVersion: 1, userId: 1, channelId: 2, ready: false, status: INACTIVE }';

function smoke(cwd, module) {
  const source = module
    ? `import quorlin, { TESKSession } from 'quorlin';\n${SMOKE}`
    : `const quorlin = require('quorlin');\n${SMOKE}`;
  const result = node(cwd, source, { module });
  assert.equal(result.status, 0, result.output);
  const seen = JSON.parse(result.stdout);
  assert.equal(seen.version, require(path.join(root, 'package.json')).version);
  assert.equal(seen.session, EXPECTED_SESSION);
  assert.ok(seen.keyPackage > 100);
  assert.equal(seen.sameClass, true);
}

test('npm pack yields a package that installs offline and works', { timeout: 15 * 60 * 1000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-package-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));

  const packed = run('npm', ['pack', '--json', '--pack-destination', work], root);
  assert.equal(packed.status, 0, packed.output);
  const [{ filename, files }] = JSON.parse(packed.stdout);
  const paths = files.map((f) => f.path);
  const shipsPrebuilt = paths.includes(`prebuilds/${tag}/quorlin.node`);

  await t.test('the tarball holds the sources the build needs and nothing of the tests', () => {
    for (const needed of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'lib/loader.js', 'lib/install.js',
      'server/index.js', 'server/index.mjs', 'server/index.d.ts', 'server/index.d.mts',
      'scripts/build.js', 'CMakeLists.txt', 'README.md', 'CHANGELOG.md', 'base/CMakeLists.txt', 'crypto/CMakeLists.txt',
      'mls/CMakeLists.txt', 'quorlin/CMakeLists.txt', 'quorlin-node/CMakeLists.txt', 'quorlin-node/src/module.cc']) {
      assert.ok(paths.includes(needed), `${needed} is not packed`);
    }
    for (const dir of ['base', 'crypto', 'mls', 'quorlin']) {
      assert.ok(paths.some((p) => p.startsWith(`${dir}/src/`)), `${dir}/src is not packed`);
    }
    const testOnly = paths.filter((p) =>
      /(^|\/)test\//.test(p) || /^(build[^/]*|bench|fuzz|demo|testing|node_modules|\.ci)\//.test(p) || p.endsWith('.tgz'));
    assert.deepEqual(testOnly, []);
  });

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  // A project installed from its lockfile caches the dependencies' tarballs
  // but not their registry metadata, which resolving a range offline needs.
  const lock = require(path.join(root, 'package-lock.json'));
  const runtime = Object.entries(lock.packages).filter(([where, info]) => where.startsWith('node_modules/') && !info.dev)
    .map(([where, info]) => `${where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length)}@${info.version}`);
  const cached = run('npm', ['cache', 'add', ...runtime], app);
  assert.equal(cached.status, 0, cached.output);
  const installed = run('npm', ['install', '--offline', '--no-audit', '--no-fund', path.join(work, filename)], app);
  assert.equal(installed.status, 0, installed.output);
  const pkg = path.join(app, 'node_modules', 'quorlin');
  const loader = require(path.join(pkg, 'lib', 'loader.js'));
  const built = loader.builtBinary(pkg);
  const prebuilt = loader.prebuiltBinary(pkg);
  const loadedKind = () => {
    const result = node(pkg, `console.log(require('./lib/loader.js').loadAddon(process.cwd()).kind)`);
    assert.equal(result.status, 0, result.output);
    return result.stdout.trim();
  };

  await t.test('the install step builds from source unless a prebuilt binary ships', () => {
    assert.equal(fs.existsSync(built), !shipsPrebuilt);
    assert.equal(loadedKind(), shipsPrebuilt ? 'prebuilt' : 'built from source');
  });

  await t.test('require and import both load the installed package', () => {
    smoke(app, false);
    smoke(app, true);
  });

  await t.test('quorlin/server loads from the installed package and serves a call', () => {
    const source = (load) => `${load}
      const keys = quorlin.generateP256Keypair();
      const server = new CallServer({ serverId: '7', signingKeyPair: keys });
      server.externalSender('2').then((sender) => {
        const s = new quorlin.TESKSession(1, '1', '2');
        s.setExternalSender(sender);
        console.log(s.status === quorlin.SessionStatus.PENDING && sender.includes(keys.public));
      });`;
    const cjs = node(app, source("const quorlin = require('quorlin'); const { CallServer } = require('quorlin/server');"));
    assert.equal(cjs.stdout.trim(), 'true', cjs.output);
    const esm = node(app, source("import quorlin from 'quorlin'; import { CallServer } from 'quorlin/server';"), { module: true });
    assert.equal(esm.stdout.trim(), 'true', esm.output);
  });

  await t.test('the loader takes a prebuilt binary first and the built one when that does not load', () => {
    if (!shipsPrebuilt) {
      fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
      fs.copyFileSync(built, prebuilt);
    }
    assert.equal(loadedKind(), 'prebuilt');
    // With a prebuilt binary that loads, the install step builds nothing.
    fs.rmSync(path.join(pkg, 'build'), { recursive: true, force: true });
    const reinstall = node(pkg, `require('./lib/install.js')`);
    assert.equal(reinstall.status, 0, reinstall.output);
    assert.match(reinstall.stdout, /using the prebuilt binary/);
    assert.equal(fs.existsSync(built), false);
    smoke(app, false);
    // A prebuilt binary that does not load gives way to the built one.
    fs.mkdirSync(path.dirname(built), { recursive: true });
    fs.renameSync(prebuilt, built);
    fs.writeFileSync(prebuilt, 'not a shared object');
    assert.equal(loadedKind(), 'built from source');
    smoke(app, true);
  });

  await t.test('without a usable binary, loading says what to install, and the advice works', () => {
    fs.rmSync(built);
    for (const module of [false, true]) {
      const source = module ? `import 'quorlin';` : `require('quorlin');`;
      const result = node(app, source, { module });
      assert.notEqual(result.status, 0);
      for (const advice of [/no usable native add-on for /, /failed to load/, /not found/, /g\+\+ 12\+ or clang 14\+/,
        /CMake/, /libssl-dev/, /npm rebuild quorlin/, /npm install/]) {
        assert.match(result.stderr, advice);
      }
    }
    // The prebuilt binary that does not load is still there: the install step says so and builds.
    const rebuilt = run('npm', ['rebuild', 'quorlin', '--offline', '--foreground-scripts'], app);
    assert.equal(rebuilt.status, 0, rebuilt.output);
    assert.match(rebuilt.output, /the prebuilt binary does not load here/);
    assert.equal(loadedKind(), 'built from source');
    smoke(app, false);
  });
});
