// Our RFC 9420 group against ts-mls, an independent implementation, with
// ciphersuite 0x0002. Our members are mls-interop-driver processes (one
// member each, driver.cc describes the line protocol); ts-mls members live
// in this process. A ts-mls group adds our member by Welcome; our member
// commits Adds and Removes that ts-mls processes, and joins ts-mls members
// by our Welcome; ts-mls commits with an UpdatePath (empty commits,
// Removes) and without one (Adds), which we process. After every commit the
// epoch, the epoch authenticator and an MLS-Exporter output agree on every
// side.
//
// The driver is found at $MLS_INTEROP_DRIVER, else build/bin/mls-interop-driver.
//
// Two deviations of ts-mls 1.6.4 from RFC 9420 are kept out of the way, our
// encoding unchanged: it encodes the external_senders extension as one
// ExternalSender instead of ExternalSender<V>, so these groups have no
// external sender (ours are tested between our own members,
// mls/test/group_test.cc); and its P-256 key generation gives compressed
// signature keys where RFC 9420 §5.1.1 requires the uncompressed point, so
// ts-mls members get key pairs made here with @noble/curves.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..', '..');
const driverPath = process.env.MLS_INTEROP_DRIVER || path.join(root, 'build', 'bin', 'mls-interop-driver');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const utf8 = (text) => new TextEncoder().encode(text);

const EXPORT_LABEL = 'interop exporter';
const EXPORT_CONTEXT = utf8('context');

