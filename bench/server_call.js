#!/usr/bin/env node
// The signalling server's side of a 1000-member call, through quorlin/server:
// the call is formed (the creator commits the server's 999 Adds) and then
// churned, one epoch at a time, by a Remove of one member and an Add of a
// newcomer in turn. Per epoch the server issues the proposal (propose) and
// decides the commit (processCommit), each time loading the call's state
// from the store, restoring it, and saving it with compare-and-set.
//
// The baseline, measured on the same commits in the same run, is one
// member's processCommit of the commit the server accepted: the figures are
// "server time per epoch / one member's processCommit". Stores: memory, and
// Redis when redis-server can be started here; and a server that restores
// the call for every operation (what a process pays for a call another
// process changed last).
//
//   node bench/server_call.js [members] [epochs]      (1000 and 20 by default)
'use strict';

const path = require('node:path');
const { performance } = require('node:perf_hooks');

const q = require(path.join(__dirname, '..', 'index.js'));
const { CallServer, MemoryStore, RedisStore } = require(path.join(__dirname, '..', 'server'));
const { startRedis } = require(path.join(__dirname, '..', 'quorlin-node', 'test', 'support', 'redis'));

const { TESKSession, ProposalsOperationType: Op } = q;
const SIZE = Number(process.argv[2] || 1000);
const EPOCHS = Number(process.argv[3] || 20);

function check(condition, text) {
  if (!condition) throw new Error(text);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function timed(fn) {
  const start = performance.now();
  const result = await fn();
  return { result, ms: performance.now() - start };
}

// One call on one store: the creator and two more members hold real
// groups (the committer and the member whose processCommit is the
// baseline); the other members are key packages only, which is all the
// server's work depends on.
async function run(store, channel, cachedCalls) {
  const server = new CallServer({ serverId: '1', signingKeyPair: q.generateP256Keypair(), store, cachedCalls });
  const creator = new TESKSession(1, '1', channel);
  const follower = new TESKSession(1, '2', channel);
  const others = Array.from({ length: SIZE - 2 }, (_, i) => String(i + 3));
  creator.setExternalSender(await server.externalSender(channel));
  await server.setCreator(channel, creator.userId);
  const joining = [{ userId: follower.userId, keyPackage: follower.getSerializedKeyPackage() },
    ...others.map((userId) => ({ userId, keyPackage: new TESKSession(1, userId, channel).getSerializedKeyPackage() }))];
  const proposed = await timed(() => server.propose(channel, { add: joining }));
  const formed = creator.processProposals(Op.APPEND, proposed.result.batch);
  const decided = await timed(() => server.processCommit(channel, creator.userId, formed.commit, formed.welcome));
  check(decided.result.accepted, `the server refused the founding commit: ${decided.result.reason}`);
  creator.processCommit(formed.commit);
  follower.setExternalSender(await server.externalSender(channel));
  follower.processWelcome(formed.welcome);
  const formedMs = proposed.ms + decided.ms;

  const serverMs = [];
  const memberMs = [];
  let nextUser = SIZE + 1;
  let present = [...others];
  for (let epoch = 0; epoch < EPOCHS; epoch++) {
    const request = epoch % 2 === 0
      ? { remove: [present.shift()] }
      : { add: [{ userId: String(nextUser), keyPackage: new TESKSession(1, String(nextUser++), channel).getSerializedKeyPackage() }] };
    const issued = await timed(() => server.propose(channel, request));
    const made = creator.processProposals(Op.APPEND, issued.result.batch);
    follower.processProposals(Op.APPEND, issued.result.batch);
    const decision = await timed(() => server.processCommit(channel, creator.userId, made.commit, made.welcome));
    check(decision.result.accepted, `the server refused a commit: ${decision.result.reason}`);
    creator.processCommit(made.commit);
    const member = await timed(() => follower.processCommit(made.commit));
    if (request.add) present.push(request.add[0].userId);
    serverMs.push(issued.ms + decision.ms);
    memberMs.push(member.ms);
  }
  check(follower.epoch === creator.epoch && follower.getEpochAuthenticator().equals(creator.getEpochAuthenticator()),
    'the members disagree after the churn');
  check((await server.roster(channel)).length === SIZE, 'the roster lost or gained members');
  return { formedMs, server: median(serverMs), member: median(memberMs), state: (await store.get(channel)).state.length };
}

async function main() {
  console.log(`${SIZE}-member call, ${EPOCHS} epochs of churn (medians; ratio = server per epoch / one member's processCommit)`);
  const memory = async () => ({ store: new MemoryStore(), close: async () => {} });
  // "restoring": a server that keeps no restored call between operations,
  // as when every operation of a call lands on another process.
  const stores = [{ name: 'memory', make: memory }, { name: 'memory, restoring', make: memory, cachedCalls: 0 }];
  const redis = await startRedis();
  if (redis.url) {
    stores.push({ name: 'Redis', make: async () => {
      const store = new RedisStore({ url: redis.url, prefix: 'bench:' });
      return { store, close: () => store.close() };
    } });
  } else {
    console.log(`Redis: skipped (${redis.unavailable})`);
  }
  try {
    for (const [i, { name, make, cachedCalls }] of stores.entries()) {
      const { store, close } = await make();
      try {
        const r = await run(store, String(7000 + i), cachedCalls);
        console.log(`  ${name.padEnd(17)} formed ${r.formedMs.toFixed(0)} ms; per epoch: server ${r.server.toFixed(2)} ms, ` +
          `member processCommit ${r.member.toFixed(2)} ms, ratio ${(r.server / r.member).toFixed(2)}x; state ${(r.state / 1024).toFixed(0)} KiB`);
      } finally {
        await close();
      }
    }
  } finally {
    await redis.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
