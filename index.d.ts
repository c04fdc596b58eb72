// Type declarations for bindelta: binary patches between files.
//
// Every function takes file system paths as Node's fs does (strings, Buffers
// and file: URLs: see BindeltaPath), used exactly as given (relative paths
// resolve against the process's working directory). Failures
// are thrown (Sync functions) or reject the promise (diff, patch,
// verifyPatch) as a BindeltaError: `message` is a fixed text, sometimes
// followed by the path it concerns, and `code` names the kind of failure.
//
// Outputs are never written in place: the result goes into a temporary file
// ".bsdiff_<output name>.<random>" in the output's directory, which is
// renamed onto the output path when complete and removed on any failure. An
// existing output file is replaced only on success.

/**
 * The `code` of a thrown or rejected Error.
 *
 * - `"GenericFailure"`: the operation failed (missing file, damaged patch,
 *   full disk, ...); `message` says why.
 * - `"StringExpected"`: an argument was not a string (or was missing); the
 *   message is "Failed to convert JavaScript value `<description>` into a
 *   native UTF-8 string", where the description is, for example,
 *   "Number 1 ", "Undefined", "Null" or "Object {...}". Thrown synchronously,
 *   also by the promise-returning functions.
 * - `"ABORT_ERR"`: a task's `signal` was aborted, or the environment that
 *   started it went away; `name` is "AbortError", `message` "The operation
 *   was aborted" (see {@link TaskOptions.signal}).
 * - `"InvalidArg"`: an option, or an input of a buffer function, of the
 *   wrong type; the message names it.
 * - `"Cancelled"`: the host cancelled an asynchronous task before it ran;
 *   `message` and `name` are "AbortError".
 * - The other names are Node-API statuses that only a failure of the host
 *   itself produces.
 */
export type BindeltaErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown'
  | 'ABORT_ERR';

/**
 * What bindelta throws, or rejects a promise with: an ordinary `Error` with
 * a `code`. It is not a class of its own; use it to type a caught value:
 * `catch (e) { if ((e as BindeltaError).code === 'GenericFailure') ... }`.
 *
 * File failures read as the system's description of the error number, then
 * " (os error N)", e.g. "No such file or directory (os error 2)". A prefix
 * and the path as given appear only in "Old file not found: <path>",
 * "New file not found: <path>", "Patch file not found: <path>",
 * "File not found: <path>" and "Path is not a file: <path>".
 */
/**
 * Why an operation failed, stable across versions, on every Error whose
 * `code` is "GenericFailure" and on the AbortError; the `message` stays the
 * human text. What an updater does for each:
 *
 * - `"OLD_FILE_MISMATCH"`: the old file is not the one the patch was made
 *   from (its size or hash differs from the trailer's): download the full
 *   file.
 * - `"NEW_FILE_MISMATCH"`: the rebuilt bytes differ from what the trailer
 *   names (a patch sealed over the wrong data): download the full file.
 * - `"PATCH_CORRUPT"`: the patch's bytes are damaged (a wrong checksum,
 *   invalid control data, a frame zstd refuses): download the patch again.
 * - `"PATCH_TRUNCATED"`: the patch ends early: download the patch again.
 * - `"NOT_A_PATCH"`: the file does not begin with a zstd frame (an HTML
 *   error page, say): download the patch again, or report.
 * - `"TRAILER_DAMAGED"`: the trailer record is altered or not last:
 *   download the patch again.
 * - `"TRAILER_VERSION"`: a trailer of a later format version: update
 *   bindelta, or download the full file.
 * - `"INPUT_CHANGED"`: an input changed while it was read: retry.
 * - `"OUT_OF_MEMORY"`: memory could not be had: report (or retry later).
 * - `"RESULT_TOO_LARGE"`: a buffer function's result would pass the
 *   largest Buffer: use the file form.
 * - `"ABORTED"`: the `signal` was aborted (on the AbortError).
 * - `"SYSTEM"`: the file system refused (a failed system call, with
 *   `errno`, `syscall` and `path`; or a path that is no regular file, a
 *   dangling output link): report.
 *
 * Argument errors ("StringExpected", "InvalidArg", a path holding a NUL
 * character or naming no file) carry no reason.
 */
