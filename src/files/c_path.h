// A path as the C library wants it: zero-terminated, with no zero byte
// inside.
#pragma once

#include <cstring>
#include <string_view>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta {

class CPath {
 public:
  [[nodiscard]] static IoResult<CPath> from(std::string_view path) noexcept {
    if (path.find('\0') != std::string_view::npos) {
      return std::unexpected(make_io_error(IoErrorKind::invalid_input, texts::kNulInPath));
    }
    CPath result;
    BD_RETURN_IF_ERROR(result.buffer_.reserve(path.size() + 1));
    std::memcpy(result.buffer_.data(), path.data(), path.size());
    result.buffer_.data()[path.size()] = 0;
    return result;
  }
  [[nodiscard]] const char* c_str() const noexcept { return reinterpret_cast<const char*>(buffer_.data()); }

 private:
  ByteBuffer buffer_;
};

}  // namespace bindelta
