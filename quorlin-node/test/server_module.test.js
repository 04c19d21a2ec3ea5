// The module quorlin/server as hosts load it: through the package's
// "exports" from CommonJS and from ES modules (the same classes, on the same
// add-on as quorlin); its two declaration files (index.d.ts, index.d.mts)
// declare exactly what it exports at run time, with the members of each
// class; the README's example and the demo run on it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const server = require('quorlin/server');

const root = path.join(__dirname, '..', '..');

const { ts, haveTypescript } = require('./support/typescript');

test('require and import of quorlin/server give the same classes', async () => {
  assert.deepEqual(Object.keys(server).sort(), ['CallServer', 'MemoryStore', 'RedisStore']);
  const esm = await import('quorlin/server');
  for (const name of Object.keys(server)) assert.equal(esm[name], server[name], name);
  assert.equal(esm.default, server);
  assert.equal(require(path.join(root, 'server')), server, 'the package path and the subpath are one module');
  // The server's external sender is what the client module's sessions take.
  const q = require('../..');
  const keys = q.generateP256Keypair();
  const externalSender = await new server.CallServer({ serverId: '3', signingKeyPair: keys }).externalSender('8');
  assert.ok(externalSender.includes(keys.public));
  const session = new q.TESKSession(1, '1', '8');
  session.setExternalSender(externalSender);
  assert.equal(session.status, q.SessionStatus.PENDING);
});

// The declarations of one file as the compiler reads them.
function declared(file) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: ['node'], module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(source));
  // A re-export or default export is an alias of the declaration.
  const resolved = (s) => (s.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(s) : s);
  const symbol = (name) => {
    const found = exports.find((s) => s.name === name);
    assert.ok(found, `${name} is not declared in ${file}`);
    return resolved(found);
  };
  return {
    values: exports.filter((s) => resolved(s).flags & ts.SymbolFlags.Value).map((s) => s.name),
    classMembers: (name) => checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol(name))).map((p) => [
      p.name, p.declarations.every((d) => d.kind === ts.SyntaxKind.GetAccessor) ? 'get' : 'method']).sort(),
  };
}

function runtimeMembers(cls) {
  return Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor').map((n) => [
    n, Object.getOwnPropertyDescriptor(cls.prototype, n).get ? 'get' : 'method']).sort();
}

test('index.d.ts and index.d.mts declare exactly the exports of quorlin/server', (t) => {
  if (!haveTypescript(t)) return;
  for (const [file, extra] of [['index.d.ts', []], ['index.d.mts', ['default']]]) {
    const d = declared(path.join(root, 'server', file));
    assert.deepEqual([...d.values].sort(), [...Object.keys(server), ...extra].sort(), file);
    for (const name of Object.keys(server)) {
      assert.deepEqual(d.classMembers(name), runtimeMembers(server[name]), `${file}: ${name}`);
    }
  }
});

// The README's two-party example and the demo run as they are, on quorlin/server.
test('the README two-party example and the demo run on quorlin/server', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## A two-party call\n'));
  const example = /```js\n([\s\S]*?)```/.exec(section)[1];
  assert.match(example, /require\('quorlin\/server'\)/);
  const ran = spawnSync(process.execPath, ['-e', example], { cwd: root, encoding: 'utf8' });
  assert.equal(ran.status, 0, ran.stderr);
  assert.match(ran.stdout, /^true\ntrue \d{45}\ntrue true true\n$/);

  const demo = spawnSync(process.execPath, [path.join(root, 'demo', 'call.js')], { cwd: root, encoding: 'utf8' });
  assert.equal(demo.status, 0, demo.stderr);
  assert.match(demo.stdout, /welcome to Bob, Carol/);
  assert.match(demo.stdout, /Alice's commit \(\d+ B\) came second: accepted false, \S+/);
  assert.doesNotMatch(demo.stdout, /MISMATCH/);
});
