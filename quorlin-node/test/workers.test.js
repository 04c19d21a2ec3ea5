// The add-on in worker_threads: several workers at once, each forming its own
// call through a signalling server and checking it (members, epoch values,
// verification codes across the thread pool, frames), workers terminated and
// new ones started round after round (one of them with verifications still
// in flight, their scrypt lanes queued, running or failed), and a host that refuses external buffers: the copy path gives
// the same results. This file is also the workers' script.
'use strict';

const { isMainThread, parentPort, workerData, Worker } = require('node:worker_threads');
const path = require('node:path');

const q = require(path.join(__dirname, '..', '..'));
const { SignallingServer } = require('./support/signalling_server');

// Inputs that give the same result in every worker and every buffer mode.
const FIXED_KEY = Buffer.concat([Buffer.from([0x04]), Buffer.alloc(64, 0x5a)]);
const OPUS_FRAME = Buffer.from(Array.from({ length: 120 }, (_, i) => (i * 37 + 11) & 0xff));
// An H.264 access unit: SPS, PPS and an IDR slice whose payload has no zero byte.
const H264_FRAME = Buffer.concat([
  Buffer.from('000000016742c01e95a0280bfe5c04400000030040000007a3c58b92', 'hex'),
  Buffer.from('0000000168ce3c80', 'hex'),
  Buffer.from('0000000165b8', 'hex'),
  Buffer.from(Array.from({ length: 900 }, (_, i) => (i % 255) + 1)),
]);

// The first member creates the group and commits the server's Add proposals
// for the others, who join by the Welcome.
function formCall(channelId, userIds) {
  const server = new SignallingServer({ channelId });
  const sessions = userIds.map((id) => new q.TESKSession(q.TESK_PROTOCOL_VERSION, id, channelId, q.generateP256Keypair()));
  const [creator, ...joiners] = sessions;
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const adds = joiners.map((s) => server.addProposal(s.getSerializedKeyPackage(), s.userId));
  const { commit, welcome } = creator.processProposals(q.ProposalsOperationType.APPEND,
    SignallingServer.appendBatch(adds), joiners.map((s) => s.userId));
  if (!server.acceptCommit(commit, welcome)) throw new Error('the server refused the commit');
  creator.processCommit(commit);
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(welcome);
  }
  return sessions;
}

// Every member sends one Opus and one H.264 frame; every other member
// decrypts them. Returns whether each decryption gave the frame back.
function exchangeFrames(sessions) {
  const outcomes = [];
  for (const sender of sessions) {
    const sealed = [
      [q.MediaType.AUDIO, sender.encryptOpus(OPUS_FRAME), OPUS_FRAME],
      [q.MediaType.VIDEO, sender.encrypt(q.MediaType.VIDEO, q.Codec.H264, H264_FRAME), H264_FRAME],
    ];
    for (const receiver of sessions.filter((r) => r !== sender)) {
      for (const [mediaType, frame, plain] of sealed) {
        outcomes.push(!frame.equals(plain) && receiver.decrypt(sender.userId, mediaType, frame).equals(plain));
      }
    }
  }
  return outcomes;
}

// One worker's whole run, reported as plain data.
async function runInWorker({ index, copyBuffers, abandon }) {
  const hooks = q.__testHooks;
  if (copyBuffers) hooks.forceBufferCopy(true);
  const countsBefore = hooks ? hooks.resultBufferCounts() : null;
  const channelId = String(1000 + index);
  const userIds = [1, 2, 3].map((n) => String(index * 10 + n));
  const sessions = formCall(channelId, userIds);
  const [a, b] = sessions;
  if (abandon) {
    // Verifications in flight when the worker is terminated: more scrypt
    // lanes than the pool has threads, some with one lane failing.
    for (let i = 0; i < 8; i++) {
      if (hooks && i % 3 === 0) hooks.failPairwiseLanes(1 << (i % 2));
      a.getVerificationCode(b.userId).catch(() => {});
      q.generatePairwiseFingerprint(0, FIXED_KEY, String(i), OPUS_FRAME, '43').catch(() => {});
    }
    return { abandoned: true };
  }
  const [ab, ba] = await Promise.all([a.getVerificationCode(b.userId), b.getVerificationCode(a.userId)]);
  const frames = exchangeFrames(sessions);
  const fixed = {
    keyFingerprint: q.generateKeyFingerprint(0, FIXED_KEY, '42').toString('hex'),
    pairwise: (await q.generatePairwiseFingerprint(0, FIXED_KEY, '42', OPUS_FRAME, '43')).toString('hex'),
    code: q.generateDisplayableCode(H264_FRAME, 45, 5),
  };
  const countsAfter = hooks ? hooks.resultBufferCounts() : null;
  return {
    members: sessions.map((s) => ({
      status: s.status,
      epoch: String(s.epoch),
      userIds: s.getUserIds(),
      privacyCode: s.voicePrivacyCode,
      authenticator: s.getEpochAuthenticator().toString('hex'),
    })),
    verificationCodes: [ab, ba],
    frames,
    fixed,
    buffers: countsBefore && {
      external: countsAfter.external - countsBefore.external,
      copied: countsAfter.copied - countsBefore.copied,
    },
  };
}

