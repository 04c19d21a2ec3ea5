#!/usr/bin/env node
// A simulated call on the test hooks' manual clock: four members send audio
// (every 20 ms) and video (30 frames a second) to each other through a
// forwarder that delays every frame by 20–120 ms on its own, so frames reach
// each receiver in completion order, not in nonce order. Meanwhile the
// membership churns: a visitor joins and leaves, one epoch change every
// 0.7–1.5 s ("churn") or every 5–10 s ("calm"), and the server relays each
// commit to every member with its own 20–120 ms delay, so some senders use
// the new keys before some receivers have them.
//
// Every refused frame is put down to one of two causes:
//   replay  the receiver held the key that sealed it (the replay rule, or
//           any other refusal of a frame it should have opened);
//   ahead   it was sealed under an epoch the receiver had not reached yet.
// Each scenario runs twice: decrypting as frames arrive, and with the host
// pattern RetryAfterCommit below, which keeps refused frames briefly and
// offers them again after processCommit / processWelcome.
//
// Also reported: decrypt attempts per opened frame in the first and the last
// 10 simulated seconds (each attempt is one key state tried), and the time
// per decrypt after 1, 4, 16 and 101 epochs within one transition window, as
// a ratio to the time with one key state, measured in the same run.
//
//   node bench/jitter_call.js [--addon path/to/quorlin.node] [--seconds N] [--seeds K]
//
// --addon runs the simulation against another build of the add-on (for
// example the one before a change) instead of this package's.
'use strict';

process.env.QUORLIN_TEST_HOOKS = '1'; // the manual clock is a test hook

const assert = require('node:assert/strict');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const support = path.join(__dirname, '..', 'quorlin-node', 'test', 'support');
const { SignallingServer } = require(path.join(support, 'signalling_server'));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const addonFile = option('addon', null);
const q = addonFile ? require(path.resolve(addonFile)) : require(path.join(__dirname, '..', 'index.js'));
const { TESKSession, ProposalsOperationType: Op, MediaType, Codec } = q;
const hooks = q.__testHooks;
const SECONDS = Number(option('seconds', 60));
const SEEDS = Number(option('seeds', 5));

const JITTER_MS = [20, 120];
const SCENARIOS = [
  { name: 'churn', epochEveryMs: [700, 1500], commitDelayMs: [20, 120] },
  { name: 'calm', epochEveryMs: [5000, 10000], commitDelayMs: [20, 120] },
  { name: 'churn, slow signalling', epochEveryMs: [700, 1500], commitDelayMs: [50, 500] },
];
const MEMBERS = 4;
const AUDIO_EVERY_US = 20000;
const VIDEO_EVERY_US = 33333;

// The host pattern: a frame that decrypt refuses because the receiver does
// not hold its key yet (its sender processed a commit first, or joined in a
// commit not processed here yet) is kept for a short while, a bounded number
// per sender, and offered again after the next processCommit/processWelcome.
class RetryAfterCommit {
  constructor(session, { perSender = 64, maxAgeMs = 1000, now = () => performance.now() } = {}) {
    Object.assign(this, { session, perSender, maxAgeMs, now, held: new Map() });
  }
  static retriable(error) { return /NoValidCryptorFound|NoDecryptorForUser/.test(error.message); }

  decrypt(userId, mediaType, frame) {  // the plain frame, or null when kept for a retry
    try {
      return this.session.decrypt(userId, mediaType, frame);
    } catch (error) {
      if (!RetryAfterCommit.retriable(error)) throw error;
      const queue = this.held.get(userId) ?? [];
      if (queue.length === this.perSender) queue.shift();
      queue.push({ mediaType, frame, at: this.now() });
      this.held.set(userId, queue);
      return null;
    }
  }

  retry(deliver) {  // after processCommit / processWelcome
    const now = this.now();
    for (const [userId, queue] of this.held) {
      const kept = queue.filter((entry) => {
        if (now - entry.at > this.maxAgeMs) return false;
        try {
          deliver(userId, entry.mediaType, this.session.decrypt(userId, entry.mediaType, entry.frame), entry.frame);
          return false;
        } catch (error) {
          return RetryAfterCommit.retriable(error);
        }
      });
      if (kept.length > 0) this.held.set(userId, kept); else this.held.delete(userId);
    }
  }
}

// mulberry32: a small seeded generator, so that every run is reproducible.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { uniform: ([low, high]) => low + (high - low) * next() };
}

