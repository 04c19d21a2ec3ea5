// quorlin/server as an ES module imports it (its own declarations,
// index.d.mts): named exports and the default export are the same classes.
import server, { CallServer, MemoryStore, RedisStore, type CommitDecision } from 'quorlin/server';

export const sameClasses: boolean = server.CallServer === CallServer && server.MemoryStore === MemoryStore &&
  server.RedisStore === RedisStore;
export const refusal = (d: CommitDecision): string | undefined => (d.accepted ? undefined : d.reason);
