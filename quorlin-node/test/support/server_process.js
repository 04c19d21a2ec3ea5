'use strict';
// One signalling-server process for the tests: a CallServer on a Redis
// store, driven by its parent over the IPC channel (advanced serialization,
// so Buffers and BigInts cross as they are). The first message configures
// it: { url, prefix, serverId, signingKeyPair }; each later one is
// { id, method, args } and is answered with { id, result } or { id, error }.

const { CallServer, RedisStore } = require('quorlin/server');

const asBuffer = (v) => (v instanceof Uint8Array && !Buffer.isBuffer(v) ? Buffer.from(v.buffer, v.byteOffset, v.byteLength) : v);
// Uint8Arrays (what Buffers become on the way) back into Buffers, through arrays and plain objects.
function revive(value) {
  if (value instanceof Uint8Array) return asBuffer(value);
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, revive(v)]));
  return value;
}

const METHODS = new Set(['externalSender', 'epoch', 'roster', 'pendingProposals', 'setCreator', 'propose', 'revoke',
  'rejoin', 'processCommit']);

let server;
let store;
process.on('message', async (message) => {
  if (!server) {
    const { url, prefix, serverId, signingKeyPair } = revive(message);
    store = new RedisStore({ url, prefix });
    server = new CallServer({ serverId, signingKeyPair, store });
    process.send({ ready: process.pid });
    return;
  }
  const { id, method, args } = message;
  if (method === 'exit') {
    await store.close();
    process.disconnect();
    return;
  }
  try {
    if (!METHODS.has(method)) throw new Error(`no such operation: ${method}`);
    process.send({ id, result: await server[method](...revive(args)) });
  } catch (e) {
    process.send({ id, error: e.message });
  }
});
