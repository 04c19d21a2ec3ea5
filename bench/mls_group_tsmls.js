#!/usr/bin/env node
// The four group operations of bench/mls_group_bench.cc, done by ts-mls (an
// independent RFC 9420 implementation in JavaScript) on groups built the
// same way, against our C++ figures from that benchmark run in the same
// process tree, at 10, 100 and 1000 members, ciphersuite 0x0002:
//
//   CommitWithPath       member 0 creates a commit with an UpdatePath and no
//                        proposals (not merged)
//   ProcessCommit        member 1 processes that commit
//   JoinByWelcome        a new member joins by the Welcome of member 0's
//                        commit adding it (ratchet_tree extension included)
//   ExportSenderSecrets  MLS-Exporter of one 16-byte secret per member
//
// As in the C++ benchmark, the tree's parent nodes were set by earlier
// commits from leaves 2, 4, 6, ... (made here with ts-mls's own UpdatePath
// code), and members 0 and 1 joined by a Welcome of that tree signed by
// member 2. Each side reports medians: ours of Google Benchmark repetitions
// (per-iteration real time), ts-mls's of timed runs after one warm-up run.
// The table gives, per operation and size, how many times faster we are, and
// whether the targets hold: at least TARGET_SPEEDUP times ts-mls's speed,
// and processing a commit at 1000 members costing at most TARGET_GROWTH
// times its cost at 10.
//
// ts-mls skips a size whose projected time exceeds TS_MLS_BUDGET_S seconds
// (default 240): filling its tree grows with the square of the size.
//
//   node bench/mls_group_tsmls.js [sizes...]
//   MLS_GROUP_BENCH=path/to/mls_group_bench  (default build/bench/mls_group_bench)
'use strict';

const { execFileSync } = require('node:child_process');
const { createHash, getRandomValues } = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const root = path.resolve(__dirname, '..');
const ourBench = process.env.MLS_GROUP_BENCH || path.join(root, 'build', 'bench', 'mls_group_bench');
const sizes = (process.argv.length > 2 ? process.argv.slice(2).map(Number) : [10, 100, 1000]).sort((a, b) => a - b);
const budgetSeconds = Number(process.env.TS_MLS_BUDGET_S || 240);

const SUITE = 'MLS_128_DHKEMP256_AES128GCM_SHA256_P256';
const GROUP_ID = new Uint8Array(8).fill(0x42);
const EXPORTER_LABEL = 'Orvanel Secure Frames v0';
const OUR_REPETITIONS = 5;
const TS_MIN_RUNS = 5;
const TS_MAX_RUNS = 50;
const TS_MIN_MS = 1000;
const TARGET_SPEEDUP = 20;
const TARGET_GROWTH = 5;
const OPERATIONS = ['CommitWithPath', 'ProcessCommit', 'JoinByWelcome', 'ExportSenderSecrets'];

function check(condition, text) {
  if (!condition) throw new Error(text);
}

// The exporter context of member `user`: its id as 8 little-endian bytes.
function userContext(user) {
  const context = Buffer.alloc(8);
  context.writeBigUInt64LE(BigInt(user));
  return new Uint8Array(context);
}

// Our side: the medians of mls_group_bench, in ms, by operation and size.
function ourMedians() {
  check(fs.existsSync(ourBench), `${ourBench} is missing: build it with \`node scripts/build.js --bench\``);
  const output = execFileSync(ourBench, [
    '--benchmark_format=json', `--benchmark_repetitions=${OUR_REPETITIONS}`,
    '--benchmark_report_aggregates_only=true', `--benchmark_filter=/(${sizes.join('|')})(/|$)`,
  ], { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'inherit'] });
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const medians = {};
  for (const entry of JSON.parse(output).benchmarks) {
    if (entry.aggregate_name !== 'median') continue;
    check(!entry.error_occurred, `${entry.name}: ${entry.error_message}`);
    const [, operation, size] = entry.run_name.match(/^BM_(\w+)\/(\d+)/);
    (medians[operation] ??= {})[size] = entry.real_time * toMs[entry.time_unit];
  }
  return medians;
}

async function loadTsMls() {
  const [mls, ratchetTree, updatePath, treeHash, keySchedule, groupInfo, welcome, keyPackage, { p256 }] =
    await Promise.all(['ts-mls', 'ts-mls/ratchetTree.js', 'ts-mls/updatePath.js', 'ts-mls/treeHash.js',
      'ts-mls/keySchedule.js', 'ts-mls/groupInfo.js', 'ts-mls/welcome.js', 'ts-mls/keyPackage.js',
      '@noble/curves/nist.js'].map((name) => import(name)));
  const cs = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName(SUITE));
  return { mls, ratchetTree, updatePath, treeHash, keySchedule, groupInfo, welcome, keyPackage, p256, cs };
}

