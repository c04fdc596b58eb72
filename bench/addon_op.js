'use strict';
// One call of the addon in a process of its own, so that its peak memory
// can be measured alone:  node addon_op.js ADDON diff|patch|verify A B C
// Prints {"ms": wall time of the call, "result": its value} as JSON, or
// {"error": message} and exits with 1.
const path = require('node:path');

const [addonPath, op, a, b, c, json] = process.argv.slice(2);
const calls = { diff: 'diffSync', patch: 'patchSync', verify: 'verifyPatchSync' };
try {
  const addon = require(path.resolve(addonPath));
  if (op === 'idle') {
    process.stdout.write(JSON.stringify({ ms: 0, result: null }));
    process.exit(0);
  }
  const name = calls[op];
  if (!name) throw new Error(`unknown operation ${op}`);
  const start = process.hrtime.bigint();
  const result = json ? addon[name](a, b, c, JSON.parse(json)) : addon[name](a, b, c);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(JSON.stringify({ ms, result: result === undefined ? null : result }));
} catch (error) {
  process.stdout.write(JSON.stringify({ error: String(error && error.message) }));
  process.exit(1);
}
