#!/usr/bin/env node
// A short demonstration of what the add-on does today, step by step.
'use strict';

const q = require('..');

function step(title) {
  console.log(`\n== ${title}`);
}

step('Module');
console.log(`quorlin ${q.VERSION}, protocol version ${q.TESK_PROTOCOL_VERSION}`);

step('Participants join the call (one TESKSession each)');
const channelId = '5678';
const people = [
  { name: 'Alice', userId: '1001' },
  { name: 'Bob', userId: '1002' },
  { name: 'Carol', userId: '1003' },
];
for (const p of people) {
  p.keys = q.generateP256Keypair();
  p.session = new q.TESKSession(q.TESK_PROTOCOL_VERSION, p.userId, channelId, p.keys);
  console.log(`${p.name}: ${p.session}`);
  console.log(`  signing key ${p.keys.public.toString('hex').slice(0, 32)}… (${p.keys.public.length} bytes)`);
}

step('Not yet available in this build');
console.log('The MLS group handshake (key packages, external sender, proposals, commits, welcomes)');
console.log('and therefore end-to-end media keys are still being built; sessions stay INACTIVE and');
console.log('encrypt() answers NotReady until a group epoch has installed keys.');
try {
  people[0].session.encryptOpus(Buffer.from([1, 2, 3, 4]));
} catch (e) {
  console.log(`Alice.encryptOpus(...) -> ${e.code}: ${e.message}`);
}
