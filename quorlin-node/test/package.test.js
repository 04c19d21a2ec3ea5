// The package as a user installs it: `npm pack` carries the prebuilt
// binaries (linux-x64, linux-arm64), what a build from source needs, and
// nothing of the tests. The tarball installs offline into a fresh project
// with no compiler on the PATH, with install scripts and without them, and
// the prebuilt binary loads there through require and import (the arm64 one
// under qemu-user with Debian's arm64 Node.js). Without a binary that fits,
// the install still succeeds and loading throws QUORLIN_ADDON_NOT_FOUND with
// what to do; doing that (a build from source through cmake-js) works offline.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  PREBUILT_TAGS, freshProject, installTarball, mustRun, packTarball, pathWithoutCompilers, pkg, root, run, tag,
  tempDir,
} = require('./support/package');

const node = (cwd, source, { module = false, env } = {}) =>
  run(process.execPath, module ? ['--input-type=module', '-e', source] : ['-e', source], { cwd, env });

// What a fresh project sees of the package.
const SMOKE = `
  const s = new quorlin.TESKSession(quorlin.TESK_PROTOCOL_VERSION, '1', '2', quorlin.generateP256Keypair());
  const kp = s.getSerializedKeyPackage();
  console.log(JSON.stringify({ version: quorlin.VERSION, session: String(s), keyPackage: kp.length,
    sameClass: typeof TESKSession === 'undefined' || TESKSession === quorlin.TESKSession,
    kind: loaderOf(require).findAddon(packageDirOf(require)).kind }));
`;
// The installed package's directory and its loader, as the snippets above
// and below find them (the package exports no lib/ subpath).
const HELPERS = `
  const packageDirOf = (req) => req('node:path').dirname(req.resolve('quorlin/package.json'));
  const loaderOf = (req) => req(req('node:path').join(packageDirOf(req), 'lib', 'loader.js'));
`;
// The oldest glibc the prebuilt binaries load with (README, "Platforms").
const GLIBC_FLOOR = '2.35';
const EXPECTED_SESSION = 'TESKSession { protocolVersion: 1, userId: 1, channelId: 2, ready: false, status: INACTIVE }';

function smoke(cwd, kind) {
  for (const module of [false, true]) {
    const source = module
      ? `import quorlin, { TESKSession } from 'quorlin';\nimport { createRequire } from 'node:module';\n` +
        `const require = createRequire(process.cwd() + '/');\n${HELPERS}${SMOKE}`
      : `const quorlin = require('quorlin');\n${HELPERS}${SMOKE}`;
    const result = node(cwd, source, { module });
    assert.equal(result.status, 0, result.output);
    const seen = JSON.parse(result.stdout);
    assert.deepEqual(seen, { version: pkg.version, session: EXPECTED_SESSION, keyPackage: seen.keyPackage,
      sameClass: true, kind });
    assert.ok(seen.keyPackage > 100);
  }
}

// Loading without a usable binary: the documented error with its advice.
function assertNotFound(app) {
  for (const module of [false, true]) {
    const result = node(app, module ? `import 'quorlin';` : `require('quorlin');`, { module });
    assert.notEqual(result.status, 0, result.output);
    for (const advice of [/QUORLIN_ADDON_NOT_FOUND/, /no usable native add-on for linux-/, /No native build was found/,
      /g\+\+ 12\+ or clang 14\+/, /CMake 3\.20\+/, /libssl-dev/, /npm rebuild quorlin --build-from-source/]) {
      assert.match(result.stderr, advice);
    }
  }
}

// The installed package's directory in `app`.
const installedIn = (app) => path.join(app, 'node_modules', 'quorlin');

// The arm64 Node.js of Debian, unpacked (scripts/arm64_node.sh), and
// qemu-user to run it; null, with the reason, when this machine lacks them.
function arm64Node(t) {
  const sysroot = path.join(root, 'build-prebuild', 'arm64-node');
  const missing = run('qemu-aarch64', ['--version']).status !== 0 ? 'qemu-aarch64 is not installed (qemu-user)'
    : run('bash', [path.join(root, 'scripts', 'arm64_node.sh'), sysroot]).status !== 0
      ? "Debian's arm64 nodejs could not be unpacked (scripts/arm64_node.sh)" : null;
  if (!missing) return (args, cwd) => run('qemu-aarch64', ['-L', sysroot, path.join(sysroot, 'usr/bin/node'), ...args], { cwd });
  assert.ok(!process.env.CI, missing);
  t.skip(missing);
  return null;
}

