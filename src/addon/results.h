// The JavaScript objects that calls return.
#pragma once

#include <node_api.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "addon/values.h"
#include "operations/queries.h"

namespace bindelta {

struct NamedNumber {
  std::string_view key;
  double value;
};

// A plain object with the numbers in order, then the flag when given.
[[nodiscard]] AddonResult<napi_value> object_result(napi_env env, std::initializer_list<NamedNumber> numbers,
                                                    std::optional<std::pair<std::string_view, bool>> flag = {});

// {size, compressed, checksum, oldSize, newSize, oldHash, newHash}, the last
// four null for a patch without a trailer; hashes as 32 hex digits.
[[nodiscard]] AddonResult<napi_value> make_patch_details(napi_env env, const PatchDetails& details);

}  // namespace bindelta
