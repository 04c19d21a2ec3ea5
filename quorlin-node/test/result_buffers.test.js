// Frame results as Buffers: small ones are views of a slab shared by the
// results of one kind (encrypted, plain), larger ones own their memory. Every
// result keeps its bytes however many follow it, encrypted and plain frames
// never share memory, and a slab taken away by the host (its ArrayBuffer
// transferred) is replaced, not written to.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { formCall: formCallOf } = require(path.join(__dirname, 'support', 'call'));

const { MediaType, Codec } = q;
const CHANNEL = '4242';
const POOLED_MAX = 4096;  // the largest result carved from a slab

// Two ready sessions of one call: `a` sends, `b` receives.
function formCall() {
  const { sessions } = formCallOf(q, ['1', '2'], CHANNEL);
  assert.ok(sessions.every((s) => s.ready));
  return sessions;
}

const ownsItsMemory = (buffer) => buffer.byteOffset === 0 && buffer.buffer.byteLength === buffer.length;

test('results keep their bytes across many slabs; encrypted and plain frames never share memory', () => {
  const [a, b] = formCall();
  // Sizes around the pooling limit and the 8-byte alignment, enough frames
  // to fill several slabs.
  const sizes = [1, 7, 8, 9, 100, 160, 1000, POOLED_MAX - 30, POOLED_MAX - 29, POOLED_MAX, 5000, 20000];
  const frames = Array.from({ length: 600 }, (_, i) => crypto.randomBytes(sizes[i % sizes.length]));
  const sealed = frames.map((f) => a.encryptOpus(f));
  const copies = sealed.map((s) => Buffer.from(s));
  const opened = sealed.map((s) => b.decrypt(a.userId, MediaType.AUDIO, s));

  const encryptedMemory = new Set();
  const plainMemory = new Set();
  for (let i = 0; i < frames.length; ++i) {
    assert.ok(Buffer.isBuffer(sealed[i]) && Buffer.isBuffer(opened[i]));
    // Nothing written later changed an earlier result.
    assert.deepEqual(sealed[i], copies[i], `encrypted frame ${i}`);
    assert.deepEqual(opened[i], frames[i], `plain frame ${i}`);
    for (const [result, memory] of [[sealed[i], encryptedMemory], [opened[i], plainMemory]]) {
      if (result.length > POOLED_MAX) assert.ok(ownsItsMemory(result), `frame ${i} of ${result.length} bytes`);
      else assert.equal(result.byteOffset % 8, 0);
      memory.add(result.buffer);
    }
  }
  // Small results share slabs...
  assert.ok(encryptedMemory.size < frames.length / 2);
  // ...but a plain frame never sits next to encrypted ones.
  for (const memory of plainMemory) assert.ok(!encryptedMemory.has(memory));
});

test('a slab whose ArrayBuffer the host transferred is not written to again', () => {
  const [a, b] = formCall();
  const frame = crypto.randomBytes(160);
  const first = a.encryptOpus(frame);
  const slab = first.buffer;
  assert.ok(slab.byteLength > first.length);
  const moved = structuredClone(slab, { transfer: [slab] });
  assert.equal(first.length, 0);  // detached with its slab, as the host asked

  const bytesBefore = Buffer.from(moved);
  const next = Array.from({ length: 50 }, () => a.encryptOpus(frame));
  assert.deepEqual(Buffer.from(moved), bytesBefore);  // the transferred memory is the host's now
  for (const sealed of next) {
    assert.notEqual(sealed.buffer, slab);
    assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, sealed), frame);
  }
});

test('a frame that fails leaves no result behind and later results are whole', () => {
  const [a, b] = formCall();
  const frame = crypto.randomBytes(200);
  const good = a.encryptOpus(frame);
  const tampered = Buffer.from(good);
  tampered[0] ^= 1;
  assert.throws(() => b.decrypt(a.userId, MediaType.AUDIO, tampered), /NoValidCryptorFound/);
  // An H.264 frame whose slice header runs past its NAL unit fails to encrypt.
  assert.throws(() => a.encrypt(MediaType.VIDEO, Codec.H264, Buffer.from([0, 0, 0, 1, 0x65, 0x00])), /EncryptionFailed/);
  const after = a.encryptOpus(frame);
  assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, good), frame);
  assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, after), frame);
});
