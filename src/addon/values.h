// The crossing between JavaScript values and native values: arguments to
// strings, native results to values, and the module's failures to
// JavaScript errors. The rest of the addon builds on these; below the addon
// nothing touches a napi_value.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "addon/status.h"
#include "operations/call_error.h"

namespace bindelta {

// Holds a JavaScript exception caught while a call ran, by a reference of
// count 1 that is deleted when the holder is dropped or taken.
class CaughtException {
 public:
  CaughtException() = default;
  CaughtException(napi_env env, napi_value value) noexcept;
  CaughtException(CaughtException&& other) noexcept
      : env_(other.env_), reference_(std::exchange(other.reference_, nullptr)) {}
  CaughtException& operator=(CaughtException&& other) noexcept;
  ~CaughtException() { release(); }

  [[nodiscard]] bool holds() const noexcept { return reference_ != nullptr; }
  // The referenced value, releasing the reference; null when there is none.
  [[nodiscard]] napi_value take() noexcept;

 private:
  void release() noexcept;
  napi_env env_ = nullptr;
  napi_ref reference_ = nullptr;
};

// A failure as the interface layer handles it: the Node-API status it is
// reported with (GenericFailure for an operation's failure) and the
// CallError; it may carry the exception that replaced it.
struct AddonError {
  AddonError(CallError error) noexcept : error(std::move(error)) {}  // NOLINT: implicit on purpose
  AddonError(std::int32_t status, CallError error) noexcept : status(status), error(std::move(error)) {}
  AddonError(CallError error, CaughtException caught) noexcept : error(std::move(error)), caught(std::move(caught)) {}
  std::int32_t status = status::kGenericFailure;
  CallError error;
  CaughtException caught;
};

template <class T>
using AddonResult = std::expected<T, AddonError>;
using AddonStatus = std::expected<void, AddonError>;

// "Ok", "InvalidArg", ..., "Unknown" for anything outside 0..22.
[[nodiscard]] std::string_view status_name(std::int32_t status) noexcept;
[[nodiscard]] AddonError napi_failure(napi_status status, std::string_view reason) noexcept;

// Reads N arguments; missing ones arrive as undefined, extra ones are not read.
template <std::size_t N>
[[nodiscard]] AddonResult<std::array<napi_value, N>> read_args(napi_env env, napi_callback_info info) noexcept {
  std::array<napi_value, N> argv{};
  std::size_t argc = N;
  napi_value this_value = nullptr;
  const napi_status status = napi_get_cb_info(env, info, &argc, argv.data(), &this_value, nullptr);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to initialize napi function call."));
  return argv;
}

// process.getBuiltinModule(name), or nullptr where the host has none: before
// Node.js 20.16 an addon has no way to reach a built-in module. A failed
// load is `load_failure`, or the exception it threw.
[[nodiscard]] AddonResult<napi_value> builtin_module(napi_env env, const char* name,
                                                     std::string_view load_failure) noexcept;

[[nodiscard]] AddonResult<std::string> value_to_string(napi_env env, napi_value value) noexcept;

// A path as Node's fs takes one: a string (its UTF-8 bytes), a Buffer or
// another Uint8Array (its bytes as they are, so that a name that is no UTF-8 stays itself) or a
// `file:` URL (through url.fileURLToPath, whose TypeError a URL of another
// scheme or with a host fails with). Anything else fails as value_to_string
// does.
[[nodiscard]] AddonResult<std::string> value_to_path(napi_env env, napi_value value) noexcept;

// Converts the first N of the argument values first to last; the first
// failure wins.
template <std::size_t N, std::size_t M>
[[nodiscard]] AddonResult<std::array<std::string, N>> paths_from(napi_env env,
                                                                 const std::array<napi_value, M>& values) noexcept {
  static_assert(M >= N);
  std::array<std::string, N> paths;
  for (std::size_t i = 0; i < N; ++i) {
    auto converted = value_to_path(env, values[i]);
    if (!converted) return std::unexpected(std::move(converted.error()));
    paths[i] = std::move(*converted);
  }
  return paths;
}

[[nodiscard]] AddonResult<napi_value> make_undefined(napi_env env) noexcept;
[[nodiscard]] AddonResult<napi_value> make_boolean(napi_env env, bool flag) noexcept;
[[nodiscard]] AddonResult<napi_value> make_number(napi_env env, double number) noexcept;
[[nodiscard]] AddonResult<napi_value> make_object(napi_env env) noexcept;
[[nodiscard]] AddonResult<napi_value> make_null(napi_env env) noexcept;
[[nodiscard]] AddonResult<napi_value> make_string(napi_env env, std::string_view text) noexcept;
[[nodiscard]] AddonResult<napi_value> named_property(napi_env env, napi_value object, const char* name) noexcept;
[[nodiscard]] AddonStatus set_property(napi_env env, napi_value object, std::string_view key,
                                       napi_value value) noexcept;

// The JavaScript Error for a failure: a carried Error object unchanged; for
// a cancelled operation the AbortError; otherwise an Error whose message is
// the reason and whose code is the status name, with the stable `reason`
// of an operation's failure, and errno, syscall and path when a system
// call failed. Null only when the host cannot make an
// Error at all.
[[nodiscard]] napi_value error_to_value(napi_env env, AddonError error) noexcept;
// Sets `reason`, the kind's stable name, on an Error; nothing for a kind
// that has none. Best effort, as the Error stands without it.
void add_reason(napi_env env, napi_value error, IoErrorKind kind) noexcept;
// Node's AbortError: name "AbortError", code "ABORT_ERR", message "The
// operation was aborted", reason "ABORTED", and `cause` when given (the
// signal's reason).
[[nodiscard]] napi_value abort_error(napi_env env, napi_value cause) noexcept;
// Throws a failure, unless a JavaScript exception is already pending: that
// exception is what the caller gets.
void throw_call_error(napi_env env, AddonError error) noexcept;

}  // namespace bindelta