// One of our members: a driver process answering one line per request.
class Driver {
  constructor(name) {
    this.name = name;
    this.child = spawn(driverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }

  async send(...words) {
    this.child.stdin.write(`${words.join(' ')}\n`);
    const { value, done } = await this.lines.next();
    assert.ok(!done, `${this.name}: driver exited`);
    const [status, ...rest] = value.split(' ');
    if (status !== 'ok') throw new Error(`${this.name}: ${value}`);
    return rest;
  }

  async keyPackage() {
    return unhex((await this.send('key_package', hex(utf8(this.name))))[0]);
  }

  async state() {
    const [epoch, authenticator, active, members] = await this.send('state');
    return { epoch: BigInt(epoch), authenticator, active: active === '1', members: Number(members) };
  }

  async exported() {
    return (await this.send('export', hex(utf8(EXPORT_LABEL)), hex(EXPORT_CONTEXT), '32'))[0];
  }

  close() {
    this.child.stdin.end();
  }
}

test('our members and ts-mls members follow the same group', async (t) => {
  if (!fs.existsSync(driverPath)) {
    if (process.env.CI) assert.fail(`interop driver missing under CI: ${driverPath}`);
    t.skip(`interop driver not built: ${driverPath}`);
    return;
  }
  const mls = await import('ts-mls');
  const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName('MLS_128_DHKEMP256_AES128GCM_SHA256_P256'));
  const pskIndex = mls.emptyPskIndex;
  const commitOptions = { wireAsPublicMessage: true, ratchetTreeExtension: true };

  const { p256 } = await import('@noble/curves/nist.js');

  // A ts-mls member: its group state and key package.
  async function tsMember(name) {
    const credential = { credentialType: 'basic', identity: utf8(name) };
    const signKey = p256.utils.randomSecretKey();
    const keyPair = { signKey, publicKey: p256.getPublicKey(signKey, false) };
    const pkg = await mls.generateKeyPackageWithKey(credential, mls.defaultCapabilities(), mls.defaultLifetime, [],
      keyPair, impl);
    return { name, pkg, state: undefined };
  }
  const encode = (message) => mls.encodeMlsMessage(message);
  const decode = (bytes) => mls.decodeMlsMessage(bytes, 0)[0];
  const keyPackageMessage = (pkg) => ({ version: 'mls10', wireformat: 'mls_key_package', keyPackage: pkg });

  async function tsProcess(member, bytes) {
    const result = await mls.processMessage(decode(bytes), member.state, pskIndex, mls.acceptAll, impl);
    member.state = result.newState;
  }
  async function tsCommit(member, extraProposals = []) {
    const result = await mls.createCommit({ state: member.state, cipherSuite: impl },
      { ...commitOptions, extraProposals });
    member.state = result.newState;
    return { commit: encode(result.commit), welcome: result.welcome };
  }
  async function tsJoin(member, welcome) {
    member.state = await mls.joinGroup(welcome, member.pkg.publicPackage, member.pkg.privatePackage, pskIndex, impl);
  }
  async function tsExported(member) {
    return hex(await mls.mlsExporter(member.state.keySchedule.exporterSecret, EXPORT_LABEL, EXPORT_CONTEXT, 32, impl));
  }

  // Every member is at the same epoch with the same authenticator and exporter output.
  async function expectAgreement(step, ts, ours) {
    const reference = ts[0];
    const epoch = reference.state.groupContext.epoch;
    const authenticator = hex(reference.state.keySchedule.epochAuthenticator);
    const exported = await tsExported(reference);
    for (const member of ts) {
      assert.equal(member.state.groupContext.epoch, epoch, `${step}: ${member.name} epoch`);
      assert.equal(hex(member.state.keySchedule.epochAuthenticator), authenticator, `${step}: ${member.name}`);
      assert.equal(await tsExported(member), exported, `${step}: ${member.name} exporter`);
    }
    for (const driver of ours) {
      const state = await driver.state();
      assert.equal(state.epoch, epoch, `${step}: ${driver.name} epoch`);
      assert.equal(state.authenticator, authenticator, `${step}: ${driver.name} epoch authenticator`);
      assert.equal(await driver.exported(), exported, `${step}: ${driver.name} exporter`);
    }
  }

  const alice = await tsMember('alice');
  const bob = await tsMember('bob');
  const dave = new Driver('dave');
  const erin = new Driver('erin');
  t.after(() => { dave.close(); erin.close(); });

  // 1. ts-mls creates the group and adds dave (no path: Adds only).
  alice.state = await mls.createGroup(utf8('interop group'), alice.pkg.publicPackage, alice.pkg.privatePackage, [], impl);
  const daveAdd = decode(await dave.keyPackage()).keyPackage;
  let out = await tsCommit(alice, [{ proposalType: 'add', add: { keyPackage: daveAdd } }]);
  assert.ok(out.welcome);
  assert.deepEqual(await dave.send('join', hex(encode({ version: 'mls10', wireformat: 'mls_welcome', welcome: out.welcome }))), ['1']);
  await expectAgreement('ts-mls adds dave', [alice], [dave]);

  // 2. dave proposes bob and commits the proposal by reference; bob joins by our Welcome.
  const [addBob] = await dave.send('propose_add', hex(encode(keyPackageMessage(bob.pkg.publicPackage))));
  await tsProcess(alice, unhex(addBob));
  let [commit, welcome] = await dave.send('commit');
  await tsProcess(alice, unhex(commit));
  assert.notEqual(welcome, '-');
  await tsJoin(bob, decode(unhex(welcome)).welcome);
  await expectAgreement('dave adds bob', [alice, bob], [dave]);

  // 3. ts-mls adds erin without a path; dave processes, erin joins.
  const erinAdd = decode(await erin.keyPackage()).keyPackage;
  out = await tsCommit(alice, [{ proposalType: 'add', add: { keyPackage: erinAdd } }]);
  for (const member of [bob]) await tsProcess(member, out.commit);
  assert.deepEqual(await dave.send('process', hex(out.commit)), ['commit']);
  await erin.send('join', hex(encode({ version: 'mls10', wireformat: 'mls_welcome', welcome: out.welcome })));
  await expectAgreement('ts-mls adds erin', [alice, bob], [dave, erin]);

  // 4. An empty ts-mls commit (with a path).
  out = await tsCommit(bob);
  await tsProcess(alice, out.commit);
  for (const driver of [dave, erin]) assert.deepEqual(await driver.send('process', hex(out.commit)), ['commit']);
  await expectAgreement('bob commits empty', [alice, bob], [dave, erin]);

  // 5. An Update from erin, committed by dave.
  const [update] = await erin.send('propose_update');
  await tsProcess(alice, unhex(update));
  await tsProcess(bob, unhex(update));
  await dave.send('process', update);
  [commit] = await dave.send('commit');
  for (const member of [alice, bob]) await tsProcess(member, unhex(commit));
  assert.deepEqual(await erin.send('process', commit), ['commit']);
  await expectAgreement('dave commits erin\'s update', [alice, bob], [dave, erin]);

  // 6. dave removes bob.
  const [removeBob] = await dave.send('propose_remove', '2');
  await tsProcess(alice, unhex(removeBob));
  await tsProcess(bob, unhex(removeBob));
  await erin.send('process', removeBob);
  [commit, welcome] = await dave.send('commit');
  assert.equal(welcome, '-');
  await tsProcess(alice, unhex(commit));
  await erin.send('process', commit);
  await tsProcess(bob, unhex(commit));
  assert.equal(bob.state.groupActiveState.kind, 'removedFromGroup');
  await expectAgreement('dave removes bob', [alice], [dave, erin]);
  assert.equal((await dave.state()).members, 3);

  // 7. ts-mls removes erin (with a path); erin's group is no longer active.
  out = await tsCommit(alice, [{ proposalType: 'remove', remove: { removed: 3 } }]);
  assert.deepEqual(await dave.send('process', hex(out.commit)), ['commit']);
  assert.deepEqual(await erin.send('process', hex(out.commit)), ['commit']);
  await expectAgreement('ts-mls removes erin', [alice], [dave]);
  assert.equal((await erin.state()).active, false);
  await assert.rejects(erin.exported(), /Inactive/);
});
