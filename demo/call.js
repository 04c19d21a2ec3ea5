#!/usr/bin/env node
// A short call in one process: the signalling server's side (quorlin/server,
// the group's RFC 9420 external sender) and three participants form an MLS
// group, exchange Opus- and H.264-shaped frames, compare their codes; two
// members race to commit one leave and the server keeps the first; the keys
// rotate.
'use strict';

const crypto = require('node:crypto');
const q = require('..');
const { CallServer } = require('quorlin/server');

const { TESKSession, ProposalsOperationType: Op, MediaType, Codec } = q;
const statusName = (s) => Object.keys(q.SessionStatus).find((k) => q.SessionStatus[k] === s);
const hex = (b, n = 12) => `${Buffer.from(b).subarray(0, n).toString('hex')}${b.length > n ? '…' : ''}`;

function step(title) {
  console.log(`\n== ${title}`);
}

// An Opus-shaped packet: a TOC byte and payload.
function opusFrame(size) {
  const frame = crypto.randomBytes(size);
  frame[0] = 0x78;
  return frame;
}

// An H.264 access unit: SPS, PPS and one IDR slice, Annex B start codes.
function h264Frame(payloadSize) {
  const sps = Buffer.from('000000016742c01e95a0280bfe5c04400000030040000007a3c58b92', 'hex');
  const pps = Buffer.from('0000000168ce3c80', 'hex');
  const idr = Buffer.concat([Buffer.from('0000000165b8', 'hex'), crypto.randomBytes(payloadSize)]);
  // Keep the random payload free of accidental start codes.
  for (let i = 6; i < idr.length; i++) if (idr[i] === 0) idr[i] = 1;
  return Buffer.concat([sps, pps, idr]);
}

function describeTrailer(frame) {
  const size = frame[frame.length - 3];
  return `trailer ${size} B (tag ${hex(frame.subarray(frame.length - size, frame.length - size + 8), 8)}, marker ${hex(frame.subarray(-2))})`;
}

const channelId = '90210';
// The server's signing key pair comes from its secret configuration; here a fresh one.
const server = new CallServer({ serverId: '7', signingKeyPair: q.generateP256Keypair() });
const people = ['Alice', 'Bob', 'Carol'].map((name, i) => ({
  name,
  session: new TESKSession(q.TESK_PROTOCOL_VERSION, String(1001 + i), channelId, q.generateP256Keypair()),
}));
const byId = (id) => people.find((p) => p.session.userId === id);
const names = (ids) => ids.map((id) => byId(id).name).join(', ') || 'nobody';

// What the signalling connection does with the server's decision on a commit.
function relay(decision, { commit, welcome }, externalSender) {
  if (!decision.accepted) throw new Error(`the server refused the commit: ${decision.reason}`);
  console.log(`Server: epoch ${decision.epoch}; commit to ${names(decision.commitTo)}, welcome to ${names(decision.welcomeTo)}`);
  for (const id of decision.commitTo) byId(id).session.processCommit(commit);
  for (const id of decision.welcomeTo) {
    byId(id).session.setExternalSender(externalSender);
    byId(id).session.processWelcome(welcome);
  }
}

function exchange(senders, receivers) {
  for (const sender of senders) {
    const audio = opusFrame(120);
    const video = h264Frame(1200);
    const sealedAudio = sender.session.encryptOpus(audio);
    const sealedVideo = sender.session.encrypt(MediaType.VIDEO, Codec.H264, video);
    console.log(`${sender.name}: Opus ${audio.length} B -> ${sealedAudio.length} B, ${describeTrailer(sealedAudio)}`);
    console.log(`${''.padEnd(sender.name.length)}  H.264 ${video.length} B -> ${sealedVideo.length} B, NAL headers clear: ${hex(sealedVideo, 5)}, ${describeTrailer(sealedVideo)}`);
    for (const receiver of receivers.filter((r) => r !== sender)) {
      const a = receiver.session.decrypt(sender.session.userId, MediaType.AUDIO, sealedAudio);
      const v = receiver.session.decrypt(sender.session.userId, MediaType.VIDEO, sealedVideo);
      const ok = a.equals(audio) && v.equals(video);
      console.log(`${''.padEnd(sender.name.length)}  ${receiver.name} decrypts both: ${ok ? 'identical to what was sent' : 'MISMATCH'}`);
    }
  }
}

async function compareCodes(group) {
  console.log('Privacy codes (one per epoch, same for everyone):');
  for (const p of group) console.log(`  ${p.name.padEnd(6)} ${p.session.voicePrivacyCode.match(/\d{5}/g).join(' ')}`);
  for (let i = 0; i < group.length; i++) {
    for (let j = i + 1; j < group.length; j++) {
      const [x, y] = [group[i], group[j]];
      const [xy, yx] = await Promise.all([x.session.getVerificationCode(y.session.userId),
        y.session.getVerificationCode(x.session.userId)]);
      console.log(`  ${x.name}/${y.name} verification code ${xy.match(/\d{5}/g).join(' ')} ${xy === yx ? '(both sides agree)' : '(MISMATCH)'}`);
    }
  }
}

