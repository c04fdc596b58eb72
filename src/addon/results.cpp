#include "addon/results.h"

#include <utility>

#include "format/content_hash.h"

namespace bindelta {

AddonResult<napi_value> object_result(napi_env env, std::initializer_list<NamedNumber> numbers,
                                      std::optional<std::pair<std::string_view, bool>> flag) {
  auto object = make_object(env);
  if (!object) return object;
  for (const NamedNumber& number : numbers) {
    auto value = make_number(env, number.value);
    if (!value) return value;
    // A failed value can be returned as it is, but the status of setting a property has another
    // type, so its error is moved into a new result.
    if (auto set = set_property(env, *object, number.key, *value); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (flag) {
    auto value = make_boolean(env, flag->second);
    if (!value) return value;
    if (auto set = set_property(env, *object, flag->first, *value); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return object;
}

// {size, format, compressed, checksum, oldSize, newSize, oldHash, newHash},
// the last four null for a patch without a trailer.
AddonResult<napi_value> make_patch_details(napi_env env, const PatchDetails& details) {
  BD_TRY(object, object_result(env, {{"size", static_cast<double>(details.size)},
                                     {"format", static_cast<double>(details.format)}}));
  for (const auto& [key, flag] :
       {std::pair{"compressed", details.compressed}, std::pair{"checksum", details.checksum}}) {
    BD_TRY(value, make_boolean(env, flag));
    BD_RETURN_IF_ERROR(set_property(env, *object, key, *value));
  }
  const std::optional<PatchTrailer>& trailer = details.trailer;
  for (const auto& [key, size] :
       {std::pair{"oldSize", trailer ? trailer->old_size : 0}, std::pair{"newSize", trailer ? trailer->new_size : 0}}) {
    BD_TRY(value, trailer ? make_number(env, static_cast<double>(size)) : make_null(env));
    BD_RETURN_IF_ERROR(set_property(env, *object, key, *value));
  }
  for (const auto& [key, hash] : {std::pair{"oldHash", trailer ? trailer->old_hash : ContentHash{}},
                                  std::pair{"newHash", trailer ? trailer->new_hash : ContentHash{}}}) {
    BD_TRY(value, trailer ? make_string(env, hash_to_hex(hash).data()) : make_null(env));
    BD_RETURN_IF_ERROR(set_property(env, *object, key, *value));
  }
  return object;
}

}  // namespace bindelta