if (!isMainThread) {
  runInWorker(workerData).then((result) => parentPort.postMessage(result));
} else {
  const test = require('node:test');
  const assert = require('node:assert/strict');

  // Starts a worker and resolves with its report; the worker stays alive
  // until terminated.
  function startWorker(options) {
    const worker = new Worker(__filename, { workerData: options });
    const report = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
      worker.once('exit', (code) => reject(new Error(`worker ${options.index} exited with ${code} before reporting`)));
    });
    return { worker, report };
  }

  async function runRound(optionsList) {
    const started = optionsList.map(startWorker);
    try {
      return await Promise.all(started.map((s) => s.report));
    } finally {
      await Promise.all(started.map((s) => s.worker.terminate()));
    }
  }

  function assertFormedCall(report, index) {
    const userIds = [1, 2, 3].map((n) => String(index * 10 + n));
    const [first] = report.members;
    for (const member of report.members) {
      assert.equal(member.status, q.SessionStatus.ACTIVE);
      assert.equal(member.epoch, '1');
      assert.deepEqual(member.userIds, userIds);
      assert.equal(member.privacyCode, first.privacyCode);
      assert.equal(member.authenticator, first.authenticator);
    }
    assert.match(first.privacyCode, /^\d{30}$/);
    const [ab, ba] = report.verificationCodes;
    assert.match(ab, /^\d{45}$/);
    assert.equal(ab, ba);
  }

  // Three members, each decrypting the two frames of each of the two others.
  const EVERY_FRAME_BACK = Array(3 * 2 * 2).fill(true);
  const ROUNDS = 3;
  const WORKERS = 4;
  const reports = [];

  test('workers, each with its own call, started and terminated round after round', async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const options = Array.from({ length: WORKERS }, (_, i) => ({ index: round * WORKERS + i + 1 }));
      // One more worker per round is terminated with verifications in flight.
      options.push({ index: 90 + round, abandon: true });
      const roundReports = await runRound(options);
      assert.deepEqual(roundReports.pop(), { abandoned: true });
      roundReports.forEach((report, i) => assertFormedCall(report, options[i].index));
      reports.push(...roundReports);
    }
    // Separate calls share nothing: every call has its own epoch values.
    const authenticators = new Set(reports.map((r) => r.members[0].authenticator));
    assert.equal(authenticators.size, ROUNDS * WORKERS);
    // The main thread's instance of the add-on is untouched by the workers.
    const sessions = formCall('7', ['71', '72']);
    assert.deepEqual(sessions.map((s) => s.status), [q.SessionStatus.ACTIVE, q.SessionStatus.ACTIVE]);
    assert.equal(sessions[0].voicePrivacyCode, sessions[1].voicePrivacyCode);
  });

  test('frames cross between the members of each worker\'s call', () => {
    assert.equal(reports.length, ROUNDS * WORKERS, 'the worker rounds ran');
    for (const { frames } of reports) assert.deepEqual(frames, EVERY_FRAME_BACK);
  });

  test('a host that refuses external buffers gets copies with the same results', async (t) => {
    if (!q.__testHooks) return t.skip('test hooks are not exported (QUORLIN_TEST_HOOKS unset)');
    const [external, copied] = await runRound([{ index: 51 }, { index: 52, copyBuffers: true }]);
    assertFormedCall(external, 51);
    assertFormedCall(copied, 52);
    assert.equal(external.buffers.copied, 0);
    assert.ok(external.buffers.external > 0);
    assert.equal(copied.buffers.external, 0);
    assert.ok(copied.buffers.copied > 0);
    assert.deepEqual(copied.fixed, external.fixed);
    for (const { frames } of [external, copied]) assert.deepEqual(frames, EVERY_FRAME_BACK);
    // The main thread's mode is its own: it still hands out external buffers.
    const before = q.__testHooks.resultBufferCounts();
    q.generateP256Keypair();
    assert.equal(q.__testHooks.resultBufferCounts().external - before.external, 2);
  });
}
