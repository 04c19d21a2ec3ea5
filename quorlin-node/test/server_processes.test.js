// Two signalling-server processes serving one call through one Redis: each
// a CallServer of its own in a child process, with the same server id and
// key pair. The members' commits of every epoch are offered to both at
// once; exactly one wins each epoch, the other process refuses the rest,
// and every member converges on the winner.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { fork } = require('node:child_process');
const path = require('node:path');
const q = require('../..');
const { CallMembers } = require('./support/server_members');
const { startRedis, usableRedis } = require('./support/redis');

const redis = startRedis();
test.after(async () => (await redis).stop());

// A child process running support/server_process.js, as an object with
// CallServer's async methods.
async function serverProcess(t, config) {
  const child = fork(path.join(__dirname, 'support', 'server_process.js'), [], { serialization: 'advanced' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.connected) child.send({ method: 'exit' });
    await exited;
  });
  const waiting = new Map();
  let ids = 0;
  let ready;
  const started = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('exit', (code) => reject(new Error(`server process exited (${code})`)));
  });
  child.on('message', (message) => {
    if (message.ready) return ready(message.ready);
    const { resolve, reject } = waiting.get(message.id);
    waiting.delete(message.id);
    if ('error' in message) reject(new Error(message.error)); else resolve(message.result);
  });
  child.send(config);
  const pid = await started;
  const call = (method) => (...args) => new Promise((resolve, reject) => {
    const id = ids++;
    waiting.set(id, { resolve, reject });
    child.send({ id, method, args });
  });
  const methods = ['externalSender', 'epoch', 'roster', 'pendingProposals', 'setCreator', 'propose', 'revoke',
    'rejoin', 'processCommit'];
  return { pid, ...Object.fromEntries(methods.map((m) => [m, call(m)])) };
}

test('two server processes on one Redis: one commit wins each epoch, members converge', async (t) => {
  const r = await usableRedis(t, redis);
  if (!r) return;
  const config = { url: r.url, prefix: `test:processes:${process.pid}:`, serverId: '77', signingKeyPair: q.generateP256Keypair() };
  const servers = [await serverProcess(t, config), await serverProcess(t, config)];
  assert.notEqual(servers[0].pid, servers[1].pid);
  const channel = '6001';
  assert.deepEqual(await servers[1].externalSender(channel), await servers[0].externalSender(channel));

  // Formed through one process; the other sees the same call.
  const m = new CallMembers(servers[0], channel);
  await m.found('1', ['2', '3', '4']);
  assert.deepEqual(await servers[1].roster(channel), await servers[0].roster(channel));
  let members = ['1', '2', '3', '4'];
  let next = 5;

  const changes = [
    () => ({ add: [m.keyPackage(String(next++))] }),
    () => ({ remove: [members[0]] }),
    () => ({ add: [m.keyPackage(String(next++)), m.keyPackage(String(next++))] }),
    () => ({ remove: [members[1]], add: [m.keyPackage(String(next++))] }),
    () => ({ add: [m.keyPackage(String(next++))] }),
    () => ({ remove: [members[members.length - 1]] }),
  ];
  const wins = [0, 0];
  for (const [round, change] of changes.entries()) {
    const epoch = await servers[round % 2].epoch(channel);
    const request = change();
    const { batch } = await servers[round % 2].propose(channel, request);
    const commits = m.relay(batch, members);
    const committers = members.filter((id) => !(commits.get(id) instanceof Error));
    // Two members' commits, one to each process, at the same time; then
    // the rest of the commits to both, which must all be refused.
    const [x, y] = [committers[round % committers.length], committers[(round + 1) % committers.length]];
    const decisions = await Promise.all([x, y].map((id, i) =>
      servers[i].processCommit(channel, id, commits.get(id).commit, commits.get(id).welcome)));
    const winners = decisions.filter((d) => d.accepted);
    assert.equal(winners.length, 1, `round ${round}: ${JSON.stringify(decisions.map((d) => d.reason))}`);
    assert.equal(winners[0].epoch, epoch + 1n);
    assert.equal(decisions.find((d) => !d.accepted).reason, `WrongEpoch(${epoch})`);
    wins[decisions.indexOf(winners[0])]++;
    const late = await Promise.all(committers.filter((id) => id !== x && id !== y).flatMap((id) =>
      servers.map((s) => s.processCommit(channel, id, commits.get(id).commit, commits.get(id).welcome))));
    assert.deepEqual(late.filter((d) => d.accepted), []);

    await m.route(winners[0], commits.get([x, y][decisions.indexOf(winners[0])]));
    const removed = new Set(request.remove || []);
    members = [...members.filter((id) => !removed.has(id)), ...(request.add || []).map((a) => a.userId)];
    const converged = await m.assertConverged(members);
    assert.equal(converged.epoch, epoch + 1n);
    assert.deepEqual(await servers[(round + 1) % 2].roster(channel), converged.roster);
  }
  t.diagnostic(`commits won per process: ${wins.join(', ')}`);
});
