// Type declarations for bindelta: binary patches between files.
//
// Every function takes file system paths as strings, used exactly as given
// (relative paths resolve against the process's working directory). Failures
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
  | 'Unknown';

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
export interface BindeltaError extends Error {
  code: BindeltaErrorCode;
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
   * zstd compression level, an integer from 1 to 22; default 3. Every level
   * writes a frame that readers with zstd's default window limit accept.
   */
  level?: number;
  /**
   * Which search chooses the entries; default `'bsdiff'`, the bsdiff method's
   * entries. `'compact'` writes entries of the same format, chosen by what
   * they cost after compression: smaller patches that every reader applies.
   */
  search?: 'bsdiff' | 'compact';
  /**
   * Threads for the search, 1 to 8, and as many for compressing a large
   * patch; default: what the machine allows.
   */
  threads?: number;
}

/** Options of {@link patchSync}, {@link verifyPatchSync} and their promise forms: none yet. */
export interface PatchOptions {}

/** Result of {@link readPatchInfoSync}. */
export interface PatchDetails {
  /** Size of the patch file in bytes. */
  size: number;
  /** Whether the file begins with a zstd frame. */
  compressed: boolean;
  /** Whether that frame carries a content checksum. */
  checksum: boolean;
  /** From the trailer: the size of the old file in bytes; `null` without a trailer. */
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
 * file at `newPath`. Reads both inputs (memory-mapped; they must not change
 * while the call runs) and holds about 4 to 16 bytes of memory per old byte
 * while it runs. Blocks the calling thread; see {@link diff} for the
 * asynchronous form.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the message
 *   - "Old file not found: " + oldPath, or "New file not found: " + newPath,
 *     when an input cannot be examined;
 *   - "Invalid file path" when `patchPath` has no file name ("", "/", "a/..");
 *   - a system error text ("Permission denied (os error 13)",
 *     "No such file or directory (os error 2)" for a missing output
 *     directory, "No space left on device (os error 28)", ...);
 *   - "out of memory" when the working memory cannot be obtained.
 *   `code` "StringExpected" when an argument is not a string.
 */
export function diffSync(oldPath: string, newPath: string, patchPath: string, options?: DiffOptions): void;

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
 *   - a system error text, or "out of memory".
 *   `code` "StringExpected" when an argument is not a string.
 */
export function patchSync(oldPath: string, newPath: string, patchPath: string, options?: PatchOptions): void;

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
export function verifyPatchSync(oldPath: string, newPath: string, patchPath: string, options?: PatchOptions): boolean;

/**
 * What a patch says about itself, from its first and last bytes: the frame
 * header and the trailer. Decodes nothing.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with "Patch file not found: "
 *   + patchPath, a system error text, or "Patch trailer is damaged".
 */
export function readPatchInfoSync(patchPath: string): PatchDetails;

/** {@link readPatchInfoSync} on the worker pool. */
export function readPatchInfo(patchPath: string): Promise<PatchDetails>;

/**
 * The size of the file at `patchPath`. Answers from the file's status alone:
 * the file is not opened, so any file gets an answer.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   when the path cannot be examined ("No such file or directory (os error
 *   2)", without the path), or "file name contained an unexpected NUL byte".
 */
export function getPatchInfoSync(patchPath: string): PatchInfo;

/**
 * The size in bytes of what `path` names (links followed; a directory gives
 * the size the file system reports for it). Does not open the file.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   ("No such file or directory (os error 2)", without the path), or "file
 *   name contained an unexpected NUL byte".
 */
export function getFileSizeSync(path: string): number;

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
export function checkFileAccessSync(path: string): void;

/**
 * The sizes of the three files and the patch size as a percentage of old
 * plus new. Answers from file status alone; nothing is opened.
 *
 * @throws {BindeltaError} `code` "GenericFailure" with the system error text
 *   of the first path (in argument order) that cannot be examined; the
 *   message does not say which one.
 */
export function getCompressionRatioSync(oldPath: string, newPath: string, patchPath: string): CompressionRatio;

/**
 * {@link diffSync} on the worker pool: resolves when the patch is written.
 * A non-string argument throws synchronously (no promise is returned); every
 * other failure rejects with the Error `diffSync` would throw. Tasks are not
 * ordered against each other: do not run two at once with the same output.
 */
export function diff(oldPath: string, newPath: string, patchPath: string, options?: DiffOptions): Promise<void>;

/**
 * {@link patchSync} on the worker pool: resolves when the new file is
 * written. A non-string argument throws synchronously; every other failure
 * rejects with the Error `patchSync` would throw.
 */
export function patch(oldPath: string, newPath: string, patchPath: string, options?: PatchOptions): Promise<void>;

/**
 * {@link verifyPatchSync} on the worker pool: resolves with the verdict. A
 * non-string argument throws synchronously; every other failure rejects with
 * the Error `verifyPatchSync` would throw.
 */
export function verifyPatch(
  oldPath: string,
  newPath: string,
  patchPath: string,
  options?: PatchOptions,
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