(async () => {
  const [alice, bob, carol] = people;
  step(`quorlin ${q.VERSION}: three participants join call ${channelId}`);
  for (const p of people) console.log(`${p.name.padEnd(6)} ${p.session}`);

  step('The signalling server hands out its external sender; Alice creates the group');
  const externalSender = await server.externalSender(channelId);
  console.log(`Server ${server.serverId}: ExternalSender ${externalSender.length} bytes (${hex(externalSender, 6)})`);
  alice.session.setExternalSender(externalSender);
  await server.setCreator(channelId, alice.session.userId);
  console.log(`Alice: ${statusName(alice.session.status)}, epoch ${alice.session.epoch}, members [${alice.session.getUserIds()}]`);

  step('Bob and Carol send key packages; the server proposes to add them; Alice commits');
  const joining = [bob, carol].map((p) => {
    const keyPackage = p.session.getSerializedKeyPackage();
    console.log(`${p.name}: key package ${keyPackage.length} bytes (${hex(keyPackage, 6)})`);
    return { userId: p.session.userId, keyPackage };
  });
  const adds = await server.propose(channelId, { add: joining });
  console.log(`Server: a batch of ${adds.refs.length} signed Add proposals, ${adds.batch.length} bytes`);
  const formed = alice.session.processProposals(Op.APPEND, adds.batch, joining.map((j) => j.userId));
  console.log(`Alice: commit ${formed.commit.length} bytes, welcome ${formed.welcome.length} bytes, ${statusName(alice.session.status)}`);
  relay(await server.processCommit(channelId, alice.session.userId, formed.commit, formed.welcome), formed, externalSender);
  for (const p of people) {
    console.log(`${p.name.padEnd(6)} ${statusName(p.session.status)}, epoch ${p.session.epoch}, leaf ${p.session.ownLeafIndex}, members [${p.session.getUserIds()}]`);
  }
  console.log(`Server roster: ${(await server.roster(channelId)).map((m) => `${byId(m.userId).name}@${m.leaf}`).join(', ')}`);

  step('Everyone sends one audio and one video frame; everyone else decrypts them');
  exchange(people, people);

  step('Participants compare their codes out of band');
  await compareCodes(people);

  step('Carol leaves: the server proposes her removal, Bob and Alice both commit, the first wins');
  // The server relays the batch to everyone; each remaining member makes a
  // commit, and the server keeps the first one it receives (Bob's).
  const { batch } = await server.propose(channelId, { remove: [carol.session.userId] });
  const left = bob.session.processProposals(Op.APPEND, batch);
  const aliceCommit = alice.session.processProposals(Op.APPEND, batch);
  try {
    carol.session.processProposals(Op.APPEND, batch);
  } catch (e) {
    console.log(`Carol cannot commit her own removal: ${e.message}`);
  }
  relay(await server.processCommit(channelId, bob.session.userId, left.commit), left, externalSender);
  const late = await server.processCommit(channelId, alice.session.userId, aliceCommit.commit);
  console.log(`Server: Alice's commit (${aliceCommit.commit.length} B) came second: accepted ${late.accepted}, ${late.reason}`);
  for (const p of [alice, bob]) console.log(`${p.name.padEnd(6)} epoch ${p.session.epoch}, members [${p.session.getUserIds()}]`);
  try {
    carol.session.processCommit(left.commit);
  } catch (e) {
    console.log(`Carol: removed, her session reports: ${e.message}`);
  }
  const stale = carol.session.encryptOpus(opusFrame(80));
  try {
    alice.session.decrypt(carol.session.userId, MediaType.AUDIO, stale);
  } catch (e) {
    console.log(`Alice decrypting a frame from Carol: ${e.message}`);
  }
  exchange([alice, bob], [alice, bob]);
  await compareCodes([alice, bob]);

  step('Statistics');
  for (const p of people) {
    const enc = p.session.getEncryptionStats(MediaType.AUDIO);
    const encV = p.session.getEncryptionStats(MediaType.VIDEO);
    console.log(`${p.name.padEnd(6)} encrypted audio ${JSON.stringify(enc)} video ${JSON.stringify(encV)}`);
    for (const other of people.filter((o) => o !== p)) {
      try {
        const dec = p.session.getDecryptionStats(other.session.userId, MediaType.AUDIO);
        console.log(`${''.padEnd(6)} decrypted audio from ${other.name}: ${JSON.stringify(dec)}`);
      } catch (e) {
        console.log(`${''.padEnd(6)} from ${other.name}: ${e.message}`);
      }
    }
  }
  console.log(`\n(${byId(alice.session.userId).name} is still ${statusName(alice.session.status)}; the call goes on.)`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
