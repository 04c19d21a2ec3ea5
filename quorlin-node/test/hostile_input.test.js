// Hostile host input: every export and every TESKSession member called with
// wrong types, extreme numbers, bigints, symbols, proxies and getters that
// throw, objects whose conversions throw, detached, empty and foreign
// buffers and typed arrays, foreign `this`, and calls on sessions in every
// state (new, pending, in a call, reset, re-initialised). The process must
// survive all of it, and every failure must be a thrown Error whose code is
// a documented Node-API status name, or the host's own exception passed
// through untouched. Promises must settle the same way.
//
// The random part is seeded; the seed is printed, and QUORLIN_HOSTILE_SEED
// replays a run (QUORLIN_HOSTILE_CALLS sets the number of random calls).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { SignallingServer } = require('./support/signalling_server');
const { formCall } = require('./support/call');

const { TESKSession, MediaType, Codec, ProposalsOperationType: Op } = q;
const CHANNEL = '4242';

// The codes of Part "Failure handling": every Node-API status name.
const DOCUMENTED_CODES = new Set([
  'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected', 'NumberExpected',
  'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException', 'Cancelled', 'EscapeCalledTwice',
  'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'BigintExpected', 'DateExpected',
  'ArrayBufferExpected', 'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);

// The prototype's members and what each argument position is meant to be.
const MEMBERS = {
  canPassthrough: ['user'],
  channelId: 'getter',
  ciphersuite: 'getter',
  decrypt: ['user', 'media', 'frame'],
  encrypt: ['media', 'codec', 'frame'],
  encryptOpus: ['frame'],
  epoch: 'getter',
  getDecryptionStats: ['user', 'media'],
  getEncryptionStats: ['media'],
  getEpochAuthenticator: [],
  getPairwiseFingerprint: ['version', 'user'],
  getSerializedKeyPackage: [],
  getUserIds: [],
  getVerificationCode: ['user'],
  ownLeafIndex: 'getter',
  processCommit: ['mls'],
  processProposals: ['operation', 'mls', 'users'],
  processWelcome: ['mls'],
  protocolVersion: 'getter',
  ready: 'getter',
  reinit: ['version', 'user', 'user', 'keyPair'],
  reset: [],
  setExternalSender: ['mls'],
  setPassthroughMode: ['bool', 'u32'],
  status: 'getter',
  toString: [],
  userId: 'getter',
  voicePrivacyCode: 'getter',
};
const FUNCTIONS = {
  generateP256Keypair: [],
  generateDisplayableCode: ['bytes', 'u32', 'u32'],
  generatePairwiseFingerprint: ['version', 'bytes', 'user', 'bytes', 'user'],
  generateKeyFingerprint: ['version', 'bytes', 'user'],
};

// mulberry32: small, fast and good enough to pick test values.
function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}

// What our own traps throw; seeing one again proves it passed through.
class HostileError extends Error {}
const thrower = () => { throw new HostileError('thrown by a hostile value'); };

const forceGc = (() => {
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
})();

function detachedView() {
  const view = new Uint8Array(64);
  structuredClone(view.buffer, { transfer: [view.buffer] });
  return view;
}

function detachedBuffer() {
  const buffer = Buffer.alloc(64, 1);  // never pooled: its ArrayBuffer is its own
  structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
  return buffer;
}

// Values no argument should ever get; made fresh on every use, so that a
// value the binding might keep or change cannot leak into the next call.
const HOSTILE = [
  () => undefined, () => null, () => true, () => false,
  () => 0, () => -0, () => 1, () => -1, () => 2, () => 6, () => 7, () => 255, () => 65535, () => 65536,
  () => 2 ** 31 - 1, () => 2 ** 31, () => -(2 ** 31), () => -(2 ** 31) - 1, () => 2 ** 32 - 1, () => 2 ** 32,
  () => 2 ** 53, () => -(2 ** 53), () => 0.5, () => -0.5, () => 1e308, () => Number.MIN_VALUE,
  () => Number.MAX_VALUE, () => NaN, () => Infinity, () => -Infinity,
  () => 0n, () => 1n, () => -1n, () => 2n ** 64n, () => 2n ** 64n - 1n,
  () => '', () => '0', () => '1', () => '+', () => '-0', () => '-1', () => '+42', () => '0042', () => ' 42',
  () => '4e3', () => '0x10', () => 'abc', () => '\u0000', () => '\ud800', () => '١٢',
  () => '18446744073709551615', () => '18446744073709551616', () => '9'.repeat(10000),
  () => Symbol('hostile'), () => Symbol.iterator,
  () => () => {}, () => class {}, () => thrower,
  () => ({}), () => Object.create(null), () => [], () => [1, 2], () => ['1', '2'], () => [Symbol('s')],
  () => [, '1'], () => new Array(2 ** 20), () => new Date(), () => /x/, () => new Map(), () => Promise.resolve(),
  () => new Error('not ours'),
  () => ({ valueOf: thrower, toString: thrower, [Symbol.toPrimitive]: thrower }),
  () => Object.defineProperty([], 0, { get: thrower, enumerable: true }),
  () => Object.defineProperty(['1', '2'], 1, { get: thrower, enumerable: true }),
  () => new Proxy({}, { get: thrower, has: thrower, ownKeys: thrower, getPrototypeOf: thrower,
    getOwnPropertyDescriptor: thrower }),
  () => new Proxy(['1'], { get: thrower }),
  () => new Proxy(Buffer.alloc(8), {}),
  () => ({ get private() { return thrower(); }, public: Buffer.alloc(65, 4) }),
  () => ({ private: Buffer.alloc(32, 1), get public() { return thrower(); } }),
  () => ({ private: Buffer.alloc(32, 1) }), () => ({ public: Buffer.alloc(65, 4) }),
  () => ({ private: 'x', public: Buffer.alloc(65) }), () => ({ private: Buffer.alloc(0), public: Buffer.alloc(0) }),
  () => ({ private: Buffer.alloc(32, 0xff), public: Buffer.alloc(65, 4) }),
  () => Buffer.alloc(0), () => Buffer.alloc(1), () => Buffer.from([0xf8, 0xff, 0xfe]), () => Buffer.alloc(3, 0xfa),
  () => Buffer.alloc(1 << 20, 0xfa), () => detachedView(), () => detachedBuffer(),
  () => new Uint8Array(16), () => new Int16Array(8), () => new Float64Array(4), () => new BigInt64Array(2),
  () => new DataView(new ArrayBuffer(16)), () => new ArrayBuffer(16), () => new SharedArrayBuffer(16),
  () => Buffer.alloc(32, 7).subarray(5, 9), () => new Uint8Array(new SharedArrayBuffer(12)),
];

class Harness {
  constructor(seed) {
    this.seed = seed;
    this.rng = prng(seed);
    this.codes = new Map();
    this.passedThrough = 0;
    this.calls = 0;
    this.promises = [];
    this.sessions = [];
    this.material = { frames: [], messages: [], users: ['1', '2', '3'], keyPairs: [] };
    this.replenish();
  }

  // New sessions in every state; the call's material joins the pools.
  replenish() {
    const base = 1 + this.rng.int(1000) * 10;
    const { server, sessions, batch, commit, welcome } = formCall(q, [base, base + 1, base + 2], CHANNEL);
    const [a] = sessions;
    const fresh = new TESKSession(1, String(base + 5), CHANNEL);
    const pending = new TESKSession(1, String(base + 6), CHANNEL);
    pending.setExternalSender(server.externalSender());
    const reset = new TESKSession(1, String(base + 7), CHANNEL);
    reset.setExternalSender(server.externalSender());
    reset.reset();
    const reinit = sessions[2];
    const frames = [a.encryptOpus(Buffer.from('an opus packet')),
      a.encrypt(MediaType.VIDEO, Codec.H264, Buffer.from([0, 0, 0, 1, 0x65, 0x88, 0x84, 1, 2, 3, 4, 5, 6, 7, 8]))];
    reinit.reinit(1, String(base + 8), CHANNEL, q.generateP256Keypair());
    this.sessions = [...sessions, fresh, pending, reset];
    this.material.frames = frames;
    this.material.messages = [batch, commit, welcome, server.externalSender(), fresh.getSerializedKeyPackage(),
      SignallingServer.revokeBatch(server.pending.length ? server.pending : [{ ref: Buffer.alloc(32) }])];
    this.material.users = sessions.map((s) => s.userId).concat(['0', '18446744073709551615']);
    this.material.keyPairs = [q.generateP256Keypair()];
  }

  hostile() { return this.rng.pick(HOSTILE)(); }

  // A value meant for `kind`: often a sound one (so that later arguments and
  // the core are reached), sometimes damaged, otherwise hostile; with
  // `sound`, never hostile nor damaged.
  value(kind, sound = false) {
    const { rng, material } = this;
    if (!sound && rng.chance(0.35)) return this.hostile();
    const bytes = (list) => {
      const original = rng.pick(list);
      if (sound || !rng.chance(0.5)) return original;
      const damaged = Buffer.from(original);
      for (let n = 1 + rng.int(4); n > 0 && damaged.length; n--) damaged[rng.int(damaged.length)] ^= 1 + rng.int(255);
      return rng.chance(0.2) ? damaged.subarray(0, rng.int(damaged.length + 1)) : damaged;
    };
    switch (kind) {
      case 'user': return rng.pick(material.users);
      case 'media': return rng.pick([MediaType.AUDIO, MediaType.VIDEO]);
      case 'codec': return rng.pick([Codec.OPUS, Codec.H264, Codec.VP8, Codec.UNKNOWN]);
      case 'frame': return rng.chance(0.5) ? bytes(material.frames) : Buffer.from(Array.from({ length: rng.int(200) }, () => rng.int(256)));
      case 'mls': return bytes(material.messages);
      case 'bytes': return rng.chance(0.8) ? rng.pick(material.keyPairs).public : Buffer.alloc(rng.int(70), rng.int(256));
      case 'version': return rng.pick([0, 1, 1, 1, 2]);
      case 'operation': return rng.pick([Op.APPEND, Op.REVOKE]);
      case 'users': return rng.pick([undefined, null, [], [rng.pick(material.users)], material.users.slice()]);
      case 'keyPair': return rng.pick([undefined, null, rng.pick(material.keyPairs)]);
      case 'bool': return rng.chance(0.5);
      case 'u32': return rng.pick([0, 1, 10, 2 ** 32 - 1]);
      default: return this.hostile();
    }
  }

  // A `this` for a member: mostly a real session, sometimes anything else.
  receiver() {
    const { rng } = this;
    if (rng.chance(0.85)) return rng.pick(this.sessions);
    return rng.pick([
      () => ({}), () => Object.create(TESKSession.prototype), () => TESKSession.prototype, () => null,
      () => undefined, () => 42, () => Buffer.alloc(4), () => new Proxy(this.sessions[0], {}),
      () => new (class Other {})(), () => TESKSession,
    ])();
  }

  // Runs one call and checks how it ended.
  invoke(what, fn) {
    this.calls += 1;
    let result;
    try {
      result = fn();
    } catch (e) {
      this.checkFailure(what, e);
      return;
    }
    if (result instanceof Promise) {
      this.promises.push(result.then(() => {}, (e) => this.checkFailure(`${what} (promise)`, e)));
    }
  }

  checkFailure(what, e) {
    if (e instanceof HostileError) {
      this.passedThrough += 1;
      return;
    }
    assert.ok(e instanceof Error, `${what} threw a non-Error: ${String(e)} (seed ${this.seed})`);
    assert.ok(DOCUMENTED_CODES.has(e.code), `${what} threw code ${e.code}: ${e.message} (seed ${this.seed})`);
    assert.equal(typeof e.message, 'string');
    assert.ok(e.message.length > 0, `${what} threw an empty message (seed ${this.seed})`);
    this.codes.set(e.code, (this.codes.get(e.code) ?? 0) + 1);
  }

  callMember(name, self, args) {
    const kinds = MEMBERS[name];
    if (kinds === 'getter') {
      const getter = Object.getOwnPropertyDescriptor(TESKSession.prototype, name).get;
      this.invoke(name, () => getter.call(self));
    } else {
      this.invoke(name, () => TESKSession.prototype[name].apply(self, args));
    }
  }


  // One random call: a member, a free function or the constructor, with
  // sound, damaged or hostile arguments, sometimes too few or too many.
  randomCall() {
    const { rng } = this;
    const args = (kinds) => {
      const list = kinds.map((kind) => this.value(kind));
      if (rng.chance(0.1)) list.length = rng.int(list.length + 1);
      if (rng.chance(0.1)) list.push(this.hostile());
      return list;
    };
    const choice = rng.int(10);
    if (choice < 7) {
      const name = rng.pick(Object.keys(MEMBERS));
      const kinds = MEMBERS[name] === 'getter' ? [] : MEMBERS[name];
      this.callMember(name, this.receiver(), args(kinds));
    } else if (choice < 9) {
      const name = rng.pick(Object.keys(FUNCTIONS));
      this.invoke(name, () => q[name](...args(FUNCTIONS[name])));
    } else {
      const ctorArgs = args(['version', 'user', 'user', 'keyPair']);
      const how = rng.int(4);
      this.invoke('TESKSession', () => {
        if (how === 0) return new TESKSession(...ctorArgs);
        if (how === 1) return TESKSession(...ctorArgs);
        if (how === 2) return Reflect.construct(TESKSession, ctorArgs, function Other() {});
        return new (class Sub extends TESKSession {})(...ctorArgs);
      });
    }
  }

  async settle() {
    const pending = this.promises;
    this.promises = [];
    await Promise.all(pending);
  }
}

function seedOf() {
  const given = process.env.QUORLIN_HOSTILE_SEED;
  return given !== undefined ? Number(given) >>> 0 : (Date.now() ^ (process.pid << 16)) >>> 0;
}

test('every argument position of every member and function, with every hostile value', async (t) => {
  const h = new Harness(1);
  const sound = (kinds) => kinds.map((kind) => h.value(kind, true));
  for (const [name, kinds] of Object.entries(MEMBERS)) {
    const positions = kinds === 'getter' ? [] : kinds;
    for (const self of [...h.sessions, {}, null, Object.create(TESKSession.prototype)]) {
      h.callMember(name, self, sound(positions));
      for (let i = 0; i < positions.length; i++) {
        for (const make of HOSTILE) {
          const args = sound(positions);
          args[i] = make();
          h.callMember(name, h.rng.pick(h.sessions), args);
        }
      }
    }
  }
  for (const [name, kinds] of Object.entries(FUNCTIONS)) {
    for (let i = 0; i < kinds.length; i++) {
      for (const make of HOSTILE) {
        const args = sound(kinds);
        args[i] = make();
        h.invoke(name, () => q[name](...args));
      }
    }
  }
  for (let i = 0; i < 4; i++) {
    for (const make of HOSTILE) {
      const args = sound(['version', 'user', 'user', 'keyPair']);
      args[i] = make();
      h.invoke('TESKSession', () => new TESKSession(...args));
    }
  }
  await h.settle();
  t.diagnostic(`${h.calls} calls; codes ${JSON.stringify(Object.fromEntries(h.codes))}; ${h.passedThrough} passed through`);
  assert.ok(h.passedThrough > 0, 'the hostile getters and proxies were reached');
  assert.ok(h.codes.get('GenericFailure') > 0 && h.codes.get('InvalidArg') > 0 && h.codes.get('StringExpected') > 0);
});

test('random calls with a seeded generator', async (t) => {
  const seed = seedOf();
  const total = Number(process.env.QUORLIN_HOSTILE_CALLS ?? 60000);
  t.diagnostic(`seed ${seed} (QUORLIN_HOSTILE_SEED=${seed} replays it), ${total} calls`);
  const h = new Harness(seed);
  for (let i = 1; i <= total; i++) {
    h.randomCall();
    if (i % 2000 === 0) {
      await h.settle();
      h.replenish();
      forceGc();  // finalizers of dropped sessions and result buffers run in between
    }
  }
  await h.settle();
  t.diagnostic(`codes ${JSON.stringify(Object.fromEntries(h.codes))}; ${h.passedThrough} passed through`);

  // The module still works after the storm: a new call protects and opens frames.
  const { sessions: [a, b] } = formCall(q, [90001, 90002, 90003], CHANNEL);
  const frame = Buffer.from('still working');
  assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, a.encryptOpus(frame)), frame);
});
