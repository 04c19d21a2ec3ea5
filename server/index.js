'use strict';
// The signalling server's side of a call: the group's RFC 9420 external
// sender. One CallServer per signalling-server process serves any number of
// calls, each keyed by its channel id; the call's public state lives in a
// store, so that several processes can serve one call.
//
//   host (signalling connection)        CallServer                 store
//   key package / leave / commit  --->  load state + version  <--- get
//                                       ServerCall.restore
//                                       run the operation
//   batch / routing / refusal     <---  save state            ---> put if version unchanged
//                                       (lost race: load again and run again)
//
// Every operation of one call is decided against the latest stored state:
// a write succeeds only if nobody wrote in between (compare-and-set on the
// version), and a lost race runs the operation again on the newer state.
// Two processes offered two commits of one epoch therefore accept exactly
// one: the second is re-run on the state the first produced, where the
// native call refuses it for its stale epoch.
//
// The signing key pair is the host's secret configuration, the same in every
// process that serves a call. It is given to the native call on every
// restore and never reaches the store: the saved state holds public data
// only (the tree, the epoch, the group context, the transcript hashes, the
// roster and the outstanding proposals), and a write whose bytes would
// contain the private key is refused.

const crypto = require('node:crypto');
const path = require('node:path');
const { loadAddon } = require('../lib/loader');

const { addon } = loadAddon(path.join(__dirname, '..'));
const { ServerCall } = addon;
if (typeof ServerCall !== 'function') {
  const error = new Error('quorlin/server: the loaded native add-on has no ServerCall; rebuild the package ' +
    '(`npm rebuild quorlin`) so that its binary matches this version');
  error.code = 'QUORLIN_ADDON_NOT_FOUND';
  throw error;
}

const U64_MAX = (1n << 64n) - 1n;

function invalidArg(message) {
  const error = new TypeError(message);
  error.code = 'InvalidArg';
  return error;
}

// A channel id in its shortest decimal form: "0042" and "+42" name the same
// call as "42" and must reach the same stored record.
function canonicalChannelId(channelId) {
  if (typeof channelId !== 'string' || !/^\+?[0-9]+$/.test(channelId) || BigInt(channelId) > U64_MAX) {
    throw invalidArg('Invalid channel id');
  }
  return BigInt(channelId).toString();
}

// --- stores -----------------------------------------------------------------
//
// A store keeps one record per call: { state: Buffer, version }. `get`
// resolves to the record or null; `put(channelId, state, expectedVersion)`
// writes only if the stored version is still `expectedVersion` (null: no
// record yet), gives the record a new version, and resolves to whether it
// wrote. Both are async. A version is opaque to CallServer: it only passes
// back what `get` returned.

// In this process's memory: one process serving its calls alone, and tests.
class MemoryStore {
  #records = new Map();

  async get(channelId) {
    const record = this.#records.get(channelId);
    return record ? { state: record.state, version: record.version } : null;
  }

  async put(channelId, state, expectedVersion) {
    const record = this.#records.get(channelId);
    if ((record ? record.version : null) !== expectedVersion) return false;
    this.#records.set(channelId, { state: Buffer.from(state), version: (record ? record.version : 0) + 1 });
    return true;
  }
}

// The compare-and-set runs inside Redis as one script, so that no other
// client's write can come between the version check and the write. The key
// and the values are script arguments (KEYS/ARGV), never part of its text.
const COMPARE_AND_SET = `
local version = redis.call('HGET', KEYS[1], 'version')
if version == false then version = '' end
if version ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'state', ARGV[1], 'version', tostring((tonumber(version) or 0) + 1))
return 1
`;
const COMPARE_AND_SET_SHA1 = crypto.createHash('sha1').update(COMPARE_AND_SET).digest('hex');

// In Redis: every process that serves a call reaches the same record. Each
// call is one hash (fields `state` and `version`) under `prefix + channelId`.
//   new RedisStore({ url: 'redis://127.0.0.1:6379', prefix: 'quorlin:call:' })
//   new RedisStore({ client })   // a node-redis client of the host's; it stays the host's to close
// node-redis is an optional peer dependency: only a deployment that keeps
// its calls in Redis installs it.
function loadRedis() {
  try {
    return require('redis');
  } catch (e) {
    if (e.code !== 'MODULE_NOT_FOUND') throw e;
    const error = new Error('RedisStore needs the npm package "redis" (npm install redis@^6.4.0)');
    error.code = 'QUORLIN_REDIS_NOT_FOUND';
    throw error;
  }
}

class RedisStore {
  #client;
  #buffers;
  #prefix;
  #owned;
  #connecting;

