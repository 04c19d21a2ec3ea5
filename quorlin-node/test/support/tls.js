'use strict';
// A small writer and reader for the TLS presentation language of RFC 9420
// §2.1, enough for the test signalling server to build and read MLS messages.

function lengthPrefix(length) {
  if (length < 0x40) return Buffer.from([length]);
  if (length < 0x4000) return Buffer.from([0x40 | (length >> 8), length & 0xff]);
  if (length < 0x40000000) {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(length);
    b[0] |= 0x80;
    return b;
  }
  throw new RangeError('vector too long');
}

function u8(v) { return Buffer.from([v]); }
function u16(v) { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; }
function u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; }
// opaque<V> / T<V>: the encoded content with its variable-length prefix.
function vec(...parts) {
  const content = Buffer.concat(parts.map((p) => Buffer.from(p)));
  return Buffer.concat([lengthPrefix(content.length), content]);
}

class Reader {
  constructor(buffer) { this.buffer = Buffer.from(buffer); this.pos = 0; }
  need(n) { if (this.pos + n > this.buffer.length) throw new RangeError('end of data'); }
  u8() { this.need(1); return this.buffer[this.pos++]; }
  u16() { this.need(2); const v = this.buffer.readUInt16BE(this.pos); this.pos += 2; return v; }
  u32() { this.need(4); const v = this.buffer.readUInt32BE(this.pos); this.pos += 4; return v; }
  u64() { this.need(8); const v = this.buffer.readBigUInt64BE(this.pos); this.pos += 8; return v; }
  raw(n) { this.need(n); const v = this.buffer.subarray(this.pos, this.pos + n); this.pos += n; return v; }
  length() {
    const first = this.u8();
    const kind = first >> 6;
    if (kind === 0) return first & 0x3f;
    if (kind === 1) return ((first & 0x3f) << 8) | this.u8();
    if (kind === 2) return ((first & 0x3f) * 2 ** 24) + (this.u8() << 16) + (this.u8() << 8) + this.u8();
    throw new RangeError('invalid length prefix');
  }
  vec() { return this.raw(this.length()); }
  get done() { return this.pos === this.buffer.length; }
}

module.exports = { lengthPrefix, u8, u16, u32, u64, vec, Reader };
