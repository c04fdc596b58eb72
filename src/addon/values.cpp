#include "addon/values.h"

#include <algorithm>
#include <initializer_list>
#include <new>

namespace bindelta {
namespace {

// Ends both string conversion messages.
constexpr std::string_view kNativeStringPhrase = "a native UTF-8 string";
constexpr std::string_view kBooleanFailed = "Failed to convert a native boolean into a JavaScript value";
constexpr std::string_view kNumberFailed = "Failed to convert a native double into a JavaScript value";
constexpr std::string_view kGlobalFailed = "Failed to get the global object";
constexpr std::string_view kNamedPropertyFailed = "Failed to read a named property";

constexpr std::array<std::string_view, 23> kStatusNames = {"Ok",
                                                           "InvalidArg",
                                                           "ObjectExpected",
                                                           "StringExpected",
                                                           "NameExpected",
                                                           "FunctionExpected",
                                                           "NumberExpected",
                                                           "BooleanExpected",
                                                           "ArrayExpected",
                                                           "GenericFailure",
                                                           "PendingException",
                                                           "Cancelled",
                                                           "EscapeCalledTwice",
                                                           "HandleScopeMismatch",
                                                           "CallbackScopeMismatch",
                                                           "QueueFull",
                                                           "Closing",
                                                           "BigintExpected",
                                                           "DateExpected",
                                                           "ArrayBufferExpected",
                                                           "DetachableArraybufferExpected",
                                                           "WouldDeadlock",
                                                           "NoExternalBuffersAllowed"};

CallError failure(std::int32_t status, std::initializer_list<std::string_view> parts) noexcept {
  CallError error{status, {}};
  try {
    for (std::string_view part : parts) error.reason.append(part);
  } catch (const std::bad_alloc&) {
    error.reason.clear();
  }
  return error;
}

std::string_view type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

// Reads a value already known to be a string; failures carry the failed
// call's status and an empty reason.
AddonResult<std::string> read_utf8(napi_env env, napi_value value) noexcept {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  std::string text;
  try {
    text.assign(length + 1, '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(texts::kOutOfMemory));
  }
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  text.resize(std::min(written, length + 1));
  return text;
}

AddonResult<std::string> describe_primitive(napi_env env, napi_value value, std::string_view name) noexcept {
  napi_value coerced = nullptr;
  const napi_status status = napi_coerce_to_string(env, value, &coerced);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  auto text = read_utf8(env, coerced);
  if (!text) return text;
  return failure(status::kOk, {name, " ", *text, " "}).reason;
}

// An Error derived from a thrown value that is not an Error object.
napi_value error_from_thrown(napi_env env, std::int32_t status, napi_value thrown) noexcept {
  napi_value message = nullptr;
  napi_value code = nullptr;
  napi_value error = nullptr;
  if (napi_coerce_to_string(env, thrown, &message) != napi_ok) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    if (napi_create_string_utf8(env, "", 0, &message) != napi_ok) return nullptr;
  }
  const std::string_view name = status_name(status);
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi_create_error(env, code, message, &error) != napi_ok) return nullptr;
  return error;
}

AddonResult<std::string> describe_object(napi_env env, napi_value value) noexcept {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status != napi_ok) return std::unexpected(napi_failure(status, kGlobalFailed));
  status = napi_get_named_property(env, global, "JSON", &json);
  if (status != napi_ok) return std::unexpected(napi_failure(status, kNamedPropertyFailed));
  status = napi_get_named_property(env, json, "stringify", &stringify);
  if (status != napi_ok) return std::unexpected(napi_failure(status, kNamedPropertyFailed));
  status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get undefined value failed"));
  status = napi_call_function(env, undefined, stringify, 1, &value, &result);
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    bool is_error = false;
    if (napi_is_error(env, exception, &is_error) != napi_ok || !is_error) {
      exception = error_from_thrown(env, status::kGenericFailure, exception);
    }
    // Should the exception not be held, the Error made from this record
    // still fails the call.
    return std::unexpected(AddonError(CallError{status::kGenericFailure, {}}, CaughtException(env, exception)));
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Call Function failed"));
  auto text = value_to_string(env, result);
  if (!text) return text;
  return failure(status::kOk, {"Object ", *text}).reason;
}

AddonResult<std::string> describe_function(napi_env env, napi_value value) noexcept {
  napi_value name_value = nullptr;
  const napi_status status = napi_get_named_property(env, value, "name", &name_value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get function name failed"));
  auto name = value_to_string(env, name_value);
  if (!name) return name;
  return failure(status::kOk, {"function ", name->empty() ? "anonymous" : *name, "(..) "}).reason;
}

AddonResult<std::string> describe_value(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  switch (type) {
    case napi_boolean:
    case napi_number: return describe_primitive(env, value, type_name(type));
    case napi_object: return describe_object(env, value);
    case napi_function: return describe_function(env, value);
    default: return std::string(type_name(type));
  }
}

AddonResult<napi_value> made(napi_status status, napi_value value, std::string_view reason) noexcept {
  if (status != napi_ok) return std::unexpected(napi_failure(status, reason));
  return value;
}

}  // namespace

CaughtException::CaughtException(napi_env env, napi_value value) noexcept : env_(env) {
  if (value == nullptr || napi_create_reference(env, value, 1, &reference_) != napi_ok) {
    reference_ = nullptr;
  }
}

