// Type declarations of the package's ES module entry (index.mjs): the named
// exports of the add-on, and the add-on object as the default export. The
// declarations themselves are those of index.d.ts.
import quorlin from './index.js';

export * from './index.js';
export default quorlin;
