#include "addon/options.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "diff/search_options.h"

namespace bindelta {
namespace {

AddonError invalid_option(std::string_view first, std::string_view second = {}, std::string_view third = {}) noexcept {
  AddonError error(status::kInvalidArg, CallError{joined_text(first, second)});
  try {
    error.error.reason.append(third);
  } catch (const std::bad_alloc&) {
  }
  return error;
}

// The options of the calls that take none of their own.
struct NoOptions {};

struct DiffTaskOptions {
  DiffSettings settings;
  TaskHooks hooks;
};

// One accepted key and the function that checks and stores its value. Plain function pointers let
// the tables be constexpr, and the Settings parameter keeps rows for different structs from being
// mixed in one table.
template <class Settings>
struct OptionRow {
  std::string_view key;
  AddonStatus (*read)(napi_env env, napi_value value, Settings& settings) noexcept;
};

// napi_typeof converts nothing, so the string "5" is reported as a string and the integer reader
// refuses it.
AddonResult<napi_valuetype> type_of(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return type;
}

// There is no truthiness here: 0, null and "true" all fail the type test.
AddonResult<bool> read_boolean(napi_env env, napi_value value, std::string_view key) noexcept {
  BD_TRY(type, type_of(env, value));
  if (*type != napi_boolean) return std::unexpected(invalid_option("The option `", key, "` must be a boolean"));
  bool flag = false;
  if (const napi_status status = napi_get_value_bool(env, value, &flag); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  return flag;
}

// An integer in [low, high]; the message gives the range.
AddonResult<int> read_integer(napi_env env, napi_value value, std::string_view key, int low, int high) noexcept {
  char range[64];
  // The text begins with the closing backtick because the key is put in front of it: `level` with
  // 1 and 22 ends as "must be an integer from 1 to 22". Even two ints of 11 characters give 52
  // characters and the terminator, which fit in the 64 bytes.
  std::snprintf(range, sizeof range, "` must be an integer from %d to %d", low, high);
  BD_TRY(type, type_of(env, value));
  // A value of another type leaves this NaN in place; it fails the test below, so a wrong type and
  // a number out of range share one message.
  double number = NAN;
  if (*type == napi_number) {
    if (const napi_status status = napi_get_value_double(env, value, &number); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
  }
  // The range is tested before the cast because converting a double that does not fit an int is
  // undefined. For 1 to 22, 22.0 passes, 23 and infinity fail the range, and 2.5 fails the
  // comparison with its floor.
  if (!(number >= low && number <= high) || std::floor(number) != number) {
    return std::unexpected(invalid_option("The option `", key, range));
  }
  return static_cast<int>(number);
}

// These overloads choose the target at compile time: a bare struct is returned as it is, the
// combined task options give their nested member. That lets one reader template serve both kinds
// of table.
DiffSettings& settings_of(DiffSettings& settings) noexcept { return settings; }
DiffSettings& settings_of(DiffTaskOptions& options) noexcept { return options.settings; }
TaskHooks& hooks_of(TaskHooks& hooks) noexcept { return hooks; }
TaskHooks& hooks_of(DiffTaskOptions& options) noexcept { return options.hooks; }

template <class Options>
AddonStatus read_integrity(napi_env env, napi_value value, Options& options) noexcept {
  BD_TRY(flag, read_boolean(env, value, "integrity"));
  settings_of(options).integrity = *flag;
  return {};
}

template <class Options>
AddonStatus read_level(napi_env env, napi_value value, Options& options) noexcept {
  BD_TRY(level, read_integer(env, value, "level", 1, 22));
  settings_of(options).compression.level = *level;
  settings_of(options).level_given = true;
  return {};
}

template <class Options>
AddonStatus read_format(napi_env env, napi_value value, Options& options) noexcept {
  BD_TRY(format, read_integer(env, value, "format", 1, 2));
  settings_of(options).format = static_cast<unsigned>(*format);
  return {};
}

template <class Options>
AddonStatus read_search(napi_env env, napi_value value, Options& options) noexcept {
  constexpr std::string_view kMessage = "The option `search` must be 'bsdiff' or 'compact'";
  BD_TRY(type, type_of(env, value));
  // The type is tested first so that only strings reach the conversion; the names are then
  // compared exactly, so "BSDiff" is refused.
  if (*type != napi_string) return std::unexpected(invalid_option(kMessage));
  BD_TRY(name, value_to_string(env, value));
  if (*name == "bsdiff") {
    settings_of(options).search = SearchKind::bsdiff;
  } else if (*name == "compact") {
    settings_of(options).search = SearchKind::compact;
  } else {
    return std::unexpected(invalid_option(kMessage));
  }
  return {};
}

template <class Options>
AddonStatus read_threads(napi_env env, napi_value value, Options& options) noexcept {
  // The lower bound of 1 keeps the later cast to unsigned free of negative values, and the upper
  // bound is the search code's own constant.
  BD_TRY(threads, read_integer(env, value, "threads", 1, static_cast<int>(SearchOptions::kThreadCap)));
  settings_of(options).threads = static_cast<unsigned>(*threads);
  return {};
}

// An AbortSignal of this realm.
template <class Options>
AddonStatus read_signal(napi_env env, napi_value value, Options& options) noexcept {
  BD_TRY(type, type_of(env, value));
  bool is_signal = false;
  if (*type == napi_object) {
    napi_value global = nullptr;
    napi_value signal_class = nullptr;
    napi_status status = napi_get_global(env, &global);
    if (status == napi_ok) status = napi_get_named_property(env, global, "AbortSignal", &signal_class);
    if (status == napi_ok) status = napi_instanceof(env, value, signal_class, &is_signal);
    if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  }
  if (!is_signal) return std::unexpected(not_a_signal());
  hooks_of(options).signal = value;
  return {};
}

template <class Options>
AddonStatus read_on_progress(napi_env env, napi_value value, Options& options) noexcept {
  BD_TRY(type, type_of(env, value));
  if (*type != napi_function) return std::unexpected(invalid_option("The option `onProgress` must be a function"));
  hooks_of(options).on_progress = value;
  return {};
}

constexpr OptionRow<DiffSettings> kDiffOptions[] = {
    {"format", read_format<DiffSettings>},   {"integrity", read_integrity<DiffSettings>},
    {"level", read_level<DiffSettings>},     {"search", read_search<DiffSettings>},
    {"threads", read_threads<DiffSettings>},
};

constexpr OptionRow<DiffTaskOptions> kDiffTaskOptions[] = {
    {"format", read_format<DiffTaskOptions>},
    {"integrity", read_integrity<DiffTaskOptions>},
    {"level", read_level<DiffTaskOptions>},
    {"search", read_search<DiffTaskOptions>},
    {"threads", read_threads<DiffTaskOptions>},
    {"signal", read_signal<DiffTaskOptions>},
    {"onProgress", read_on_progress<DiffTaskOptions>},
};

constexpr OptionRow<TaskHooks> kTaskHooks[] = {
    {"signal", read_signal<TaskHooks>},
    {"onProgress", read_on_progress<TaskHooks>},
};

// Reads every own enumerable key of `value` through the rows; a key no row
// knows fails.
template <class Settings>
AddonResult<Settings> read_options(napi_env env, napi_value value, std::span<const OptionRow<Settings>> rows) noexcept {
  Settings settings;
  BD_TRY(type, type_of(env, value));
  // Only undefined counts as no options; null has a type of its own and is refused below.
  if (*type == napi_undefined) return settings;
  bool is_array = false;
  if (*type == napi_object) {
    if (const napi_status status = napi_is_array(env, value, &is_array); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
  }
  // Node-API reports an array as an object too, hence the separate question above.
  if (*type != napi_object || is_array) return std::unexpected(invalid_option("The options must be an object"));
  napi_value keys = nullptr;
  // Inherited and symbol keys are left out, so they are ignored rather than refused. Index keys
  // are turned into strings for the conversion below: {5: 1} fails with "Unknown option `5`".
  napi_status status = napi_get_all_property_names(
      env, value, napi_key_own_only, static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &keys);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  std::uint32_t count = 0;
  if (status = napi_get_array_length(env, keys, &count); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    if (status = napi_get_element(env, keys, i, &key); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
    BD_TRY(name, value_to_string(env, key));
    const OptionRow<Settings>* row = nullptr;
    for (const OptionRow<Settings>& candidate : rows) {
      if (candidate.key == *name) row = &candidate;
    }
    // Tested before the value is read, so an unknown key fails even when its value is undefined.
    if (row == nullptr) return std::unexpected(invalid_option("Unknown option `", *name, "`"));
    napi_value option = nullptr;
    // Reading the property can run a getter; if that throws, the status is not ok and the reading
    // stops.
    if (status = napi_get_property(env, value, key, &option); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
    BD_TRY(option_type, type_of(env, option));
    // Skipped here so that no reader needs a case for undefined: {level: undefined} keeps the
    // default, {level: null} fails.
    if (*option_type == napi_undefined) continue;
    BD_RETURN_IF_ERROR(row->read(env, option, settings));
  }
  return settings;
}

}  // namespace

AddonError not_a_signal() noexcept { return invalid_option("The option `signal` must be an AbortSignal"); }

AddonResult<DiffSettings> read_diff_options(napi_env env, napi_value value, TaskHooks* hooks) noexcept {
  if (hooks == nullptr) return read_options<DiffSettings>(env, value, kDiffOptions);
  BD_TRY(options, read_options<DiffTaskOptions>(env, value, kDiffTaskOptions));
  *hooks = options->hooks;
  return options->settings;
}

AddonStatus read_no_options(napi_env env, napi_value value, TaskHooks* hooks) noexcept {
  if (hooks == nullptr) {
    BD_RETURN_IF_ERROR(read_options<NoOptions>(env, value, {}));
    return {};
  }
  BD_TRY(read, read_options<TaskHooks>(env, value, kTaskHooks));
  *hooks = *read;
  return {};
}

}  // namespace bindelta
