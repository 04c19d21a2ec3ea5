// The TypeScript declarations: the typed usage examples and the README's
// snippets compile with `tsc --strict` against the packed package under
// `module` commonjs, node16 and bundler (and the lines the usage example
// marks as refused stay type errors); @arethetypeswrong/cli finds no problem
// in the tarball for any entry point; and index.d.ts declares exactly what
// the module exports at run time: the export names, the enumeration values,
// the constants' literal types, the class members with their kinds, and the
// keys of the objects that members return.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');
const { isModule, mustRun, packTarball, pkg, readmeBlocks, root, run, tempDir } = require('./support/package');

const declarations = path.join(root, 'index.d.ts');
const typedExamples = path.join(__dirname, 'types');

const { ts, haveTypescript } = require('./support/typescript');

// Every entry point of "exports" ("." and any subpath), as a project names it.
const exported = () => Object.keys(pkg.exports).filter((k) => !k.endsWith('.json'));
const specifier = (entry) => (entry === '.' ? pkg.name : `${pkg.name}/${entry.slice(2)}`);

// The module settings a project may compile with; TypeScript's defaults
// (commonjs, no esModuleInterop) first.
const SETTINGS = {
  commonjs: { module: 'commonjs' },
  node16: { module: 'node16', moduleResolution: 'node16' },
  bundler: { module: 'esnext', moduleResolution: 'bundler' },
};

test('the README snippets and the typed examples compile with tsc --strict under every module setting',
  { timeout: 5 * 60 * 1000 }, async (t) => {
    if (!haveTypescript(t)) return;
    // A project with the packed package unpacked into its node_modules, and
    // the Node.js types of this repository.
    const work = tempDir(t, 'quorlin-types-');
    const { tarball } = packTarball(work);
    const app = path.join(work, 'app');
    const installed = path.join(app, 'node_modules', pkg.name);
    fs.mkdirSync(installed, { recursive: true });
    mustRun('tar', ['-xzf', tarball, '-C', installed, '--strip-components=1']);
    fs.symlinkSync(path.join(root, 'node_modules', '@types'), path.join(app, 'node_modules', '@types'));
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true }));

    // The README's ```ts blocks and its runnable ```js blocks (the others are
    // fragments of a browser page), each a file of its own.
    const sources = [];
    for (const block of readmeBlocks()) {
      if (block.lang !== 'ts' && !(block.lang === 'js' && block.runnable)) continue;
      const module = isModule(block.code);
      const ext = block.lang === 'ts' ? (module ? 'ts' : 'cts') : (module ? 'mjs' : 'cjs');
      sources.push({ name: `readme-${block.line}.${ext}`, text: block.code });
    }
    assert.ok(sources.some((f) => f.name.endsWith('ts')), 'README.md has no TypeScript snippet');
    // Every entry point resolves and has types, from both module systems.
    const imports = exported().map((e, i) => `import * as entry${i} from '${specifier(e)}';\nvoid entry${i};\n`).join('');
    sources.push({ name: 'entries.ts', text: `${imports}export {};\n` }, { name: 'entries.mts', text: imports });
    for (const name of fs.readdirSync(typedExamples).filter((n) => /\.m?ts$/.test(n))) {
      sources.push({ name, text: fs.readFileSync(path.join(typedExamples, name), 'utf8') });
    }
    for (const { name, text } of sources) fs.writeFileSync(path.join(app, name), text);

    const tsc = require.resolve('typescript/bin/tsc');
    for (const [setting, options] of Object.entries(SETTINGS)) {
      await t.test(setting, () => {
        // ES module files (.mts, .mjs) are outside what commonjs can express.
        const files = sources.map((f) => f.name).filter((n) => setting !== 'commonjs' || !/\.m[tj]s$/.test(n));
        const config = path.join(app, `tsconfig.${setting}.json`);
        fs.writeFileSync(config, JSON.stringify({
          compilerOptions: {
            ...options, strict: true, noEmit: true, target: 'es2022', lib: ['es2022'], types: ['node'],
            allowJs: true, checkJs: true, noUnusedLocals: true, noUnusedParameters: true, skipLibCheck: false,
          },
          files,
        }));
        const result = run(process.execPath, [tsc, '-p', config], { cwd: app });
        assert.equal(result.status, 0, `tsc (${setting}) reported:\n${result.output}`);
      });
    }
  });

test('@arethetypeswrong/cli finds no problem in the packed package', { timeout: 5 * 60 * 1000 }, (t) => {
  let manifest;
  try {
    manifest = require.resolve('@arethetypeswrong/cli/package.json');
  } catch {
    assert.ok(!process.env.CI, '@arethetypeswrong/cli is not installed (a devDependency: run npm install)');
    return t.skip('@arethetypeswrong/cli is not installed: run npm install');
  }
  const work = tempDir(t, 'quorlin-attw-');
  const { tarball } = packTarball(work);
  const bin = path.join(path.dirname(manifest), require(manifest).bin.attw);
  // It reads the tarball alone: a request to any registry would go to a closed port.
  const result = run(process.execPath, [bin, tarball, '--format', 'json'],
    { env: { HTTPS_PROXY: 'http://127.0.0.1:9', HTTP_PROXY: 'http://127.0.0.1:9' } });
  const report = JSON.parse(result.stdout);
  assert.deepEqual(report.analysis.problems, [], JSON.stringify(report.problems, null, 2));
  assert.equal(result.status, 0, result.output);
  // Every entry point of "exports" was resolved and checked.
  const checked = Object.keys(report.analysis.entrypoints).filter((e) => !e.endsWith('.json')).sort();
  assert.deepEqual(checked, exported().sort());
});