export type BindeltaFailureReason =
  | 'OLD_FILE_MISMATCH'
  | 'NEW_FILE_MISMATCH'
  | 'PATCH_CORRUPT'
  | 'PATCH_TRUNCATED'
  | 'NOT_A_PATCH'
  | 'TRAILER_DAMAGED'
  | 'TRAILER_VERSION'
  | 'INPUT_CHANGED'
  | 'OUT_OF_MEMORY'
  | 'RESULT_TOO_LARGE'
  | 'ABORTED'
  | 'SYSTEM';

export interface BindeltaError extends Error {
  code: BindeltaErrorCode;
  /** Why the operation failed; absent on argument errors. */
  reason?: BindeltaFailureReason;
  /**
   * Set when a system call failed: its error number as libuv gives it,
   * negative (-2 for ENOENT, -13 for EACCES, -21 for EISDIR); compare it with
   * `-os.constants.errno.ENOENT`, or use `util.getSystemErrorName(errno)`.
   * Also on the "... not found: <path>" errors, whose check failed this way.
   */
  errno?: number;
  /** Set with `errno`: the system call that failed, e.g. "open", "stat", "rename", "write". */
  syscall?: string;
  /**
   * Set with `errno` when the call concerned a path: the path as given. A
   * failure on an output's temporary file names the output path (the
   * temporary file is removed by then). Absent for calls on an open file
   * ("read", "write", "fstat", ...).
   */
  path?: string;
}

/** Result of {@link getPatchInfoSync}. */
export interface PatchInfo {
  /** Size of the patch file in bytes. */
  size: number;
  /** Always `true`: patches are always compressed, and the file is not read. */
  compressed: true;
}

/**
 * Options of {@link diffSync} and {@link diff}. `undefined` (or a missing
 * key) keeps the default; an unknown key or a value of the wrong type throws
 * with `code` "InvalidArg" and a message that names the option.
 */
export interface DiffOptions {
  /**
   * Default `true`: the patch's frame carries zstd's content checksum and is
   * followed by a trailer naming the old and new file (size and hash), so
   * that applying it to any other old file, or a damaged patch, fails before
   * anything is written. `false` writes the plain format, byte for byte what
   * other writers of the format write. Either is read by any reader of the
   * format.
   */
  integrity?: boolean;
  /**
   * The patch format; default 1 (one zstd frame, and the trailer). `2`
   * writes the format of docs/format-2.md: a sealed header naming both
   * files, then the control triples, difference bytes and literal bytes
   * each packed with the codec (LZMA2, bzip2, zero runs, zstd) that makes
   * it smallest: smaller patches for a slower diff, read by this module's
   * `patch`, `verifyPatch`, `patchBuffer` and `readPatchInfo`, not by other
   * readers of format 1. It always names both files, whatever `integrity`.
   */
  format?: 1 | 2;
  /**
   * Compression level, an integer from 1 to 22; default 3 (18 with
   * `format: 2`). In format 1 the zstd level: every level writes a frame
   * that readers with zstd's default window limit accept. In format 2 the
   * LZMA2 preset min(9, ceil(level / 2)), its extreme variant from 19, and
   * zstd tried at the level below 10.
   */
  level?: number;
  /**
   * Which search chooses the entries; default `'bsdiff'`, the bsdiff method's
   * entries. `'compact'` writes entries of the same format, chosen by what
   * they cost after compression: smaller patches that every reader applies.
   */
  search?: 'bsdiff' | 'compact';
  /**
   * The most threads for the search, 1 to 8 (default 8), and at levels 10
   * and above as many for compressing a large patch: an upper bound within
   * the process's budget, which all diffs of the process share (the CPUs it
   * may use, at most 8). A diff gets what is free of it when it starts, up
   * to this bound and at least 1, its own thread.
   */
  threads?: number;
}

/**
 * Options of {@link patchSync}, {@link verifyPatchSync} and
 * {@link patchBufferSync}: none yet, so that any key (`signal` and
 * `onProgress` among them, which only the promise forms take) is refused
 * here as it is at run time.
 */
export type PatchOptions = Record<string, never>;

/** The phases an operation reports, in the order it goes through them (skipping some). */
export type ProgressPhase = 'reading' | 'sorting' | 'searching' | 'compressing' | 'applying' | 'verifying';

