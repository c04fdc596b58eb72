// The plain reference applier: the control stream rules written out with
// 128-bit arithmetic, one check after another in the order the applier
// makes them, and the outcome both are compared by.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/buffers.h"
#include "base/errors.h"
#include "support/bytes.h"

namespace bindelta::support {

// The rebuilt bytes, or the kind and text of the first failure.
struct Outcome {
  bool ok = true;
  Bytes output;
  IoErrorKind kind = IoErrorKind::other;
  std::string text;

  friend bool operator==(const Outcome& a, const Outcome& b) {
    if (a.ok != b.ok) return false;
    return a.ok ? a.output == b.output : (a.kind == b.kind && a.text == b.text);
  }
};

Outcome failed_with(IoErrorKind kind, std::string_view text);
Outcome succeeded_with(Bytes output);
Outcome outcome_of(const IoStatus& status, const ByteBuffer& output);
// "success with N bytes" or the failure's text and kind, for messages.
std::string describe(const Outcome& outcome);

Outcome reference_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream);

// The patch engine's apply_patch on the same stream, read in one piece.
Outcome engine_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream);

}  // namespace bindelta::support
