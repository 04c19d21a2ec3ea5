'use strict';
// Protected media frames in plain JavaScript on node:crypto, keyed from a
// member's exported secret (an MLS-Exporter value, here computed by ts-mls):
// the per-sender key ratchet (ExpandWithLabel with HMAC-SHA256, generation as
// context), the 12-byte GCM IV from the 32-bit frame nonce, AES-128-GCM with
// the tag cut to 8 bytes, and the trailer of a frame without clear ranges
// (Opus): tag(8) ‖ LEB128 nonce ‖ trailer size ‖ FA FA.
// A new cipher object is made for every frame, as a JavaScript client would.

const crypto = require('node:crypto');
const { u16, u32, vec } = require('./tls');

const TAG_SIZE = 8;
const MARKER = 0xfa;
const MIN_TRAILER_SIZE = 11;

// RFC 9420 ExpandWithLabel(secret, label, context = generation as 4 bytes
// big-endian, length) = HKDF-Expand with HMAC-SHA256; the lengths used here
// (16 and 32) take one HMAC block.
function expandWithLabel(secret, label, generation, length) {
  const info = Buffer.concat([u16(length), vec(Buffer.from(`MLS 1.0 ${label}`)), vec(u32(generation))]);
  return crypto.createHmac('sha256', secret).update(info).update(Buffer.from([1])).digest().subarray(0, length);
}

// key(N) = ExpandWithLabel(secret(N), "key", N, 16);
// secret(N + 1) = ExpandWithLabel(secret(N), "secret", N, 32); secret(0) = base.
class KeyRatchet {
  constructor(baseSecret) {
    this.keys = new Map();
    this.nextGeneration = 0;
    this.nextSecret = Buffer.from(baseSecret);
  }

  key(generation) {
    while (this.nextGeneration <= generation) {
      const n = this.nextGeneration++;
      this.keys.set(n, expandWithLabel(this.nextSecret, 'key', n, 16));
      this.nextSecret = expandWithLabel(this.nextSecret, 'secret', n, 32);
    }
    const key = this.keys.get(generation);
    if (!key) throw new Error(`generation ${generation} is behind the ratchet`);
    return key;
  }
}

// IV = 8 zero bytes, then the frame nonce little-endian.
function frameIv(nonce) {
  const iv = Buffer.alloc(12);
  iv.writeUInt32LE(nonce >>> 0, 8);
  return iv;
}

function leb128(value) {
  const bytes = [];
  for (; value >= 0x80; value = Math.floor(value / 0x80)) bytes.push((value & 0x7f) | 0x80);
  bytes.push(value);
  return Buffer.from(bytes);
}

// { value, next } or null when the bytes end inside the number.
function readLeb128(bytes, start, end) {
  let value = 0;
  for (let i = start, shift = 0; i < end; ++i, shift += 7) {
    value += (bytes[i] & 0x7f) * 2 ** shift;
    if ((bytes[i] & 0x80) === 0) return { value: value % 2 ** 32, next: i + 1 };
  }
  return null;
}

// The parts of a protected frame without clear ranges (an Opus frame), or
// null when the trailer is missing or malformed or lists ranges.
function parseOpusFrame(frame) {
  const n = frame.length;
  if (n < MIN_TRAILER_SIZE || frame[n - 1] !== MARKER || frame[n - 2] !== MARKER) return null;
  const size = frame[n - 3];
  if (size < MIN_TRAILER_SIZE || size > n) return null;
  const bodySize = n - size;
  const nonce = readLeb128(frame, bodySize + TAG_SIZE, n - 3);
  if (!nonce || nonce.next !== n - 3) return null;
  return { body: frame.subarray(0, bodySize), tag: frame.subarray(bodySize, bodySize + TAG_SIZE), nonce: nonce.value };
}

class JsFrameCryptor {
  // One sender's frames under the ratchet of its exported base secret.
  constructor(baseSecret) {
    this.ratchet = new KeyRatchet(baseSecret);
    this.nonce = 0;
  }

  // The key of a frame nonce, whose top byte is its generation's low byte
  // (the first 256 generations, as far as a test or benchmark goes).
  key(nonce) { return this.ratchet.key(nonce >>> 24); }

  // An Opus frame: all of it encrypted, no clear ranges.
  sealOpus(frame) {
    const nonce = ++this.nonce;
    const cipher = crypto.createCipheriv('aes-128-gcm', this.key(nonce), frameIv(nonce));
    const body = cipher.update(frame);
    cipher.final();
    const nonceBytes = leb128(nonce);
    const trailerSize = TAG_SIZE + nonceBytes.length + 3;
    return Buffer.concat([body, cipher.getAuthTag().subarray(0, TAG_SIZE), nonceBytes,
      Buffer.from([trailerSize, MARKER, MARKER])]);
  }

  // The plain frame of a protected Opus frame; throws when it does not open.
  openOpus(frame) {
    const parsed = parseOpusFrame(frame);
    if (!parsed) throw new Error('not a protected Opus frame');
    const decipher = crypto.createDecipheriv('aes-128-gcm', this.key(parsed.nonce), frameIv(parsed.nonce),
      { authTagLength: TAG_SIZE });
    decipher.setAuthTag(parsed.tag);
    return Buffer.concat([decipher.update(parsed.body), decipher.final()]);
  }
}

module.exports = { JsFrameCryptor, parseOpusFrame };