// A member with a fresh key package. ts-mls's own P-256 key generation gives
// compressed signature keys where RFC 9420 §5.1.1 wants the uncompressed
// point, so the signature key pair is made with @noble/curves.
async function tsMember(t, user) {
  const signKey = t.p256.utils.randomSecretKey();
  const keys = await t.mls.generateKeyPackageWithKey({ credentialType: 'basic', identity: userContext(user).reverse() },
    t.mls.defaultCapabilities(), t.mls.defaultLifetime, [], { signKey, publicKey: t.p256.getPublicKey(signKey, false) },
    t.cs);
  return { signKey, keys, state: undefined };
}

const roundTrip = (t, message) => t.mls.decodeMlsMessage(t.mls.encodeMlsMessage(message), 0)[0];

// The ts-mls counterpart of the C++ fixture, with the sizes of its setup
// phases in ms (for projecting the next size).
async function tsFixture(t, size) {
  const { mls, cs } = t;
  const started = performance.now();
  const members = [];
  for (let user = 0; user < size; ++user) members.push(await tsMember(t, user));
  let tree = [{ nodeType: 'leaf', leaf: members[0].keys.publicPackage.leafNode }];
  for (const member of members.slice(1)) [tree] = t.ratchetTree.addLeafNode(tree, member.keys.publicPackage.leafNode);
  const keyPackagesMs = performance.now() - started;

  // Parents set by commits of leaves 2, 4, 6, ...: ts-mls's UpdatePath
  // creation with every node excluded from the encryption (nobody needs
  // those path secrets), hashing with node's synchronous SHA-256 instead of
  // WebCrypto's promise per hash so that 1000 members take seconds.
  const setupCs = { ...cs, hash: { ...cs.hash, digest: async (data) => new Uint8Array(createHash('sha256').update(data).digest()) } };
  const context = { version: 'mls10', cipherSuite: cs.name, groupId: GROUP_ID, epoch: 0n, treeHash: new Uint8Array(),
    confirmedTranscriptHash: new Uint8Array(), extensions: [] };
  const everyNode = tree.map((_, node) => node);
  for (let leaf = 2; leaf < size; leaf += 2) {
    [tree] = await t.updatePath.createUpdatePath(tree, leaf, context, members[leaf].signKey, setupCs, everyNode);
  }
  const treeMs = performance.now() - started - keyPackagesMs;

  // The GroupInfo of epoch 1 of that tree signed by member 2, and a Welcome
  // of it to members 0 and 1.
  const joinerSecret = getRandomValues(new Uint8Array(cs.kdf.size));
  const pskSecret = new Uint8Array(cs.kdf.size);
  const groupContext = { ...context, epoch: 1n, treeHash: await t.treeHash.treeHashRoot(tree, cs.hash),
    confirmedTranscriptHash: new Uint8Array(cs.kdf.size).fill(7) };
  const [schedule] = await t.keySchedule.deriveKeySchedule(joinerSecret, pskSecret, groupContext, cs.kdf);
  const info = await t.groupInfo.signGroupInfo({
    groupContext,
    extensions: [{ extensionType: 'ratchet_tree', extensionData: t.ratchetTree.encodeRatchetTree(tree) }],
    confirmationTag: await cs.hash.mac(schedule.confirmationKey, groupContext.confirmedTranscriptHash),
    signer: 2,
  }, members[2].signKey, cs.signature);
  const encryptedGroupInfo = await t.welcome.encryptGroupInfo(info,
    await t.groupInfo.extractWelcomeSecret(joinerSecret, pskSecret, cs.kdf), cs);
  const [committer, receiver] = members;
  const secrets = [];
  for (const { keys } of [committer, receiver]) {
    const initKey = await cs.hpke.importPublicKey(keys.publicPackage.initKey);
    const { enc, ct } = await t.welcome.encryptGroupSecrets(initKey, encryptedGroupInfo,
      { joinerSecret, pathSecret: undefined, psks: [] }, cs.hpke);
    secrets.push({ newMember: await t.keyPackage.makeKeyPackageRef(keys.publicPackage, cs.hash),
      encryptedGroupSecrets: { kemOutput: enc, ciphertext: ct } });
  }
  for (const member of [committer, receiver]) {
    member.state = await mls.joinGroup({ cipherSuite: cs.name, secrets, encryptedGroupInfo }, member.keys.publicPackage,
      member.keys.privatePackage, mls.emptyPskIndex, cs);
  }

  // Member 0's commit for member 1, and the Welcome of member 0's commit
  // adding one more member.
  const made = await mls.createCommit({ state: committer.state, cipherSuite: cs }, { wireAsPublicMessage: true });
  const commit = roundTrip(t, made.commit);
  const joiner = await tsMember(t, size);
  const added = await mls.createCommit({ state: committer.state, cipherSuite: cs }, {
    wireAsPublicMessage: true, ratchetTreeExtension: true,
    extraProposals: [{ proposalType: 'add', add: { keyPackage: joiner.keys.publicPackage } }],
  });
  const welcome = roundTrip(t, { version: 'mls10', wireformat: 'mls_welcome', welcome: added.welcome }).welcome;

  // ts-mls must do the real work: member 1 reaches member 0's next epoch.
  const processed = await mls.processMessage(commit, receiver.state, mls.emptyPskIndex, mls.acceptAll, cs);
  check(Buffer.from(processed.newState.keySchedule.epochAuthenticator).equals(made.newState.keySchedule.epochAuthenticator),
    `ts-mls at ${size} members: member 1 disagrees with member 0's commit`);
  return { size, committer, receiver, commit, joiner, welcome, keyPackagesMs, treeMs };
}