  constructor({ url, client, prefix = 'quorlin:call:' } = {}) {
    if (typeof prefix !== 'string') throw invalidArg('RedisStore: prefix must be a string');
    if (!client && typeof url !== 'string') throw invalidArg('RedisStore: give a `url` or a connected `client`');
    const redis = loadRedis();
    this.#owned = !client;
    // The store's own connection does not retry by itself: with Redis out of
    // reach an operation fails at once instead of waiting, and the next one
    // connects again.
    this.#client = client || redis.createClient({ url, socket: { reconnectStrategy: false } });
    if (this.#owned) {
      // Without a listener a connection error would be thrown as an
      // 'error' event; the failed command reports it instead.
      this.#client.on('error', () => {});
    }
    this.#buffers = this.#client.withTypeMapping({ [redis.RESP_TYPES.BLOB_STRING]: Buffer });
    this.#prefix = prefix;
  }

  async #ready() {
    if (!this.#client.isOpen) this.#connecting ??= this.#client.connect().finally(() => { this.#connecting = undefined; });
    if (this.#connecting) await this.#connecting;
  }

  #key(channelId) { return `${this.#prefix}${channelId}`; }

  async get(channelId) {
    await this.#ready();
    const [state, version] = await this.#buffers.hmGet(this.#key(channelId), ['state', 'version']);
    if (state === null || version === null) return null;
    return { state, version: Number(version.toString()) };
  }

  async put(channelId, state, expectedVersion) {
    await this.#ready();
    const options = {
      keys: [this.#key(channelId)],
      arguments: [Buffer.from(state.buffer, state.byteOffset, state.byteLength),
        expectedVersion === null ? '' : String(expectedVersion)],
    };
    let written;
    try {
      written = await this.#client.evalSha(COMPARE_AND_SET_SHA1, options);
    } catch (e) {
      // The script is not cached on this server yet (a restart, a failover):
      // send its text once; Redis caches it for the next EVALSHA.
      if (!/^NOSCRIPT/.test(e.message)) throw e;
      written = await this.#client.eval(COMPARE_AND_SET, options);
    }
    return written === 1;
  }

  // Closes the connection this store opened (a client given to it is left open).
  async close() {
    if (this.#owned && this.#client.isOpen) await this.#client.close();
  }
}

// --- the calls --------------------------------------------------------------

const isKeyPair = (pair) => pair && typeof pair === 'object' &&
  ArrayBuffer.isView(pair.private) && ArrayBuffer.isView(pair.public);
const asBuffer = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);

class CallServer {
  #serverId;
  #keyPair;
  #secret;
  #store;
  #maxAttempts;
  #cachedCalls;
  // Per call, the tail of this process's queue of operations on it.
  #queues = new Map();
  // Restored calls held between operations: channel id -> { state, call },
  // least recently used first.
  #held = new Map();

  constructor({ serverId, signingKeyPair, store = new MemoryStore(), maxAttempts = 16, cachedCalls = 64 } = {}) {
    if (!isKeyPair(signingKeyPair)) throw invalidArg('CallServer: signingKeyPair must be { private, public } buffers');
    if (!store || typeof store.get !== 'function' || typeof store.put !== 'function') {
      throw invalidArg('CallServer: store must have get(channelId) and put(channelId, state, expectedVersion)');
    }
    if (!Number.isInteger(maxAttempts) || maxAttempts < 1) throw invalidArg('CallServer: maxAttempts must be a positive integer');
    if (!Number.isInteger(cachedCalls) || cachedCalls < 0) throw invalidArg('CallServer: cachedCalls must be a non-negative integer');
    this.#keyPair = { private: Buffer.from(asBuffer(signingKeyPair.private)), public: Buffer.from(asBuffer(signingKeyPair.public)) };
    this.#secret = this.#keyPair.private;
    // The native call checks the server id and the key pair; a throwaway
    // call makes a wrong configuration fail here rather than at first use.
    new ServerCall('0', serverId, this.#keyPair);
    this.#serverId = serverId;
    this.#store = store;
    this.#maxAttempts = maxAttempts;
    this.#cachedCalls = cachedCalls;
  }

  get serverId() { return this.#serverId; }

  // The call's RFC 9420 ExternalSender, for every client's setExternalSender.
  async externalSender(channelId) {
    return this.#read(channelId, (call) => call.externalSender());
  }

  async epoch(channelId) {
    return this.#read(channelId, (call) => call.epoch);
  }

  // Members at the current epoch, by leaf: [{ userId, leaf }].
  async roster(channelId) {
    return this.#read(channelId, (call) => call.roster());
  }

  // Proposals issued and neither committed nor revoked: [{ ref, kind, userId }].
  async pendingProposals(channelId) {
    return this.#read(channelId, (call) => call.pendingProposals());
  }

  // Epoch 0 only: the user whose pending group founds the call (its first
  // commit is the only one accepted at epoch 0); the key package, when
  // given, pins the founder's signature key.
  async setCreator(channelId, userId, keyPackage) {
    await this.#write(channelId, (call) => {
      if (keyPackage === undefined) call.setCreator(userId); else call.setCreator(userId, keyPackage);
    });
  }

  // Signs Add proposals (validated key packages) and Remove proposals for
  // the current epoch: { batch, refs }, the batch for every member's
  // processProposals(APPEND, batch).
  async propose(channelId, { add = [], remove = [] } = {}) {
    return this.#write(channelId, (call) => call.propose({ add, remove }));
  }

  // Withdraws outstanding proposals: the REVOKE batch for every member.
  async revoke(channelId, refs) {
    return this.#write(channelId, (call) => call.revoke(refs));
  }

  // A user whose Welcome was lost: a Remove of the stale leaf and an Add of
  // the new key package, in one batch.
  async rejoin(channelId, userId, keyPackage) {
    return this.#write(channelId, (call) => call.rejoin(userId, keyPackage));
  }

  // A commit (and its Welcome, when it adds someone) that `fromUserId` sent.
  // Accepted: { accepted: true, epoch, commitTo, welcomeTo, uncommitted } —
  // relay the commit to commitTo and the Welcome to welcomeTo; proposals in
  // uncommitted were dropped with the old epoch, for the host to propose
  // again. Refused (another commit of that epoch won, or the commit is
  // invalid): { accepted: false, reason }, the call unchanged; relay nothing.
  async processCommit(channelId, fromUserId, commit, welcome) {
    return this.#write(channelId, (call) => {
      const result = welcome === undefined || welcome === null
        ? call.processCommit(fromUserId, commit) : call.processCommit(fromUserId, commit, welcome);
      return { result, changed: result.accepted === true };
    }, { reportsChange: true });
  }