// Events ordered by time (microseconds), then by scheduling order.
class EventQueue {
  constructor() {
    this.heap = [];
    this.count = 0;
  }
  push(at, run) {
    const heap = this.heap;
    heap.push({ at: Math.round(at), order: this.count++, run });
    for (let i = heap.length - 1; i > 0;) {
      const parent = (i - 1) >> 1;
      if (!this.before(heap[i], heap[parent])) break;
      [heap[i], heap[parent]] = [heap[parent], heap[i]];
      i = parent;
    }
  }
  before(a, b) {
    return a.at < b.at || (a.at === b.at && a.order < b.order);
  }
  pop() {
    const heap = this.heap;
    const top = heap[0];
    const last = heap.pop();
    if (heap.length > 0) {
      heap[0] = last;
      for (let i = 0; ;) {
        const [l, r] = [2 * i + 1, 2 * i + 2];
        let least = i;
        if (l < heap.length && this.before(heap[l], heap[least])) least = l;
        if (r < heap.length && this.before(heap[r], heap[least])) least = r;
        if (least === i) break;
        [heap[i], heap[least]] = [heap[least], heap[i]];
        i = least;
      }
    }
    return top;
  }
  get size() {
    return this.heap.length;
  }
}

const AUDIO_FRAME = Buffer.from(Array.from({ length: 120 }, (_, i) => (i * 37 + 11) & 0xff));
// An H.264 access unit: one IDR slice whose payload holds no zero byte.
const VIDEO_FRAME = Buffer.concat([
  Buffer.from('0000000165b8', 'hex'),
  Buffer.from(Array.from({ length: 1000 }, (_, i) => ((i * 73 + 5) % 255) + 1)),
]);

function member(userId, channel) {
  const session = new TESKSession(1, String(userId), channel);
  hooks.useManualClock(session);
  return session;
}

// A call of the given users at epoch 1: the first creates the group and
// commits the server's Add proposals, the others join from the Welcome.
function formCall(userIds, channel) {
  const server = new SignallingServer({ channelId: channel });
  const sessions = userIds.map((id) => member(id, channel));
  const [creator, ...joiners] = sessions;
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const adds = joiners.map((s) => server.addProposal(s.getSerializedKeyPackage(), s.userId));
  const { commit, welcome } = creator.processProposals(Op.APPEND, SignallingServer.appendBatch(adds));
  assert.ok(server.acceptCommit(commit, welcome));
  creator.processCommit(commit);
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(welcome);
  }
  return { server, sessions };
}

// What moves the epoch on: a visitor who joins and leaves in turn. Every
// member stores the server's proposal; the committer's commit wins.
class Churn {
  constructor(server, channel, firstVisitorId) {
    Object.assign(this, { server, channel, nextVisitorId: firstVisitorId, visitor: null });
  }

  // { commit, welcome, joining }: joining is the session the commit adds, if any.
  commit(members, committer) {
    let proposal;
    let joining = null;
    if (this.visitor) {
      proposal = this.server.removeProposal(this.visitor.userId);
      this.visitor = null;
    } else {
      joining = this.visitor = member(this.nextVisitorId++, this.channel);
      proposal = this.server.addProposal(joining.getSerializedKeyPackage(), joining.userId);
    }
    const batch = SignallingServer.appendBatch([proposal]);
    let made;
    for (const m of members) {
      const result = m.processProposals(Op.APPEND, batch);
      if (m === committer) made = result;
    }
    assert.ok(this.server.acceptCommit(made.commit, made.welcome));
    return { ...made, joining };
  }
}