/**
 * What {@link TaskOptions.onProgress} is told. `completed` and `total` count
 * bytes of the phase's input: for `reading` the files being hashed (both
 * inputs of a diff with `integrity`, the old file of a patch with a trailer),
 * for `sorting` the old file, for `searching` the new file, for `compressing`
 * the patch's control stream as the compression workers take it in, for
 * `applying` and `verifying` the patch as it is decoded. Each phase's `total`
 * is known from its first report on.
 *
 * The suffix sort of `sorting` cannot tell how far it is: while it runs,
 * `completed` is an estimate from the rate of the sorts the process has
 * finished (the first one is estimated slowly), which keeps moving but
 * stays below 95% of `total`; it reaches `total` only when the sort ends,
 * and may jump there. `compressing` follows `searching` only at levels 10
 * and above when a large patch is compressed on worker threads, and
 * covers the work they have left once the search is done.
 */
export interface Progress {
  phase: ProgressPhase;
  completed: number;
  total: number;
}

/**
 * What the promise forms take besides their own options.
 */
export interface TaskOptions {
  /**
   * Aborting it stops the operation at its next check, within about 100 ms
   * in every phase. During the suffix sort (`diff`, `diffBuffer`) it
   * settles within about 10 ms, the sort being left to finish on a thread
   * of its own, which then frees its memory. Then the promise
   * rejects with an Error whose `name` is "AbortError", `code` "ABORT_ERR",
   * `message` "The operation was aborted" and `cause` the signal's reason;
   * the temporary output is removed and nothing is published. A signal
   * already aborted rejects at once. Aborting after the promise settled does
   * nothing.
   */
  signal?: AbortSignalLike;
  /**
   * Called on the JavaScript thread while the operation works, about ten
   * times a second while the count moves (as it does throughout, the
   * estimate of the suffix sort included: see {@link Progress}), and once at
   * the end of each phase (with `completed === total`); `completed` never
   * goes back within a phase. An exception it
   * throws rejects the promise with that exception and stops the operation,
   * removing the temporary output (thrown from the last report, after the
   * work is done, it still rejects, but the output is in place).
   */
  onProgress?: (progress: Progress) => void;
}

/** Options of {@link diff} and {@link diffBuffer}. */
export interface DiffTaskOptions extends DiffOptions, TaskOptions {}

/** Options of {@link patch}, {@link verifyPatch} and {@link patchBuffer}: those of every task. */
export type PatchTaskOptions = TaskOptions;

/**
 * A path as Node's `fs` takes one: a string; a `Buffer` (or other
 * `Uint8Array`), whose bytes are the path as they are, so that a file name
 * that is not UTF-8 can be named; or a `URL` of the `file:` scheme, converted
 * as `url.fileURLToPath` converts it (a URL of another scheme, or with a
 * host, throws its `TypeError`, code "ERR_INVALID_URL_SCHEME" or
 * "ERR_INVALID_FILE_URL_HOST"). Any other value fails with "StringExpected".
 */
export type BindeltaPath = string | Uint8Array | BindeltaURL;

/** The `URL` class's instances where the types of the host know it. */
export type BindeltaURL = typeof globalThis extends { URL: { prototype: infer U } } ? U : never;

/**
 * Bytes the buffer functions read: a Buffer, any TypedArray (its bytes, as
 * it views them), a DataView, an ArrayBuffer or a SharedArrayBuffer. They
 * are read as they are once the options are read; what the caller does to
 * them afterwards changes nothing (see {@link diffBuffer}).
 */
export type BinaryData = ArrayBufferView | ArrayBuffer | SharedArrayBuffer;

/**
 * What the buffer functions return: a Node.js `Buffer` where Node's types
 * are loaded (`@types/node`), otherwise the `Uint8Array` it is.
 */
export type BindeltaBuffer = typeof globalThis extends { Buffer: { prototype: infer B } } ? B : Uint8Array;