const tsOperations = {
  CommitWithPath: (t, f) => t.mls.createCommit({ state: f.committer.state, cipherSuite: t.cs }, { wireAsPublicMessage: true }),
  ProcessCommit: (t, f) => t.mls.processMessage(f.commit, f.receiver.state, t.mls.emptyPskIndex, t.mls.acceptAll, t.cs),
  JoinByWelcome: (t, f) => t.mls.joinGroup(f.welcome, f.joiner.keys.publicPackage, f.joiner.keys.privatePackage,
    t.mls.emptyPskIndex, t.cs),
  ExportSenderSecrets: async (t, f) => {
    for (let user = 0; user < f.size; ++user) {
      await t.mls.mlsExporter(f.receiver.state.keySchedule.exporterSecret, EXPORTER_LABEL, userContext(user), 16, t.cs);
    }
  },
};

// Median in ms of TS_MIN_RUNS or more timed runs (until TS_MIN_MS have passed,
// at most TS_MAX_RUNS), after one warm-up run.
async function tsMedian(run) {
  await run();
  const times = [];
  const started = performance.now();
  while (times.length < TS_MIN_RUNS || (times.length < TS_MAX_RUNS && performance.now() - started < TS_MIN_MS)) {
    const start = performance.now();
    await run();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const middle = times.length >> 1;
  return times.length % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

// ts-mls's medians by operation and size, skipping sizes over the budget:
// the next size is projected from the last one, key packages and timed runs
// growing linearly, the tree filling with the square of the size.
async function tsMedians() {
  const t = await loadTsMls();
  const medians = {};
  let last;
  for (const size of sizes) {
    if (last) {
      const growth = size / last.size;
      const projected = (last.keyPackagesMs + last.runsMs) * growth + last.treeMs * growth * growth;
      if (projected > budgetSeconds * 1000) {
        console.log(`ts-mls: ${size} members skipped, projected ${(projected / 1000).toFixed(0)} s ` +
          `> TS_MLS_BUDGET_S=${budgetSeconds}`);
        break;
      }
    }
    const fixture = await tsFixture(t, size);
    const runsStarted = performance.now();
    for (const operation of OPERATIONS) {
      (medians[operation] ??= {})[size] = await tsMedian(() => tsOperations[operation](t, fixture));
    }
    last = { size, keyPackagesMs: fixture.keyPackagesMs, treeMs: fixture.treeMs, runsMs: performance.now() - runsStarted };
  }
  return medians;
}

function format(ms) {
  if (ms === undefined) return '-';
  return ms >= 100 ? `${ms.toFixed(0)} ms` : ms >= 1 ? `${ms.toPrecision(3)} ms` : `${(ms * 1000).toPrecision(3)} us`;
}

function printTable(ours, theirs) {
  const rows = [['operation', 'members', 'ours', 'ts-mls', 'ts-mls / ours', `>= ${TARGET_SPEEDUP}x`]];
  let allHold = true;
  for (const operation of OPERATIONS) {
    for (const size of sizes) {
      const our = ours[operation]?.[size];
      const their = theirs[operation]?.[size];
      const ratio = our !== undefined && their !== undefined ? their / our : undefined;
      const holds = ratio === undefined ? 'n/a' : ratio >= TARGET_SPEEDUP ? 'yes' : 'NO';
      if (holds === 'NO') allHold = false;
      rows.push([operation, String(size), format(our), format(their), ratio === undefined ? '-' : `${ratio.toFixed(1)}x`, holds]);
    }
  }
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => row[column].length)));
  for (const row of rows) console.log(row.map((cell, column) => cell.padEnd(widths[column])).join('  '));

  const small = ours.ProcessCommit?.[10];
  const large = ours.ProcessCommit?.[1000];
  if (small !== undefined && large !== undefined) {
    const growth = large / small;
    const holds = growth <= TARGET_GROWTH;
    if (!holds) allHold = false;
    console.log(`\nProcessCommit 1000 / 10 members (ours): ${growth.toFixed(2)}x ` +
      `(target <= ${TARGET_GROWTH}x: ${holds ? 'yes' : 'NO'})`);
  }
  const [first, last] = [sizes[0], sizes[sizes.length - 1]];
  for (const operation of OPERATIONS) {
    const growth = (side) => (side[operation]?.[last] !== undefined && side[operation]?.[first] !== undefined
      ? `${(side[operation][last] / side[operation][first]).toFixed(1)}x` : '-');
    console.log(`${operation} growth ${first} -> ${last} members: ours ${growth(ours)}, ts-mls ${growth(theirs)}`);
  }
  console.log(`\nTargets ${allHold ? 'hold' : 'DO NOT all hold'}.`);
}

async function main() {
  const ours = ourMedians();
  const theirs = await tsMedians();
  printTable(ours, theirs);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