function simulate(scenario, seed, withRetry) {
  const random = generator(seed);
  const channel = String(7000 + seed);
  const { server, sessions: members } = formCall(Array.from({ length: MEMBERS }, (_, i) => 100 + i), channel);
  const churn = new Churn(server, channel, 900);
  const queue = new EventQueue();
  let now = 0; // microseconds since the call started
  const nowMs = () => now / 1000;
  const retries = new Map(members.map((m) => [m, new RetryAfterCommit(m, { now: nowMs })]));

  const counts = { delivered: 0, opened: 0, replay: 0, ahead: 0, recovered: 0, heldMs: 0 };
  const sealedEpoch = new WeakMap(); // protected frame → epoch of its sender when sealed
  const refusedAs = new WeakMap(); // protected frame → { cause counted when refused, when }
  const attemptsAt = {};

  const opened = (plain, mediaType) => {
    assert.ok(plain.equals(mediaType === MediaType.AUDIO ? AUDIO_FRAME : VIDEO_FRAME));
    ++counts.opened;
  };

  function arrive(receiver, sender, mediaType, frame) {
    ++counts.delivered;
    let plain = null;
    try {
      plain = withRetry
        ? retries.get(receiver).decrypt(sender.userId, mediaType, frame)
        : receiver.decrypt(sender.userId, mediaType, frame);
    } catch (error) {
      if (!/NoValidCryptorFound/.test(error.message)) throw error;
    }
    if (plain) return opened(plain, mediaType);
    const cause = receiver.epoch < sealedEpoch.get(frame) ? 'ahead' : 'replay';
    refusedAs.set(frame, { cause, at: now });
    ++counts[cause];
  }

  function send(sender, mediaType, everyUs) {
    const frame =
      mediaType === MediaType.AUDIO ? sender.encryptOpus(AUDIO_FRAME) : sender.encrypt(mediaType, Codec.H264, VIDEO_FRAME);
    sealedEpoch.set(frame, sender.epoch);
    for (const receiver of members) {
      if (receiver === sender) continue;
      queue.push(now + random.uniform(JITTER_MS) * 1000, () => arrive(receiver, sender, mediaType, frame));
    }
    queue.push(now + everyUs, () => send(sender, mediaType, everyUs));
  }

  function processed(session) {
    if (!withRetry || !retries.has(session)) return;
    retries.get(session).retry((userId, mediaType, plain, frame) => {
      opened(plain, mediaType);
      const refusal = refusedAs.get(frame);
      --counts[refusal.cause];
      ++counts.recovered;
      counts.heldMs += (now - refusal.at) / 1000;
    });
  }

  // One epoch change, committed by each member in turn; each member
  // processes the commit after its own relay delay.
  function changeEpoch(committerIndex) {
    const { commit, welcome, joining } = churn.commit(members, members[committerIndex]);
    for (const m of members) {
      queue.push(now + random.uniform(scenario.commitDelayMs) * 1000, () => {
        m.processCommit(commit);
        processed(m);
      });
    }
    if (joining) {
      queue.push(now + random.uniform(scenario.commitDelayMs) * 1000, () => {
        joining.setExternalSender(server.externalSender());
        joining.processWelcome(welcome);
      });
    }
    queue.push(now + random.uniform(scenario.epochEveryMs) * 1000, () => changeEpoch((committerIndex + 1) % MEMBERS));
  }

  for (const sender of members) {
    queue.push(random.uniform([0, 20]) * 1000, () => send(sender, MediaType.AUDIO, AUDIO_EVERY_US));
    queue.push(random.uniform([0, 33]) * 1000, () => send(sender, MediaType.VIDEO, VIDEO_EVERY_US));
  }
  queue.push(random.uniform(scenario.epochEveryMs) * 1000, () => changeEpoch(0));

  const attempts = () => {
    let sum = { attempts: 0, successes: 0 };
    for (const r of members) {
      for (const s of members) {
        if (r === s) continue;
        for (const type of [MediaType.AUDIO, MediaType.VIDEO]) {
          const stats = r.getDecryptionStats(s.userId, type);
          sum = { attempts: sum.attempts + stats.attempts, successes: sum.successes + stats.successes };
        }
      }
    }
    return sum;
  };

  const end = SECONDS * 1e6;
  const markEarly = 10e6;
  const markLate = end - 10e6;
  while (queue.size > 0 && queue.heap[0].at <= end) {
    const event = queue.pop();
    hooks.advanceClock((event.at - now) / 1000);
    now = event.at;
    if (!attemptsAt.early && now >= markEarly) attemptsAt.early = attempts();
    if (!attemptsAt.late && now >= markLate) attemptsAt.late = attempts();
    event.run();
  }
  const final = attempts();
  const perFrame = (from, to) => (to.attempts - from.attempts) / (to.successes - from.successes);
  return {
    ...counts,
    attemptsEarly: perFrame({ attempts: 0, successes: 0 }, attemptsAt.early),
    attemptsLate: perFrame(attemptsAt.late, final),
  };
}

const range = (values, format) => {
  const sorted = [...values].sort((a, b) => a - b);
  const [low, high] = [format(sorted[0]), format(sorted[sorted.length - 1])];
  return low === high ? low : `${low}–${high}`;
};

