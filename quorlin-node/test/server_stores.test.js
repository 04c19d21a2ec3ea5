// The stores of quorlin/server: the memory store and the Redis store keep
// the same contract (get, and put as compare-and-set on the version, bytes
// kept exactly); the Redis one decides the compare-and-set atomically inside
// Redis, keeps to its key prefix whatever the prefix holds, and survives a
// flushed script cache. The Redis cases run on a private redis-server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createClient, RESP_TYPES } = require('redis');
const { RedisStore } = require('quorlin/server');
const { startRedis, usableRedis } = require('./support/redis');
const { storeKinds } = require('./support/stores');

const redis = startRedis();
test.after(async () => (await redis).stop());

const STORES = storeKinds(redis, 'stores');
let prefixes = 0;
const freshPrefix = () => `test:stores:${process.pid}:raw${prefixes++}:`;

async function rawClient(t) {
  const r = await usableRedis(t, redis);
  if (!r) return null;
  const client = createClient({ url: r.url });
  await client.connect();
  t.after(() => client.close());
  return client.withTypeMapping({ [RESP_TYPES.BLOB_STRING]: Buffer });
}

for (const { name, make } of STORES) {
  test(`${name} store: compare-and-set on the version, bytes kept exactly`, async (t) => {
    const made = await make(t);
    if (!made) return;
    const { store, close } = made;
    t.after(close);
    const binary = Buffer.from([0, 255, 13, 10, 0, 0x80, 0x7f, 0]);
    const large = Buffer.alloc(1 << 20, 0xa5);
    large[12345] = 0;

    assert.equal(await store.get('1'), null);
    assert.equal(await store.put('1', binary, 0), false, 'a version for a call that has none');
    assert.equal(await store.put('1', binary, null), true);
    assert.equal(await store.put('1', binary, null), false, 'created twice');
    const first = await store.get('1');
    assert.deepEqual(first.state, binary);

    assert.equal(await store.put('1', large, first.version), true);
    assert.equal(await store.put('1', binary, first.version), false, 'a stale version');
    const second = await store.get('1');
    assert.notEqual(second.version, first.version);
    assert.deepEqual(second.state, large);
    // A store keeps its own copy: the caller's buffer may be reused.
    binary.fill(1);
    assert.equal(await store.get('2'), null, 'calls are apart');
    assert.equal(await store.put('2', binary, null), true);
    assert.deepEqual((await store.get('1')).state, large);
  });

  test(`${name} store: of many writers with one version, exactly one writes`, async (t) => {
    const made = await make(t);
    if (!made) return;
    const { store, close } = made;
    t.after(close);
    await store.put('7', Buffer.from('start'), null);
    for (let round = 0; round < 5; round++) {
      const { version } = await store.get('7');
      const states = Array.from({ length: 12 }, (_, i) => Buffer.from(`round ${round} writer ${i}`));
      const wrote = await Promise.all(states.map((state) => store.put('7', state, version)));
      assert.equal(wrote.filter(Boolean).length, 1, `round ${round}`);
      assert.deepEqual((await store.get('7')).state, states[wrote.indexOf(true)]);
    }
  });
}

test('Redis store: two clients race through Redis itself, and only one writes', async (t) => {
  const r = await usableRedis(t, redis);
  if (!r) return;
  const prefix = freshPrefix();
  const stores = Array.from({ length: 4 }, () => new RedisStore({ url: r.url, prefix }));
  t.after(() => Promise.all(stores.map((s) => s.close())));
  assert.equal(await stores[0].put('5', Buffer.from('v0'), null), true);
  for (let round = 0; round < 10; round++) {
    const { version } = await stores[round % 4].get('5');
    const wrote = await Promise.all(stores.map((s, i) => s.put('5', Buffer.from(`r${round} s${i}`), version)));
    assert.equal(wrote.filter(Boolean).length, 1, `round ${round}`);
  }
});

test('Redis store: keys stay under the prefix, whatever it holds; the script cache may be flushed', async (t) => {
  const raw = await rawClient(t);
  if (!raw) return;
  const { url } = await redis;
  await raw.set('outside', 'kept');
  // Quotes, brackets and Lua text in the prefix are key bytes, never script.
  const hostile = `p']] redis.call('FLUSHALL') --"\n:`;
  const store = new RedisStore({ url, prefix: hostile });
  const other = new RedisStore({ url, prefix: freshPrefix() });
  t.after(() => Promise.all([store.close(), other.close()]));

  assert.equal(await store.put('42', Buffer.from('state of 42'), null), true);
  assert.equal(await other.get('42'), null, 'another prefix is another namespace');
  const hash = await raw.hGetAll(`${hostile}42`);
  assert.deepEqual(Object.keys(hash).sort(), ['state', 'version']);
  assert.deepEqual(hash.state, Buffer.from('state of 42'));
  assert.deepEqual(await raw.get('outside'), Buffer.from('kept'));

  // After SCRIPT FLUSH the first EVALSHA finds nothing: the store sends the script again.
  await raw.scriptFlush();
  const { version } = await store.get('42');
  assert.equal(await store.put('42', Buffer.from('next'), version), true);
  assert.equal(await store.put('42', Buffer.from('stale'), version), false);
  assert.deepEqual((await store.get('42')).state, Buffer.from('next'));
});

test('Redis store: a given client is used and left open', async (t) => {
  const r = await usableRedis(t, redis);
  if (!r) return;
  const client = createClient({ url: r.url });
  await client.connect();
  t.after(() => client.close());
  const store = new RedisStore({ client, prefix: freshPrefix() });
  assert.equal(await store.put('3', Buffer.from('x'), null), true);
  await store.close();
  assert.equal(client.isOpen, true);
  assert.deepEqual((await store.get('3')).state, Buffer.from('x'));
});

test('Redis store: an unreachable server fails the operation', async () => {
  const store = new RedisStore({ url: 'redis://127.0.0.1:1', prefix: 'x:' });
  await assert.rejects(store.get('1'));
  await store.close();
});
