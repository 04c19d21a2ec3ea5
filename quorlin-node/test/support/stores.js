'use strict';
// The stores a test runs CallServer on, each made fresh for one test: the
// memory store, and a Redis store on the test file's private redis-server
// under a prefix of its own (null after skipping the test where Redis cannot
// start). `made.close()` releases what was made.

const { MemoryStore, RedisStore } = require('quorlin/server');
const { usableRedis } = require('./redis');

let prefixes = 0;

function storeKinds(redis, label) {
  return [
    { name: 'memory', make: async () => ({ store: new MemoryStore(), close: async () => {} }) },
    {
      name: 'Redis',
      make: async (t) => {
        const r = await usableRedis(t, redis);
        if (!r) return null;
        const prefix = `test:${label}:${process.pid}:${prefixes++}:`;
        const store = new RedisStore({ url: r.url, prefix });
        return { store, prefix, url: r.url, close: () => store.close() };
      },
    },
  ];
}

module.exports = { storeKinds };
