// Type declarations of quorlin/server as an ES module imports it: the
// declarations of index.d.ts, plus the default export (the same classes as
// the named exports).

export * from './index.js';

declare const server: typeof import('./index.js');
export default server;
