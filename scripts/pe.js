'use strict';
// What a built Windows addon asks of the machine that loads it, read from
// its PE headers: the machine it is built for and the DLLs it imports at
// load time. A prebuilt addon imports only DLLs that every Windows has;
// Node-API it takes from the host executable, delay-loaded (so it is no
// load-time import at all: the import of node.exe would bind the addon to
// an executable of that name).
const fs = require('node:fs');

const MACHINES = { x64: 0x8664, arm64: 0xaa64 };
// Windows 8.1 and later (what Node.js itself needs) have them all.
const SYSTEM_DLLS = ['kernel32.dll', 'msvcrt.dll', 'bcrypt.dll', 'advapi32.dll', 'ntdll.dll',
  'api-ms-win-core-synch-l1-2-0.dll'];
const IMPORT_DIRECTORY = 1;

function readHeaders(bytes) {
  if (bytes.length < 0x40 || bytes.toString('latin1', 0, 2) !== 'MZ') return null;
  const pe = bytes.readUInt32LE(0x3c);
  if (bytes.toString('latin1', pe, pe + 4) !== 'PE\0\0') return null;
  const coff = pe + 4;
  const machine = bytes.readUInt16LE(coff);
  const sectionCount = bytes.readUInt16LE(coff + 2);
  const optionalSize = bytes.readUInt16LE(coff + 16);
  const optional = coff + 20;
  const pe32plus = bytes.readUInt16LE(optional) === 0x20b;
  const directories = optional + (pe32plus ? 112 : 96);
  const sections = [];
  for (let i = 0, at = optional + optionalSize; i < sectionCount; i++, at += 40) {
    sections.push({ address: bytes.readUInt32LE(at + 12), size: Math.max(bytes.readUInt32LE(at + 8), bytes.readUInt32LE(at + 16)),
      offset: bytes.readUInt32LE(at + 20) });
  }
  const directory = (index) => ({ address: bytes.readUInt32LE(directories + index * 8), size: bytes.readUInt32LE(directories + index * 8 + 4) });
  return { machine, sections, directory };
}

// The file offset of a relative virtual address.
function offsetOf(headers, rva) {
  const section = headers.sections.find((s) => rva >= s.address && rva < s.address + s.size);
  if (!section) throw new Error(`address ${rva.toString(16)} lies in no section`);
  return rva - section.address + section.offset;
}

function cString(bytes, offset) {
  return bytes.toString('latin1', offset, bytes.indexOf(0, offset));
}

// The Node.js name of the PE file's machine, or null for another file.
function architectureOf(file) {
  const headers = readHeaders(fs.readFileSync(file));
  if (!headers) return null;
  return Object.keys(MACHINES).find((arch) => MACHINES[arch] === headers.machine) ?? null;
}

// The DLLs of the import directory, in its order.
function importedLibraries(file) {
  const bytes = fs.readFileSync(file);
  const headers = readHeaders(bytes);
  if (!headers) throw new Error(`${file} is no PE file`);
  const { address } = headers.directory(IMPORT_DIRECTORY);
  const names = [];
  if (address === 0) return names;
  for (let at = offsetOf(headers, address); ; at += 20) {
    const nameAddress = bytes.readUInt32LE(at + 12);
    if (nameAddress === 0) return names;
    names.push(cString(bytes, offsetOf(headers, nameAddress)));
  }
}

// What keeps the file from being a Windows prebuild for `arch`: a list of
// problems, empty when there are none.
function windowsPrebuildProblems(file, arch) {
  const found = architectureOf(file);
  if (found !== arch) return [`${file} is built for ${found ?? 'no Windows machine'}, not ${arch}`];
  const extra = importedLibraries(file).filter((library) => !SYSTEM_DLLS.includes(library.toLowerCase()));
  return extra.length > 0 ? [`${file} imports ${extra.join(', ')} when it loads`] : [];
}

module.exports = { SYSTEM_DLLS, architectureOf, importedLibraries, windowsPrebuildProblems };
