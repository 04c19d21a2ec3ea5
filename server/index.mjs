// The server module's ES entry: the same classes as require('quorlin/server').
import server from './index.js';

export const { CallServer, MemoryStore, RedisStore } = server;

export default server;