CaughtException& CaughtException::operator=(CaughtException&& other) noexcept {
  if (this != &other) {
    release();
    env_ = other.env_;
    reference_ = std::exchange(other.reference_, nullptr);
  }
  return *this;
}

napi_value CaughtException::take() noexcept {
  if (reference_ == nullptr) return nullptr;
  napi_value value = nullptr;
  if (napi_get_reference_value(env_, reference_, &value) != napi_ok) value = nullptr;
  release();
  return value;
}

void CaughtException::release() noexcept {
  if (reference_ == nullptr) return;
  uint32_t count = 0;
  napi_reference_unref(env_, reference_, &count);
  napi_delete_reference(env_, reference_);
  reference_ = nullptr;
}

std::string_view status_name(std::int32_t status) noexcept {
  if (status < 0 || status >= static_cast<std::int32_t>(kStatusNames.size())) return "Unknown";
  return kStatusNames[static_cast<std::size_t>(status)];
}

CallError napi_failure(napi_status status, std::string_view reason) noexcept {
  return failure(map_status(static_cast<std::int32_t>(status)), {reason});
}

AddonResult<std::string> value_to_string(napi_env env, napi_value value) noexcept {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    auto description = describe_value(env, value);
    if (!description) return std::unexpected(std::move(description.error()));
    return std::unexpected(failure(
        map_status(status), {"Failed to convert JavaScript value `", *description, "` into ", kNativeStringPhrase}));
  }
  std::string text;
  try {
    text.assign(length + 1, '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(texts::kOutOfMemory));
  }
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
  if (status != napi_ok) {
    auto description = describe_value(env, value);
    if (!description) return std::unexpected(std::move(description.error()));
    return std::unexpected(
        failure(map_status(status), {"Failed to convert napi `", *description, "` into ", kNativeStringPhrase}));
  }
  text.resize(std::min(written, length + 1));
  return text;
}

AddonResult<napi_value> make_undefined(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_undefined(env, &value);
  return made(status, value, "Failed to create napi undefined value");
}

AddonResult<napi_value> make_boolean(napi_env env, bool flag) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  return made(status, value, kBooleanFailed);
}

AddonResult<napi_value> make_number(napi_env env, double number) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, number, &value);
  return made(status, value, kNumberFailed);
}

AddonResult<napi_value> make_object(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_object(env, &value);
  return made(status, value, "Failed to create napi Object");
}

AddonResult<napi_value> make_null(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  return made(status, value, "Failed to create napi null value");
}

AddonResult<napi_value> make_string(napi_env env, std::string_view text) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  return made(status, value, "Failed to create napi string value");
}

AddonStatus set_property(napi_env env, napi_value object, std::string_view key, napi_value value) noexcept {
  napi_value key_value = nullptr;
  napi_status status = napi_create_string_utf8(env, key.data(), key.size(), &key_value);
  if (status != napi_ok) {
    return std::unexpected(failure(map_status(status), {"Failed to create property key with `", key, "`"}));
  }
  status = napi_set_property(env, object, key_value, value);
  if (status != napi_ok) {
    return std::unexpected(failure(map_status(status), {"Failed to set property with field `", key, "`"}));
  }
  return {};
}

namespace {

// errno as Node gives it (negative), the call's name and its path, as on
// Node's own fs errors. Best effort: the Error stands without them.
void add_system_call_details(napi_env env, napi_value error, const CallError& failure) noexcept {
  if (failure.syscall.empty()) return;
  if (auto number = make_number(env, -static_cast<double>(failure.os_error))) {
    (void)set_property(env, error, "errno", *number);
  }
  if (auto syscall = make_string(env, failure.syscall)) (void)set_property(env, error, "syscall", *syscall);
  if (failure.path.empty()) return;
  if (auto path = make_string(env, failure.path)) (void)set_property(env, error, "path", *path);
}

napi_value plain_error(napi_env env, std::string_view code_text, std::string_view reason) noexcept {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, reason.data(), reason.size(), &message) != napi_ok) return nullptr;
  if (napi_create_error(env, code, message, &value) != napi_ok) return nullptr;
  return value;
}

}  // namespace

napi_value abort_error(napi_env env, napi_value cause) noexcept {
  napi_value value = plain_error(env, "ABORT_ERR", texts::kAborted);
  if (value == nullptr) return nullptr;
  if (auto name = make_string(env, "AbortError")) (void)set_property(env, value, "name", *name);
  if (cause != nullptr) (void)set_property(env, value, "cause", cause);
  return value;
}

napi_value error_to_value(napi_env env, AddonError error) noexcept {
  if (error.caught.holds()) {
    napi_value thrown = error.caught.take();
    bool is_error = false;
    if (thrown != nullptr && napi_is_error(env, thrown, &is_error) == napi_ok && is_error) return thrown;
  }
  if (error.error.cancelled) return abort_error(env, nullptr);
  napi_value value = plain_error(env, status_name(error.error.status), error.error.reason);
  if (value != nullptr) add_system_call_details(env, value, error.error);
  return value;
}

void throw_call_error(napi_env env, AddonError error) noexcept {
  if (error.error.status == status::kPendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  napi_value value = error_to_value(env, std::move(error));
  if (value != nullptr) napi_throw(env, value);
}

}  // namespace bindelta
