// The README's examples run from the installed package: the packed tarball
// is installed offline into a fresh project, and every code block of the
// README marked runnable runs there, with nothing of the repository around
// it. A block is marked runnable by the line `<!-- runnable -->` just before
// its opening fence (see readmeBlocks in support/package.js); ```js blocks
// run as they are (an ES module when they import or export, else CommonJS),
// ```ts blocks after TypeScript has turned them into CommonJS.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { freshProject, installTarball, isModule, packTarball, readmeBlocks, run, tempDir } = require('./support/package');

test('the runnable README examples run in a project that installed the package', { timeout: 10 * 60 * 1000 },
  async (t) => {
    const runnable = readmeBlocks().filter((b) => b.runnable);
    assert.ok(runnable.length > 0, 'README.md marks no block as runnable');
    for (const block of runnable) assert.ok(['js', 'ts'].includes(block.lang), `README.md:${block.line}: ${block.lang}`);

    const work = tempDir(t, 'quorlin-readme-');
    const { tarball } = packTarball(work);
    const app = freshProject(work);
    const installed = installTarball(app, tarball, { ignoreScripts: true });
    assert.equal(installed.status, 0, installed.output);

    for (const block of runnable) {
      await t.test(`README.md:${block.line} (${block.lang})`, () => {
        let source = block.code;
        if (block.lang === 'ts') {
          const ts = require('typescript');
          source = ts.transpileModule(source, {
            compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, strict: true },
          }).outputText;
        }
        const file = path.join(app, `readme-${block.line}.${block.lang === 'js' && isModule(source) ? 'mjs' : 'cjs'}`);
        fs.writeFileSync(file, source);
        const result = run(process.execPath, [file], { cwd: app });
        assert.equal(result.status, 0, `README.md:${block.line}:\n${result.output}`);
        assert.equal(result.stderr, '', `README.md:${block.line}`);
      });
    }
  });
