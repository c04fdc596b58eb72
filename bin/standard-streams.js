'use strict';
// Standard input and output as the files of a command (`-`). The module's
// functions take paths, so standard input is copied into a private file
// first, and an output that is not a regular file reaches its destination
// through a FIFO this process reads: so its bytes are counted, and standard
// output works whatever it is (a pipe, a socket, a terminal, a file open for
// appending), written at its own position.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { once } = require('node:events');
const { pipeline } = require('node:stream/promises');
const { spawnSync } = require('node:child_process');

// A failure whose message already names its file.
class NamedFileError extends Error {}

// Copies standard input into a new hidden file in `directory`, readable by
// this user alone, and returns its path. `register` is handed the path as
// soon as the file is this process's, so that it is removed on every exit.
async function spoolStandardInput(directory, { signal, register }) {
  const file = path.join(directory, `.bindelta-stdin.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
  try {
    const handle = await fs.promises.open(file, 'wx', 0o600);
    register(file);
    await pipeline(process.stdin, handle.createWriteStream(), { signal });
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw new NamedFileError(`cannot copy standard input into ${file}: ${error.message}`);
  }
  return file;
}

function makeFifo(fifo) {
  const made = spawnSync('mkfifo', ['-m', '600', fifo], { encoding: 'utf8' });
  if (made.status !== 0) {
    throw new NamedFileError(`cannot make the pipe ${fifo}: ${made.error?.message ?? made.stderr.trim()}`);
  }
}

// The stream that takes the bytes: fd 1 itself, or the device, FIFO or
// socket `target` names, opened without O_CREAT so that nothing can put a
// regular file in its place.
function destinationStream(target) {
  if (target === null) return { stream: process.stdout, label: 'standard output', close: async () => {} };
  const stream = fs.createWriteStream(target, { flags: fs.constants.O_WRONLY });
  return {
    stream, label: target,
    close: async () => {
      stream.end();
      await once(stream, 'finish');
    },
  };
}

// A FIFO to hand the module as the output path, whose bytes are written to
// `target` (null: standard output). `carried` settles when the writer has
// closed its end and every byte is written: with their count, or with the
// destination's failure. `close()` stops reading: a writer still writing
// then fails (EPIPE), so nothing waits on a reader that is gone.
function relayOutput(target, { register }) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-'));
  register(directory);
  const fifo = path.join(directory, 'output');
  makeFifo(fifo);
  // Opened before the writer, without blocking: Linux reports no hang-up
  // to a reader until a writer has come and gone.
  const source = new net.Socket({
    fd: fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK), readable: true, writable: false,
  });
  const destination = destinationStream(target);
  let closed = false;
  // A destination that fails ends the reading with its error.
  destination.stream.on('error', (error) => source.destroy(error));
  const carry = async () => {
    let bytes = 0;
    try {
      for await (const chunk of source) {
        bytes += chunk.length;
        if (!destination.stream.write(chunk)) await once(destination.stream, 'drain');
      }
      await new Promise((resolve, reject) => {
        destination.stream.write('', (error) => (error ? reject(error) : resolve()));
      });
      await destination.close();
    } catch (error) {
      source.destroy();
      if (closed) return bytes;
      throw new NamedFileError(`cannot write to ${destination.label}: ${error.message}`);
    }
    return bytes;
  };
  const close = () => {
    closed = true;
    source.destroy();
    if (target !== null) destination.stream.destroy();
  };
  return { path: fifo, carried: carry(), close };
}

module.exports = { NamedFileError, spoolStandardInput, relayOutput };
