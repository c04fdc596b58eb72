// How an operation reports its inputs: the failure of reading one, and the
// check, before anything is published, that none changed since it was read.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/errors.h"
#include "files/input_file.h"
#include "operations/call_error.h"

namespace bindelta {

// An input of a call, with the text that names it when it changes.
struct NamedInput {
  const InputFile& file;
  std::string_view changed_prefix;  // texts::kOldFileChanged, ...
  std::string_view path;
};

// A change names the file ("Old file changed while it was being read:
// <path>"); any other failure keeps its own text.
[[nodiscard]] IoError named_change(const IoError& error, std::string_view changed_prefix,
                                   std::string_view path) noexcept;
[[nodiscard]] CallError input_failure(const IoError& error, std::string_view changed_prefix,
                                      std::string_view path) noexcept;
// Fails for the first input, in order, that changed, with the text that
// names it.
[[nodiscard]] IoStatus inputs_unchanged(std::initializer_list<NamedInput> inputs) noexcept;

}  // namespace bindelta
