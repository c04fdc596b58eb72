'use strict';
// Deterministic pseudo-random bytes (xorshift32): the same seed gives the
// same bytes on every run, so demo runs are alike and a failing test case
// can be replayed.
function pseudoRandom(length, seed = 1) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

module.exports = { pseudoRandom };
