// The JavaScript half of createPatchStream (src/addon/patch_stream.cpp),
// compiled into the addon and run once in each environment: it evaluates
// to the function that wraps one native patch session in a
// stream.Writable. The session takes the bytes (push, which says whether
// it has room for more), the end (finish) and the cancellation (cancel),
// and answers through onRoom, when a full session has room again, and
// onDone, once its worker has ended: with null after the new file is in
// place, else with the failure, after the temporary file is gone.
(function makePatchStreamFactory(process) {
  'use strict';
  // Before Node.js 20.16 an addon cannot reach a built-in module itself:
  // hand_stream_to_addon.js leaves node:stream on process.
  const stream = process.getBuiltinModule?.('node:stream') ?? process[Symbol.for('bindelta.node:stream')] ??
    process.mainModule?.require('node:stream');

  return function wrapPatchSession(session) {
    if (!stream) {
      throw new Error('createPatchStream needs process.getBuiltinModule (Node.js 20.16 or later), or the package loaded through its own entry');
    }
    let outcome; // undefined while the session runs; then null or its failure
    let waiting = null; // the write callback that waits for room
    let ending = null; // the final callback
    let destroying = null; // the destroy callback, called once the session ended

    const writable = new stream.Writable({
      write(chunk, _encoding, callback) {
        if (outcome !== undefined) {
          callback(outcome);
        } else if (session.push(chunk)) {
          callback();
        } else {
          waiting = callback;
        }
      },
      final(callback) {
        if (outcome !== undefined) {
          callback(outcome);
          return;
        }
        ending = callback;
        session.finish();
      },
      destroy(error, callback) {
        if (outcome !== undefined) {
          callback(error);
          return;
        }
        destroying = () => callback(error);
        session.cancel();
      },
    });

    const onRoom = () => {
      const callback = waiting;
      waiting = null;
      callback?.();
    };
    const onDone = (failure) => {
      outcome = failure;
      const callbacks = [waiting, ending];
      waiting = ending = null;
      if (destroying) {
        destroying();
        return;
      }
      const pending = callbacks.filter(Boolean);
      if (failure && pending.length === 0) {
        writable.destroy(failure);
        return;
      }
      for (const callback of pending) callback(failure);
    };
    return { stream: writable, onRoom, onDone };
  };
})
