// Sources, sinks and buffers that tests put around the engines: scripted
// reads, recorded writes, failures on cue, and copies in heap blocks of
// exactly their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "support/bytes.h"

namespace bindelta::support {

// A copy in a heap block of exactly its size: under AddressSanitizer one
// byte beyond is a report.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// A stream in memory, handed out in reads of at most `chunk` bytes (0: no
// limit); with `interrupt_every` n, every n-th read fails with
// `interruption` instead.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::span<const std::uint8_t> bytes, std::size_t chunk = 0, unsigned interrupt_every = 0,
                          IoError interruption = system_error(EINTR));
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;
  // How many bytes have been handed out.
  [[nodiscard]] std::size_t consumed() const { return position_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  unsigned interrupt_every_;
  IoError interruption_;
  std::size_t position_ = 0;
  unsigned reads_ = 0;
};

// Records what another source delivers, and how it ended.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(ByteSource& inner) : inner_(inner) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

  [[nodiscard]] const Bytes& delivered() const { return delivered_; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const IoError& failure() const { return failure_; }

 private:
  ByteSource& inner_;
  Bytes delivered_;
  bool ended_ = false;
  bool failed_ = false;
  IoError failure_;
};

// Passes another source's reads on and cancels `control` once `after`
// bytes have been delivered (0: before the first read).
class CancellingSource final : public ByteSource {
 public:
  CancellingSource(ByteSource& inner, TaskControl& control, std::uint64_t after)
      : inner_(inner), control_(control), after_(after) {
    if (after == 0) control.cancel();
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

  // Bytes delivered once the cancellation was raised.
  [[nodiscard]] std::uint64_t delivered_after() const { return delivered_ - std::min(delivered_, after_); }

 private:
  ByteSource& inner_;
  TaskControl& control_;
  std::uint64_t after_;
  std::uint64_t delivered_ = 0;
};

// Keeps every byte written, and where each write ended.
class RecordingSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] std::size_t writes() const { return piece_ends_.size(); }
  // Each write as it was given.
  [[nodiscard]] std::vector<Bytes> pieces() const;

 private:
  Bytes bytes_;
  std::vector<std::size_t> piece_ends_;
};

// Accepts `accepted` writes, then fails every one with `failure`.
class FailingSink final : public ByteSink {
 public:
  FailingSink(std::size_t accepted, IoError failure) : accepted_(accepted), failure_(std::move(failure)) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  [[nodiscard]] std::size_t writes() const { return writes_; }

 private:
  std::size_t accepted_;
  IoError failure_;
  std::size_t writes_ = 0;
};

// An unlinked in-memory file holding `bytes`, positioned at its start.
IoResult<FileDescriptor> memory_file(std::span<const std::uint8_t> bytes);

}  // namespace bindelta::support
