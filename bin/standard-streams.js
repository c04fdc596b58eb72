'use strict';
// Standard input and output as the files of a command (`-`). The module's
// functions take paths, so standard input is copied into a private file
// first, and an output that is not a regular file is written into a private
// file and then copied to its destination: so its bytes are counted, and
// standard output works whatever it is (a pipe, a socket, a terminal, a file
// open for appending), written at its own position.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const crypto = require('node:crypto');
const { once } = require('node:events');
const { pipeline } = require('node:stream/promises');
const { setTimeout } = require('node:timers/promises');

const COPY_CHUNK = 1024 * 1024;
// How often a FIFO with no reader yet is tried again.
const READER_POLL_MS = 20;

// A failure whose message already names its file.
class NamedFileError extends Error {}

// A new hidden file in `directory`, readable by this user alone, handed to
// `register` as soon as it is this process's, so that it is removed on
// every exit.
async function privateFile(directory, kind, register) {
  const file = path.join(directory, `.bindelta-${kind}.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
  const handle = await fs.promises.open(file, 'wx', 0o600);
  register(file);
  return { file, handle };
}

// Copies standard input into a private file in `directory` and returns its path.
async function spoolStandardInput(directory, { signal, register }) {
  let file = directory;
  try {
    const spool = await privateFile(directory, 'stdin', register);
    file = spool.file;
    await pipeline(process.stdin, spool.handle.createWriteStream(), { signal });
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw new NamedFileError(`cannot copy standard input into ${file}: ${error.message}`);
  }
  return file;
}

// A private file in `directory` for an output to be copied later.
async function outputFile(directory, { register }) {
  try {
    const { file, handle } = await privateFile(directory, 'output', register);
    await handle.close();
    return file;
  } catch (error) {
    throw new NamedFileError(`cannot make a temporary file in ${directory}: ${error.message}`);
  }
}

// Settles as `promise` does, or rejects with the abort when `signal` comes first.
function abortable(promise, signal) {
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// A FIFO, opened without blocking, so that a signal still stops a command
// whose FIFO has no reader yet, and written through the event loop, never a
// worker thread that a reader gone still could hold.
async function openFifo(fifo, signal) {
  for (;;) {
    try {
      const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      return new net.Socket({ fd, readable: false, writable: true });
    } catch (error) {
      if (error.code !== 'ENXIO') throw error;
    }
    await setTimeout(READER_POLL_MS, undefined, { signal });
  }
}

// The stream that takes the bytes: fd 1 itself, or the device, FIFO or
// socket `target` names, opened without O_CREAT so that nothing can put a
// regular file in its place.
async function openDestination(target, signal) {
  if (target === null) return { stream: process.stdout, owned: false };
  const isFifo = fs.statSync(target).isFIFO();
  const stream = isFifo ? await openFifo(target, signal) : fs.createWriteStream(target, { flags: fs.constants.O_WRONLY });
  return { stream, owned: true };
}

function write(stream, chunk) {
  return new Promise((resolve, reject) => {
    stream.write(chunk, (error) => (error ? reject(error) : resolve()));
  });
}

async function end(stream) {
  stream.end();
  await once(stream, 'finish');
}

// Copies `file` to `target` (null: standard output) and returns the count of
// bytes written. An abort stops the copy at once.
async function copyToDestination(file, target, { signal }) {
  const label = target ?? 'standard output';
  let destination = null;
  let bytes = 0;
  const source = await fs.promises.open(file, 'r');
  try {
    destination = await openDestination(target, signal);
    // A failure outside a write (a socket reset) must not go unhandled.
    destination.stream.on('error', () => {});
    // Each write has ended before the buffer is filled again.
    const buffer = Buffer.allocUnsafe(COPY_CHUNK);
    for (;;) {
      const { bytesRead } = await abortable(source.read(buffer, 0, buffer.length, bytes), signal);
      if (bytesRead === 0) break;
      await abortable(write(destination.stream, buffer.subarray(0, bytesRead)), signal);
      bytes += bytesRead;
    }
    if (destination.owned) await abortable(end(destination.stream), signal);
    return bytes;
  } catch (error) {
    if (destination?.owned) destination.stream.destroy();
    if (error?.name === 'AbortError') throw error;
    throw new NamedFileError(`cannot write to ${label}: ${error.message}`);
  } finally {
    await source.close();
  }
}

module.exports = { NamedFileError, spoolStandardInput, outputFile, copyToDestination };
