// The catalogue of hostile control streams: every overflowing sum, lengths
// with bit 63 set, seeks far outside the old bytes, and cuts inside an
// entry, each with the failure it must give when applied to kHostileOld.
// The applier's tests run them delivered in pieces, the file tests inside
// frames, and the fuzz checks through the reference applier.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "support/bytes.h"

namespace bindelta::support {

inline constexpr std::string_view kHostileOld = "abcdefghijklmnop";

struct HostileStream {
  std::string name;
  Bytes stream;
  IoErrorKind kind;
  std::string_view text;
};

// Its name, for GoogleTest's messages.
void PrintTo(const HostileStream& hostile, std::ostream* out);

const std::vector<HostileStream>& hostile_streams();

}  // namespace bindelta::support
