#!/usr/bin/env node
// Calls of 10, 100 and 500 members forming and moving one epoch on through
// the JS API, against a ts-mls group (an independent RFC 9420 implementation
// in JavaScript) doing the same work in the same run, both driven by the
// same kind of signalling server as external sender:
//
//   key packages   every joiner makes its key package
//   commit         the creator takes the server's N-1 Add proposals, commits
//                  them and merges its commit
//   welcomes       every joiner joins from the one Welcome
//   relay          the server's Remove of the last member reaches every
//                  remaining member, and each one commits it (in this
//                  protocol every member commits; the server keeps one)
//   process        every remaining member processes the commit the server
//                  kept (member 1's)
//
// Only the members' work is timed, not the server's signing. ts-mls runs for
// the sizes up to TS_MLS_MAX_SIZE: each of its joiners verifies every leaf's
// signature in JavaScript, so a 500-member call would take it close to an
// hour (about half a second per joiner at 100 members, growing with N).
//
//   node bench/group_api.js [sizes...]      e.g. node bench/group_api.js 10 100
'use strict';

const path = require('node:path');
const { performance } = require('node:perf_hooks');

const q = require(path.join(__dirname, '..', 'index.js'));
const support = path.join(__dirname, '..', 'quorlin-node', 'test', 'support');
const { SignallingServer } = require(path.join(support, 'signalling_server'));
const { TsMlsMember, externalSendersExtension } = require(path.join(support, 'ts_mls_member'));

const { TESKSession, ProposalsOperationType: Op } = q;
const sizes = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [10, 100, 500];
const TS_MLS_MAX_SIZE = 100;
const PHASES = ['key packages', 'commit', 'welcomes', 'relay', 'process'];

// Adds the time fn takes to the phase (the server's own work between two
// parts of a phase is not counted).
async function timed(times, phase, fn) {
  const start = performance.now();
  const result = await fn();
  times[phase] = (times[phase] ?? 0) + performance.now() - start;
  return result;
}

function check(condition, text) {
  if (!condition) throw new Error(text);
}

async function ours(size, channel) {
  const times = {};
  const server = new SignallingServer({ channelId: channel });
  const sessions = Array.from({ length: size }, (_, i) => new TESKSession(1, String(i + 1), channel));
  const [creator, ...joiners] = sessions;
  const keyPackages = await timed(times, 'key packages', () => joiners.map((s) => s.getSerializedKeyPackage()));
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const adds = SignallingServer.appendBatch(joiners.map((s, i) => server.addProposal(keyPackages[i], s.userId)));
  const formed = await timed(times, 'commit', () => creator.processProposals(Op.APPEND, adds));
  check(server.acceptCommit(formed.commit, formed.welcome), 'the server refused the creator commit');
  await timed(times, 'commit', () => creator.processCommit(formed.commit));
  await timed(times, 'welcomes', () => {
    for (const s of joiners) {
      s.setExternalSender(server.externalSender());
      s.processWelcome(formed.welcome);
    }
  });

  const remaining = sessions.slice(0, -1);
  const removal = SignallingServer.appendBatch([server.removeProposal(sessions[size - 1].userId)]);
  const commits = await timed(times, 'relay', () => remaining.map((s) => s.processProposals(Op.APPEND, removal)));
  const kept = commits[1].commit;
  check(server.acceptCommit(kept), 'the server refused member 1\'s commit');
  await timed(times, 'process', () => { for (const s of remaining) s.processCommit(kept); });
  const authenticator = remaining[0].getEpochAuthenticator();
  check(remaining.every((s) => s.epoch === 2n && s.getEpochAuthenticator().equals(authenticator)),
    'our members disagree after the commit');
  return times;
}

async function tsMls(size, channel) {
  const times = {};
  const server = new SignallingServer({ channelId: channel });
  const creator = await TsMlsMember.create(1);
  await creator.createGroup(server.groupId, [externalSendersExtension(server.externalSender())]);
  server.seedCreator(creator.userId);
  // The server follows a group from its founder's UpdatePath: ts-mls founds
  // it with an empty commit (epoch 1) before the timed phases.
  const founded = await creator.commit();
  check(server.acceptCommit(founded.commit), 'the server refused the founding commit');
  const joiners = await timed(times, 'key packages', async () => {
    const made = [];
    for (let i = 2; i <= size; ++i) made.push(await TsMlsMember.create(i));
    return made;
  });
  const adds = joiners.map((m) => server.addProposal(m.keyPackage(), m.userId));
  const formed = await timed(times, 'commit', async () => {
    for (const p of adds) await creator.receiveProposal(p.message);
    return creator.commit();
  });
  check(server.acceptCommit(formed.commit, formed.welcome), 'the server refused the creator commit');
  await timed(times, 'welcomes', async () => { for (const m of joiners) await m.join(formed.welcome); });

  const members = [creator, ...joiners];
  const remaining = members.slice(0, -1);
  const removal = server.removeProposal(members[size - 1].userId);
  const commits = await timed(times, 'relay', async () => {
    const made = [];
    for (const [i, m] of remaining.entries()) {
      await m.receiveProposal(removal.message);
      made.push(await m.commit({ keep: i === 1 }));
    }
    return made;
  });
  const kept = commits[1].commit;
  check(server.acceptCommit(kept), 'the server refused member 1\'s commit');
  await timed(times, 'process', async () => {
    for (const m of remaining.filter((_, i) => i !== 1)) await m.processCommit(kept);
  });
  const authenticator = remaining[0].epochAuthenticator();
  check(remaining.every((m) => m.epoch === 3n && m.epochAuthenticator().equals(authenticator)),
    'the ts-mls members disagree after the commit');
  return times;
}

const ms = (value) => (value === undefined ? '-' : `${value.toFixed(0)} ms`);

async function main() {
  for (const [i, size] of sizes.entries()) {
    const our = await ours(size, String(900 + i));
    const their = size <= TS_MLS_MAX_SIZE ? await tsMls(size, String(950 + i)) : undefined;
    console.log(`\n${size}-member call (add-on | ts-mls | ts-mls / add-on):`);
    const rows = [...PHASES.map((p) => [p, our[p], their?.[p]]),
      ['formed', PHASES.slice(0, 3).reduce((sum, p) => sum + our[p], 0), their && PHASES.slice(0, 3).reduce((sum, p) => sum + their[p], 0)],
      ['next epoch', our.relay + our.process, their && their.relay + their.process]];
    for (const [name, a, b] of rows) {
      const ratio = b === undefined ? (size > TS_MLS_MAX_SIZE ? 'not run' : '-') : `${(b / a).toFixed(1)}x`;
      console.log(`  ${name.padEnd(13)} ${ms(a).padStart(9)} | ${ms(b).padStart(9)} | ${ratio}`);
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