  async #read(channelId, operation) {
    const id = canonicalChannelId(channelId);
    return this.#queued(id, async () => {
      const loaded = await this.#load(id);
      const result = operation(loaded.call);
      this.#keep(id, loaded.state, loaded.call);
      return result;
    });
  }

  // Runs `operation` on the latest state and stores what it made. An
  // operation that writes nothing (a refusal, an argument error) is
  // confirmed against the store too: decided on a state another process has
  // since replaced, it runs again on the new one.
  async #write(channelId, operation, { reportsChange = false } = {}) {
    const id = canonicalChannelId(channelId);
    return this.#queued(id, async () => {
      for (let attempt = 1; ; attempt++) {
        if (attempt > this.#maxAttempts) {
          throw new Error(`CallServer: call ${id} kept changing under this operation (${this.#maxAttempts} attempts)`);
        }
        const { call, version, state } = await this.#load(id);
        let outcome;
        try {
          const ran = operation(call);
          outcome = reportsChange ? ran : { result: ran, changed: true };
        } catch (e) {
          if (await this.#current(id, version)) throw e;
          continue;
        }
        if (outcome.changed) {
          const saved = await this.#save(id, call, version);
          if (saved) {
            this.#keep(id, saved, call);
            return outcome.result;
          }
        } else if (await this.#current(id, version)) {
          // A refusal leaves the call as it was loaded.
          this.#keep(id, state, call);
          return outcome.result;
        }
      }
    });
  }

  // The call as stored: the one this process holds when the stored bytes
  // are exactly those it holds it for, else restored from them (restoring
  // checks the whole tree, which for a large call costs far more than the
  // operation). A held call is taken out while an operation runs on it.
  async #load(id) {
    const stored = await this.#store.get(id);
    const held = this.#held.get(id);
    this.#held.delete(id);
    if (!stored) return { call: new ServerCall(id, this.#serverId, this.#keyPair), version: null, state: null };
    if (held && held.state.equals(stored.state)) return { call: held.call, version: stored.version, state: stored.state };
    const call = ServerCall.restore(stored.state, this.#keyPair);
    if (call.channelId !== id) throw new Error(`CallServer: the store returned the state of call ${call.channelId} for call ${id}`);
    return { call, version: stored.version, state: stored.state };
  }

  // Holds `call`, whose state is exactly `state`, for the next operation;
  // the least recently used calls beyond `cachedCalls` are let go.
  #keep(id, state, call) {
    if (state === null || this.#cachedCalls === 0) return;
    // A copy: the store may reuse the buffer it returned.
    this.#held.set(id, { state: Buffer.from(state), call });
    if (this.#held.size > this.#cachedCalls) this.#held.delete(this.#held.keys().next().value);
  }

  async #current(id, version) {
    const stored = await this.#store.get(id);
    return (stored ? stored.version : null) === version;
  }

  // The saved state, or null when another writer came first.
  async #save(id, call, version) {
    const state = call.save();
    if (state.includes(this.#secret)) throw new Error('CallServer: refusing to store a call state that holds the private key');
    return (await this.#store.put(id, state, version)) ? state : null;
  }

  // Operations on one call from this process run one after another, so
  // that they do not race each other through the store; processes race
  // only each other, and the compare-and-set settles that.
  async #queued(id, task) {
    const run = (this.#queues.get(id) || Promise.resolve()).then(task);
    const tail = run.then(() => {}, () => {});
    this.#queues.set(id, tail);
    try {
      return await run;
    } finally {
      if (this.#queues.get(id) === tail) this.#queues.delete(id);
    }
  }
}

module.exports = { CallServer, MemoryStore, RedisStore };