console.log(`add-on: ${addonFile ?? 'this package'}; ${SECONDS} simulated seconds, seeds 1–${SEEDS}, ` +
  `${MEMBERS} senders, media jitter ${JITTER_MS.join('–')} ms`);
console.log('frames lost as % of frames delivered (range over seeds)');
for (const scenario of SCENARIOS) {
  for (const withRetry of [false, true]) {
    const runs = Array.from({ length: SEEDS }, (_, i) => simulate(scenario, i + 1, withRetry));
    const pct = (key) => range(runs.map((r) => (100 * r[key]) / r.delivered), (v) => `${v.toFixed(2)}%`);
    const label = `${scenario.name}: an epoch every ${scenario.epochEveryMs.map((ms) => ms / 1000).join('–')} s, ` +
      `commits relayed in ${scenario.commitDelayMs.join('–')} ms`;
    const mode = withRetry ? 'retry after commit' : 'decrypt on arrival';
    console.log(`\n${label}, ${mode}:`);
    console.log(`  lost, replay rule        ${pct('replay')}`);
    console.log(`  lost, sender ahead       ${pct('ahead')}`);
    if (withRetry) {
      console.log(`  recovered by the retry   ${pct('recovered')}, held ` +
        `${range(runs.map((r) => r.heldMs / Math.max(r.recovered, 1)), (v) => v.toFixed(0))} ms on average`);
    } else {
      console.log(`  attempts per frame       first 10 s ${range(runs.map((r) => r.attemptsEarly), (v) => v.toFixed(2))}, ` +
        `last 10 s ${range(runs.map((r) => r.attemptsLate), (v) => v.toFixed(2))}`);
    }
  }
}

// Decrypt cost against the epochs a receiver went through within one
// transition window (the manual clock stands still, so nothing expires):
// time per frame sealed under the newest keys, as a ratio to a receiver in
// another call that holds one key state, timed in alternate rounds of the
// same run; and the attempts per frame, which count the key states tried.
function costByEpochs() {
  const ROUNDS = 15;
  const FRAMES = 300;
  const churned = formCall([1, 2], '6000');
  const baseline = formCall([3, 4], '6001');
  const churn = new Churn(churned.server, '6000', 800);
  let epochs = 1;
  const churnTo = (target) => {
    for (; epochs < target; ++epochs) {
      const { commit } = churn.commit(churned.sessions, churned.sessions[0]);
      for (const s of churned.sessions) s.processCommit(commit);
    }
  };
  // Nanoseconds per decrypt of fresh frames from the call's first member at its second.
  const timeRound = ([sender, receiver], mediaType) => {
    const frames = Array.from({ length: FRAMES }, () =>
      mediaType === MediaType.AUDIO ? sender.encryptOpus(AUDIO_FRAME) : sender.encrypt(mediaType, Codec.H264, VIDEO_FRAME));
    const start = performance.now();
    for (const frame of frames) receiver.decrypt(sender.userId, mediaType, frame);
    return ((performance.now() - start) * 1e6) / FRAMES;
  };
  const measure = (mediaType) => {
    const [sender, receiver] = churned.sessions;
    const before = receiver.getDecryptionStats(sender.userId, mediaType);
    const ratios = [];
    for (let round = 0; round <= ROUNDS; ++round) {
      const base = timeRound(baseline.sessions, mediaType);
      const subject = timeRound(churned.sessions, mediaType);
      if (round > 0) ratios.push(subject / base); // round 0 warms up
    }
    const after = receiver.getDecryptionStats(sender.userId, mediaType);
    ratios.sort((x, y) => x - y);
    return { ratio: ratios[ROUNDS >> 1], attempts: (after.attempts - before.attempts) / (after.successes - before.successes) };
  };

  console.log(`\ndecrypt of frames under the newest keys after n epochs within 10 s, against one key state ` +
    `(median of ${ROUNDS} alternate rounds of ${FRAMES} frames):`);
  console.log('  epochs | attempts per frame | audio 120 B | video 1 KB');
  for (const target of [1, 4, 16, 101]) {
    churnTo(target);
    const audio = measure(MediaType.AUDIO);
    const video = measure(MediaType.VIDEO);
    console.log(`  ${String(target).padStart(6)} | ${audio.attempts.toFixed(0).padStart(18)} | ` +
      `${audio.ratio.toFixed(2).padStart(10)}x | ${video.ratio.toFixed(2).padStart(9)}x`);
  }
}
costByEpochs();
