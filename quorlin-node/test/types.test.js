// The TypeScript declarations: the typed usage example compiles with
// `tsc --noEmit` (and the lines it marks as refused stay type errors), and
// index.d.ts declares exactly what the module exports at run time: the export
// names, the enumeration values, the class members with their kinds, and the
// keys of the objects that members return.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');

const root = path.join(__dirname, '..', '..');
const declarations = path.join(root, 'index.d.ts');
const tsconfig = path.join(__dirname, 'types', 'tsconfig.json');

const { ts, haveTypescript } = require('./support/typescript');

test('the typed usage example compiles with tsc --noEmit', (t) => {
  if (!haveTypescript(t)) return;
  const tsc = require.resolve('typescript/bin/tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', tsconfig], { encoding: 'utf8', cwd: root });
  assert.equal(run.status, 0, `tsc reported:\n${run.stdout}${run.stderr}`);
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
    values: exports.filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name),
    // [name, literal value] of each member of an enumeration object.
    enumeration: (name) => propertiesOf(checker.getTypeOfSymbolAtLocation(symbol(name), source))
      .map((p) => [p.name, checker.getTypeOfSymbolAtLocation(p, source).value]),
    // [name, 'get' | 'method'] of each instance member of a class.
    classMembers: (name) => propertiesOf(checker.getDeclaredTypeOfSymbol(symbol(name))).map((p) => [
      p.name, p.declarations.every((d) => d.kind === ts.SyntaxKind.GetAccessor) ? 'get' : 'method']),
    keysOf: (name) => propertiesOf(checker.getDeclaredTypeOfSymbol(symbol(name))).map((p) => p.name),
  };
}

test('index.d.ts declares exactly the exports of the module', (t) => {
  if (!haveTypescript(t)) return;
  const d = declared();
  const runtime = Object.keys(q).filter((k) => k !== '__testHooks');
  assert.deepEqual([...d.values].sort(), [...runtime].sort());
  for (const name of ['MediaType', 'Codec', 'ProposalsOperationType', 'SessionStatus']) {
    assert.deepEqual(d.enumeration(name), Object.entries(q[name]), name);
  }
  const prototype = q.TESKSession.prototype;
  const members = Object.getOwnPropertyNames(prototype).filter((n) => n !== 'constructor').map((n) => [
    n, Object.getOwnPropertyDescriptor(prototype, n).get ? 'get' : 'method']);
  assert.deepEqual(d.classMembers('TESKSession'), members);
  assert.deepEqual(d.keysOf('P256KeyPair'), Object.keys(q.generateP256Keypair()));
  assert.deepEqual(d.keysOf('SigningKeyPair'), ['private', 'public']);
  assert.deepEqual(d.keysOf('ProcessProposalsResult'), ['commit', 'welcome']);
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