/**
 * The part of an `AbortSignal` these declarations need, so that they do not
 * depend on the DOM or Node.js types; at run time it must be a real
 * `AbortSignal` (from an `AbortController`, `AbortSignal.timeout()`, ...).
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason: any;
}

/** Result of {@link readPatchInfoSync}. */
export interface PatchDetails {
  /** Size of the patch file in bytes. */
  size: number;
  /** The patch format, 1 or 2 (see {@link DiffOptions.format}), told by its first bytes. */
  format: 1 | 2;
  /** Whether the file holds a zstd frame (skippable frames before it are passed over); `true` for format 2. */
  compressed: boolean;
  /** Whether that frame carries a content checksum. */
  checksum: boolean;
  /** From the trailer (or the header of format 2): the size of the old file in bytes; `null` without a trailer. */
  oldSize: number | null;
  /** From the trailer: the size of the new file in bytes; `null` without a trailer. */
  newSize: number | null;
  /** From the trailer: the old file's XXH3-128 hash, 32 hex digits; `null` without a trailer. */
  oldHash: string | null;
  /** From the trailer: the new file's XXH3-128 hash, 32 hex digits; `null` without a trailer. */
  newHash: string | null;
}

/** Result of {@link getCompressionRatioSync}. Sizes are in bytes. */
export interface CompressionRatio {
  oldSize: number;
  newSize: number;
  patchSize: number;
  /**
   * `patchSize / (oldSize + newSize) * 100`: the patch as a percentage of
   * old and new together (not of the new file alone); 0 when both are empty.
   */
  ratio: number;
}

/**
 * Writes to `patchPath` a patch that turns the file at `oldPath` into the
 * file at `newPath`. Reads both inputs into memory (one that changes while
 * the call runs fails it, nothing written) and holds about 4 to 16 bytes of memory per old byte
 * while it runs. Blocks the calling thread; see {@link diff} for the
 * asynchronous form.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the message
 *   - "Old file not found: " + oldPath, or "New file not found: " + newPath,
 *     when an input cannot be examined;
 *   - "Old file changed while it was being read: " + oldPath (likewise
 *     "New file ...") when an input's size or modification time changes;
 *   - "Invalid file path" when `patchPath` has no file name ("", "/", "a/..");
 *   - "Output path is a dangling symbolic link: " + patchPath when it is a
 *     link to nothing;
 *   - a system error text ("Permission denied (os error 13)",
 *     "No such file or directory (os error 2)" for a missing output
 *     directory, "No space left on device (os error 28)", ...);
 *   - "out of memory" when the working memory cannot be obtained.
 *   `code` "StringExpected" when an argument is not a string.
 */
export function diffSync(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: DiffOptions,
): void;

/**
 * Applies the patch at `patchPath` to the file at `oldPath` and writes the
 * result to `newPath`. The new file is written into a temporary file beside
 * `newPath` as it is rebuilt and renamed onto `newPath` only when complete
 * and checked, so a damaged patch leaves the file system unchanged and
 * memory does not grow with the new file. A patch with a trailer (see
 * {@link DiffOptions.integrity}) is first checked against the old file and
 * its result against the new file's size and hash. `newPath` may be the
 * same as `oldPath` or `patchPath`. Blocks the calling thread; see
 * {@link patch}.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the message
 *   - "Old file not found: " + oldPath, or "Patch file not found: " +
 *     patchPath, when an input cannot be examined;
 *   - "Old file changed while it was being read: " + oldPath (likewise
 *     "Patch file ...") when an input's size or modification time changes;
 *   - for a damaged or foreign patch file: "incomplete frame" (empty or cut
 *     short), "Unknown frame descriptor" (not a patch), "Data corruption
 *     detected", "Restored data doesn't match checksum", "Patch trailer is
 *     damaged", "unexpected end of file" or "invalid data" (the patch does
 *     not fit this old file);
 *   - "Old file does not match the patch: expected <size> bytes with hash
 *     <hex>" when the patch's trailer names another old file (applying the
 *     same in-place update twice, for one); "New file does not match the
 *     patch: ..." when the rebuilt file is not the one the trailer names;
 *   - "Invalid file path" when `newPath` has no file name;
 *   - "Output path is a dangling symbolic link: " + newPath when it is a
 *     link to nothing;
 *   - a system error text, or "out of memory".
 *   `code` "StringExpected" when an argument is not a string.
 */
export function patchSync(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: PatchOptions,
): void;

