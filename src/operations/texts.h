// The fixed texts of the operations, each written once. The texts of the
// steps below them (file, format and engine failures) are in base/errors.h.
#pragma once

#include <string_view>

namespace bindelta::texts {

// Inputs that are missing, are no file, or change while they are read;
// each is followed by the path.
inline constexpr std::string_view kOldFileNotFound = "Old file not found: ";
inline constexpr std::string_view kNewFileNotFound = "New file not found: ";
inline constexpr std::string_view kPatchFileNotFound = "Patch file not found: ";
inline constexpr std::string_view kFileNotFound = "File not found: ";
inline constexpr std::string_view kPathIsNotAFile = "Path is not a file: ";
inline constexpr std::string_view kOldFileChanged = "Old file changed while it was being read: ";
inline constexpr std::string_view kNewFileChanged = "New file changed while it was being read: ";
inline constexpr std::string_view kPatchFileChanged = "Patch file changed while it was being read: ";

// The trailer's checks; a mismatch is followed by "<size> bytes with hash <hex>".
inline constexpr std::string_view kOldFileMismatch = "Old file does not match the patch: expected ";
inline constexpr std::string_view kNewFileMismatch = "New file does not match the patch: expected ";
inline constexpr std::string_view kTrailerUnsupported = "Patch trailer is of a version this module cannot read";

}  // namespace bindelta::texts