test('the packed tarball installs offline and loads its prebuilt binary', { timeout: 20 * 60 * 1000 }, async (t) => {
  const work = tempDir(t, 'quorlin-package-');
  const { tarball, paths } = packTarball(work);
  const noCompiler = { PATH: pathWithoutCompilers(work) };

  await t.test('the tarball holds the prebuilt binaries, the sources a build needs, and nothing of the tests', () => {
    for (const needed of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'lib/loader.js',
      'lib/install.js', 'server/index.js', 'server/index.mjs', 'server/index.d.ts', 'server/index.d.mts', 'CMakeLists.txt', 'README.md', 'CHANGELOG.md', 'base/CMakeLists.txt', 'crypto/CMakeLists.txt',
      'mls/CMakeLists.txt', 'quorlin/CMakeLists.txt', 'quorlin-node/CMakeLists.txt', 'quorlin-node/src/module.cc']) {
      assert.ok(paths.includes(needed), `${needed} is not packed`);
    }
    for (const dir of ['base', 'crypto', 'mls', 'quorlin']) {
      assert.ok(paths.some((p) => p.startsWith(`${dir}/src/`)), `${dir}/src is not packed`);
    }
    const prebuilt = paths.filter((p) => p.startsWith('prebuilds/'));
    const expected = PREBUILT_TAGS.map((t) => `prebuilds/${t}/quorlin.napi.glibc.node`);
    if (process.env.CI) assert.deepEqual(prebuilt.sort(), expected.sort());
    else assert.ok(prebuilt.includes(`prebuilds/${tag}/quorlin.napi.glibc.node`), 'run node scripts/prebuild.js first');
    const testOnly = paths.filter((p) => /(^|\/)test\//.test(p) ||
      /^(build[^/]*|bench|fuzz|demo|testing|node_modules|\.ci|scripts|cmake)\//.test(p) || p.endsWith('.tgz'));
    assert.deepEqual(testOnly, []);
  });

  await t.test('the prebuilt binaries need nothing of the system but glibc 2.35, as the README says', (t) => {
    const unpacked = path.join(work, 'binaries');
    fs.mkdirSync(unpacked);
    mustRun('tar', ['-xzf', tarball, '-C', unpacked, 'package/prebuilds']);
    const binaries = fs.readdirSync(path.join(unpacked, 'package', 'prebuilds'))
      .map((dir) => path.join(unpacked, 'package', 'prebuilds', dir, 'quorlin.napi.glibc.node'));
    if (run('objdump', ['--version']).status !== 0) return t.skip('objdump is not installed (binutils)');
    const floor = GLIBC_FLOOR.split('.').map(Number);
    for (const binary of binaries) {
      const imports = mustRun('objdump', ['-T', binary]).stdout;
      const versions = [...new Set(imports.match(/GLIBC_[\d.]+/g))].map((v) => v.slice(6).split('.').map(Number));
      const newer = versions.filter(([major, minor = 0]) => major > floor[0] || (major === floor[0] && minor > floor[1]));
      assert.deepEqual(newer, [], `${binary} imports symbols of a glibc newer than ${GLIBC_FLOOR}`);
      // libstdc++, libgcc and libcrypto are inside; only the C library and its loader are needed.
      const needed = mustRun('objdump', ['-p', binary]).stdout.match(/NEEDED\s+\S+/g).map((l) => l.split(/\s+/)[1]);
      assert.deepEqual(needed.filter((lib) => !/^(libc\.so\.6|ld-linux-[\w-]+\.so\.\d)$/.test(lib)), [], binary);
    }
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
    assert.match(readme, new RegExp(`linux-x64, glibc ≥ ${GLIBC_FLOOR.replace('.', '\\.')}`));
    assert.match(readme, new RegExp(`linux-arm64, glibc ≥ ${GLIBC_FLOOR.replace('.', '\\.')}`));
  });

  const withScripts = freshProject(work, 'with-scripts');
  const withoutScripts = freshProject(work, 'without-scripts');

  await t.test('with no compiler on the PATH it installs, with install scripts and without', () => {
    const installed = installTarball(withScripts, tarball, { env: noCompiler });
    assert.equal(installed.status, 0, installed.output);
    assert.match(installed.output, new RegExp(`quorlin: using prebuilds/${tag}/quorlin\\.napi\\.glibc\\.node`));
    assert.equal(fs.existsSync(path.join(installedIn(withScripts), 'build')), false, 'the install step built');
    smoke(withScripts, 'prebuilt');

    const bare = installTarball(withoutScripts, tarball, { ignoreScripts: true, env: noCompiler });
    assert.equal(bare.status, 0, bare.output);
    smoke(withoutScripts, 'prebuilt');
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
    const cjs = node(withoutScripts, source("const quorlin = require('quorlin'); const { CallServer } = require('quorlin/server');"));
    assert.equal(cjs.stdout.trim(), 'true', cjs.output);
    const esm = node(withoutScripts, source("import quorlin from 'quorlin'; import { CallServer } from 'quorlin/server';"),
      { module: true });
    assert.equal(esm.stdout.trim(), 'true', esm.output);
  });

  await t.test('the linux-arm64 binary loads under qemu-user and carries a call', (t) => {
    const arm64 = arm64Node(t);
    if (!arm64) return;
    // A two-member call: Alice adds Bob through the package's own server
    // call, then one frame crosses each way.
    const call = `${HELPERS}
      const q = require('quorlin');
      const server = new q.ServerCall('7', '9', q.generateP256Keypair());
      const [alice, bob] = ['1', '2'].map((id) => new q.TESKSession(q.TESK_PROTOCOL_VERSION, id, '7'));
      alice.setExternalSender(server.externalSender());
      bob.setExternalSender(server.externalSender());
      server.setCreator(alice.userId);
      const { batch } = server.propose({ add: [{ userId: bob.userId, keyPackage: bob.getSerializedKeyPackage() }] });
      const { commit, welcome } = alice.processProposals(q.ProposalsOperationType.APPEND, batch, [bob.userId]);
      const verdict = server.processCommit(alice.userId, commit, welcome);
      if (!verdict.accepted) throw new Error(verdict.reason);
      alice.processCommit(commit);
      bob.processWelcome(welcome);
      const frame = Buffer.from('0000000165b8a1b2c3d4e5f6', 'hex');
      const there = bob.decrypt('1', q.MediaType.VIDEO, alice.encrypt(q.MediaType.VIDEO, q.Codec.H264, frame));
      const back = alice.decrypt('2', q.MediaType.AUDIO, bob.encryptOpus(Buffer.from([0x78, 1, 2, 3])));
      const file = loaderOf(require).findAddon(packageDirOf(require)).file;
      console.log(JSON.stringify({ arch: process.arch, file: require('node:path').relative(process.cwd(), file),
        there: there.equals(frame), back: back.toString('hex'), codes: alice.voicePrivacyCode === bob.voicePrivacyCode }));
    `;
    const result = arm64(['-e', call], withoutScripts);
    assert.equal(result.status, 0, result.output);
    assert.deepEqual(JSON.parse(result.stdout), { arch: 'arm64',
      file: 'node_modules/quorlin/prebuilds/linux-arm64/quorlin.napi.glibc.node', there: true, back: '78010203',
      codes: true });
  });

  // The same package without the prebuilt binaries: as a platform that none fits sees it.
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  mustRun('tar', ['-xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds'), { recursive: true, force: true });
  const bareTarball = path.join(work, 'without-prebuilds.tgz');
  mustRun('tar', ['-czf', bareTarball, '-C', unpacked, 'package']);

  await t.test('when no binary fits, the install still succeeds and loading says what to do', () => {
    const bare = freshProject(work, 'nothing-fits-no-scripts');
    const installed = installTarball(bare, bareTarball, { ignoreScripts: true, env: noCompiler });
    assert.equal(installed.status, 0, installed.output);
    assertNotFound(bare);

    // With scripts, the build from source fails for want of a compiler: the
    // package stays installed (npm does not roll it back) and says so.
    const failing = installTarball(withScripts, bareTarball, { env: noCompiler });
    assert.equal(failing.status, 0, failing.output);
    assert.match(failing.output, /building from source/);
    assert.match(failing.output, /installed without a usable binary; loading it throws QUORLIN_ADDON_NOT_FOUND/);
    assert.ok(fs.existsSync(path.join(installedIn(withScripts), 'package.json')));
    assertNotFound(withScripts);
  });

  await t.test('the advice works: a build from source through cmake-js, offline, downloading nothing', () => {
    // Every download would go to a proxy that is not there.
    const noNetwork = { HTTP_PROXY: 'http://127.0.0.1:9', HTTPS_PROXY: 'http://127.0.0.1:9',
      http_proxy: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9' };
    const rebuilt = run('npm', ['rebuild', 'quorlin', '--build-from-source', '--offline', '--foreground-scripts'],
      { cwd: withScripts, env: noNetwork });
    assert.equal(rebuilt.status, 0, rebuilt.output);
    assert.match(rebuilt.output, /building the add-on from source: cmake-js compile/);
    assert.ok(fs.existsSync(path.join(installedIn(withScripts), 'build', 'Release', 'quorlin.node')));
    smoke(withScripts, 'built from source');

    // Asked for explicitly, a build that cannot run fails the command.
    const refused = run('npm', ['rebuild', 'quorlin', '--build-from-source', '--offline', '--foreground-scripts'],
      { cwd: withScripts, env: { ...noCompiler, ...noNetwork } });
    assert.notEqual(refused.status, 0, refused.output);
  });
});