test('the usage example keeps its refused lines type errors', (t) => {
  if (!haveTypescript(t)) return;
  const tsc = require.resolve('typescript/bin/tsc');
  const result = run(process.execPath, [tsc, '-p', path.join(typedExamples, 'tsconfig.json')], { cwd: root });
  assert.equal(result.status, 0, `tsc reported:\n${result.output}`);
});

// The declarations as the compiler reads them.
function declared() {
  const program = ts.createProgram([declarations], { strict: true, noEmit: true, types: ['node'] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(declarations);
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(source));
  const symbol = (name) => {
    const found = exports.find((s) => s.name === name);
    assert.ok(found, `${name} is not declared`);
    return found;
  };
  const propertiesOf = (type) => checker.getPropertiesOfType(type);
  return {
    // Names of the exported values (an export default of a declared constant is an alias of it).
    values: exports.filter((s) => (s.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(s) : s).flags &
      ts.SymbolFlags.Value).map((s) => s.name),
    // [name, literal value] of each member of an enumeration object.
    enumeration: (name) => propertiesOf(checker.getTypeOfSymbolAtLocation(symbol(name), source))
      .map((p) => [p.name, checker.getTypeOfSymbolAtLocation(p, source).value]),
    // [name, 'get' | 'method'] of each instance member of a class; a
    // symbol-keyed member is named after its symbol ('[Symbol.dispose]').
    classMembers: (name) => propertiesOf(checker.getDeclaredTypeOfSymbol(symbol(name))).map((p) => [
      p.name.startsWith('__@') ? `[Symbol.${p.name.slice(3).replace(/@\d+$/, '')}]` : p.name,
      p.declarations.every((d) => d.kind === ts.SyntaxKind.GetAccessor) ? 'get' : 'method']),
    keysOf: (name) => propertiesOf(checker.getDeclaredTypeOfSymbol(symbol(name))).map((p) => p.name),
    // The value a constant is typed as; throws when its type is no literal.
    literal: (name) => {
      const type = checker.getTypeOfSymbolAtLocation(symbol(name), source);
      if (type.flags & ts.TypeFlags.BooleanLiteral) return checker.typeToString(type) === 'true';
      assert.ok(type.isLiteral(), `${name} is typed ${checker.typeToString(type)}, not as its value`);
      return type.value;
    },
    // The members of a union of string literals.
    stringUnion: (name) => checker.getDeclaredTypeOfSymbol(symbol(name)).types.map((u) => u.value),
  };
}

test('index.d.ts declares exactly the exports of the module', (t) => {
  if (!haveTypescript(t)) return;
  const d = declared();
  // The default export is the module itself (not enumerable at run time).
  assert.equal(q.default, q);
  const runtime = [...Object.keys(q).filter((k) => k !== '__testHooks'), 'default'];
  assert.deepEqual([...d.values].sort(), runtime.sort());
  for (const name of ['MediaType', 'Codec', 'ProposalsOperationType', 'SessionStatus']) {
    assert.deepEqual(d.enumeration(name), Object.entries(q[name]), name);
  }
  for (const name of ['TESK_PROTOCOL_VERSION', 'DEBUG_BUILD', 'VERSION']) assert.equal(d.literal(name), q[name], name);
  assert.equal(q.VERSION, pkg.version);
  const prototype = q.TESKSession.prototype;
  const members = Object.getOwnPropertyNames(prototype).filter((n) => n !== 'constructor').map((n) => [
    n, Object.getOwnPropertyDescriptor(prototype, n).get ? 'get' : 'method']);
  // Symbol-keyed members by the name of their well-known symbol.
  const symbolName = (s) => Object.getOwnPropertyNames(Symbol).find((k) => Symbol[k] === s);
  const symbolMembers = Object.getOwnPropertySymbols(prototype).map((s) => [
    `[Symbol.${symbolName(s)}]`, Object.getOwnPropertyDescriptor(prototype, s).get ? 'get' : 'method']);
  assert.deepEqual(d.classMembers('TESKSession'), [...members, ...symbolMembers]);
  assert.deepEqual(d.keysOf('P256KeyPair'), Object.keys(q.generateP256Keypair()));
  assert.deepEqual(d.keysOf('SigningKeyPair'), ['private', 'public']);
  assert.deepEqual(d.keysOf('ProcessProposalsResult'), ['commit', 'welcome']);
  // The code of the error that loading throws when no binary fits.
  assert.ok(d.stringUnion('ErrorCode').includes(require('../../lib/loader').notFoundCode));
});

test('the statistics types carry the keys of the statistics objects', (t) => {
  if (!haveTypescript(t)) return;
  const d = declared();
  // A call of two, so that each side holds a decryptor for the other.
  const server = new SignallingServer({ channelId: '2' });
  const [a, b] = ['1', '3'].map((id) => new q.TESKSession(1, id, '2'));
  a.setExternalSender(server.externalSender());
  b.setExternalSender(server.externalSender());
  server.seedCreator(a.userId);
  const add = server.addProposal(b.getSerializedKeyPackage(), b.userId);
  const { commit, welcome } = a.processProposals(q.ProposalsOperationType.APPEND, SignallingServer.appendBatch([add]));
  a.processCommit(commit);
  b.processWelcome(welcome);
  assert.deepEqual(d.keysOf('EncryptionStats'), Object.keys(a.getEncryptionStats()));
  assert.deepEqual(d.keysOf('DecryptionStats'), Object.keys(b.getDecryptionStats(a.userId)));
});