/**
 * Whether applying the patch at `patchPath` to the file at `oldPath` gives
 * exactly the file at `newPath`. Reads the old file into memory and compares
 * the rebuilt bytes with the new file as they are made; writes nothing. With
 * a trailer, a new file of another size is `false` at once, and the trailer's
 * checks apply as in {@link patchSync}. Blocks the calling thread; see
 * {@link verifyPatch}.
 *
 * @returns `true` for an exact match, `false` when the rebuilt content
 *   differs from the new file in any byte or in length.
 * @throws {BindeltaError} `code` "GenericFailure" when a file cannot be read
 *   (the bare system error text, e.g. "No such file or directory (os error
 *   2)", without the path) or the patch cannot be decoded or applied
 *   ("incomplete frame", "Unknown frame descriptor", "unexpected end of
 *   file", "invalid data", "out of memory"): a patch that does not fit the
 *   old file is an error, not `false`. `code` "StringExpected" when an
 *   argument is not a string.
 */
export function verifyPatchSync(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: PatchOptions,
): boolean;

/**
 * What a patch says about itself, from its frame and block headers and its
 * last bytes: the data frame's header and the trailer. Decodes nothing.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with "Patch file not found: "
 *   + patchPath, a system error text, or "Patch trailer is damaged" (also for
 *   a trailer that is not the last frame).
 */
export function readPatchInfoSync(patchPath: BindeltaPath): PatchDetails;

/** {@link readPatchInfoSync} on the worker pool. */
export function readPatchInfo(patchPath: BindeltaPath): Promise<PatchDetails>;

/**
 * The size of the file at `patchPath`. Answers from the file's status alone:
 * the file is not opened, so any file gets an answer.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   when the path cannot be examined ("No such file or directory (os error
 *   2)", without the path), or "file name contained an unexpected NUL byte".
 */
export function getPatchInfoSync(patchPath: BindeltaPath): PatchInfo;

/**
 * The size in bytes of what `path` names (links followed; a directory gives
 * the size the file system reports for it). Does not open the file.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   ("No such file or directory (os error 2)", without the path), or "file
 *   name contained an unexpected NUL byte".
 */
export function getFileSizeSync(path: BindeltaPath): number;

/**
 * Returns normally when `path` names an existing regular file that can be
 * opened for reading; throws otherwise. Opens and closes the file, reads
 * nothing. Never returns a boolean.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the message
 *   - "File not found: " + path, when the path cannot be examined;
 *   - "Path is not a file: " + path, for a directory, device, FIFO or socket;
 *   - the system error text when it cannot be opened, e.g. "Permission
 *     denied (os error 13)".
 */
export function checkFileAccessSync(path: BindeltaPath): void;

/**
 * The sizes of the three files and the patch size as a percentage of old
 * plus new. Answers from file status alone; nothing is opened.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   of the first path (in argument order) that cannot be examined; the
 *   message does not say which one.
 */
export function getCompressionRatioSync(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
): CompressionRatio;

/**
 * {@link diffSync} on the worker pool: resolves when the patch is written.
 * A non-string argument throws synchronously (no promise is returned); every
 * other failure rejects with the Error `diffSync` would throw. Tasks are not
 * ordered against each other: do not run two at once with the same output.
 */
export function diff(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: DiffTaskOptions,
): Promise<void>;

/**
 * {@link patchSync} on the worker pool: resolves when the new file is
 * written. A non-string argument throws synchronously; every other failure
 * rejects with the Error `patchSync` would throw.
 */
export function patch(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: PatchTaskOptions,
): Promise<void>;

/**
 * {@link verifyPatchSync} on the worker pool: resolves with the verdict. A
 * non-string argument throws synchronously; every other failure rejects with
 * the Error `verifyPatchSync` would throw.
 */
export function verifyPatch(
  oldPath: BindeltaPath,
  newPath: BindeltaPath,
  patchPath: BindeltaPath,
  options?: PatchTaskOptions,
): Promise<boolean>;

/**
 * Name of the task behind {@link diff}. It cannot be constructed or called:
 * both throw an Error "Class contains no `constructor`, can not new it!"
 * (without a `code`).
 */
export class DiffTask {
  private constructor();
}

/** Name of the task behind {@link patch}; cannot be constructed (see {@link DiffTask}). */
export class PatchTask {
  private constructor();
}

/** Name of the task behind {@link verifyPatch}; cannot be constructed (see {@link DiffTask}). */
export class VerifyPatchTask {
  private constructor();
}

/**
 * {@link diffSync} in memory: the patch that turns `oldData` into `newData`,
 * byte for byte what `diffSync` writes for files of the same contents and
 * the same options (the trailer included).
 *
 * @throws {BindeltaError} `code` "InvalidArg" when an input is not a Buffer,
 *   TypedArray, DataView or ArrayBuffer ("The old data must be a Buffer, a
 *   TypedArray, a DataView or an ArrayBuffer") or an option is wrong;
 *   "GenericFailure" with "out of memory", or "The result does not fit in a
 *   Buffer: it is larger than <N> bytes" (N is `buffer.constants.MAX_LENGTH`).
 */
export function diffBufferSync(oldData: BinaryData, newData: BinaryData, options?: DiffOptions): BindeltaBuffer;

/**
 * {@link diffBufferSync} on the worker pool. The inputs are copied into
 * memory of the task's own when it is called, so they may be modified,
 * resized, transferred or detached at once.
 */
export function diffBuffer(
  oldData: BinaryData,
  newData: BinaryData,
  options?: DiffTaskOptions,
): Promise<BindeltaBuffer>;

/**
 * {@link patchSync} in memory: the bytes the patch in `patchData` rebuilds
 * from `oldData`, with the same checks. A patch whose trailer names a new
 * file larger than `buffer.constants.MAX_LENGTH` fails before any work.
 *
 * @throws {BindeltaError} `code` "InvalidArg" for an input of another type;
 *   "GenericFailure" with the texts of {@link patchSync} ("Unknown frame
 *   descriptor", "Old file does not match the patch: ...", ...) or "The
 *   result does not fit in a Buffer: it is larger than <N> bytes".
 */
export function patchBufferSync(oldData: BinaryData, patchData: BinaryData, options?: PatchOptions): BindeltaBuffer;

/**
 * {@link patchBufferSync} on the worker pool. The inputs are copied when it
 * is called, as {@link diffBuffer}'s are.
 */
export function patchBuffer(
  oldData: BinaryData,
  patchData: BinaryData,
  options?: PatchTaskOptions,
): Promise<BindeltaBuffer>;

// Node's stream.Writable where @types/node is installed; without it these
// declarations need nothing of Node's and the stream is untyped.
// @ts-ignore -- resolves only beside @types/node
type NodeWritable = import('node:stream').Writable;

/**
 * The Writable {@link createPatchStream} returns: Node's `stream.Writable`
 * (not in object mode), typed as one where `@types/node` is installed.
 */
export type PatchStream = NodeWritable;

/**
 * A `stream.Writable` that applies the patch written into it as it arrives,
 * as {@link patch} applies a patch file: the new bytes go into a temporary
 * file beside `newPath` as they are rebuilt, memory stays bounded as
 * `patch`'s (never the whole patch or new file), and once the stream ends
 * and the checks pass the file is renamed over `newPath` with `patch`'s
 * mode, owner and link rules. `'finish'` means the new file is in place:
 * `await pipeline(Readable.fromWeb(response.body), createPatchStream(...))`
 * (or `pipeline(response.body, ...)` where pipeline takes a web stream).
 *
 * A patch's trailer is its last bytes, so a stream knows it only at its
 * end: the old file is checked against it then, and the new bytes, both
 * before the rename. A patch that fails on its data is read on to its end,
 * so that an old file other than the trailer's fails as
 * "OLD_FILE_MISMATCH". A patch of the plain format (no trailer) applies
 * without those checks. Failures are `patch`'s, with its `reason`s; a
 * stream that ends inside the patch is "PATCH_TRUNCATED".
 *
 * `destroy(error)`, an aborted `signal` (an AbortError, `reason`
 * "ABORTED") or any failure leaves `newPath` as it was and removes the
 * temporary file before the stream emits `'error'` and `'close'`
 * (`pipeline` may settle before that: wait for `'close'` to see the
 * directory clean). `onProgress` reports `applying`, whose `completed`
 * counts the patch's bytes decoded and `total` those that have arrived so
 * far (the stream is not told the patch's length); the old file's hash at
 * the end (`reading`) is told only once it is done, with the last report.
 * The patch is applied on a thread of the stream's own, not the libuv
 * pool, which it never waits in.
 *
 * @throws {BindeltaError} synchronously for a path of another type
 *   ("StringExpected") or a bad option ("InvalidArg"); every other failure
 *   is the stream's `'error'`.
 */
export function createPatchStream(oldPath: BindeltaPath, newPath: BindeltaPath, options?: PatchTaskOptions): PatchStream;
