// RewrittenOld: the old bytes of a patch made with the x86-64 code
// transform, copied into memory and rewritten (x86_code_transform.h) on a
// thread of its own, a step at a time, while the patch is applied: a view
// waits only for the bytes it starts with, so the applier starts once the
// first step is done rather than once the whole file is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/buffers.h"
#include "base/errors.h"
#include "base/old_bytes.h"
#include "control/task_control.h"
#include "format/executable_layout.h"
#include "format/x86_code_transform.h"

namespace bindelta {

class RewrittenOld final : public OldBytes {
 public:
  static constexpr std::size_t kStep = std::size_t{8} << 20;

  // Reads `old` (which no one else reads until this is destroyed) in steps
  // of `step` bytes, polling `control` (may be null) before each.
  RewrittenOld(OldBytes& old, const CodeRanges& ranges, const TaskControl* control, std::size_t step = kStep) noexcept
      : old_(old), scan_(ranges, CodeDirection::encode), control_(control), step_(step) {}
  RewrittenOld(const RewrittenOld&) = delete;
  RewrittenOld& operator=(const RewrittenOld&) = delete;
  // Stops the rewrite at its next step and waits for it.
  ~RewrittenOld() override;

  // Takes the memory for the copy and starts the rewrite: "out of memory"
  // when the copy cannot be had. Without a thread the whole file is
  // rewritten here, and its failure returned.
  [[nodiscard]] IoStatus start() noexcept;

  [[nodiscard]] std::uint64_t size() const noexcept override { return old_.size(); }
  // Fewer than `most` bytes while the rest is not rewritten yet; the
  // rewrite's failure (a read of the old bytes, a cancellation) once it
  // stopped short of `offset`.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override;

 private:
  void rewrite_all() noexcept;
  [[nodiscard]] IoStatus copy_step(std::uint8_t* bytes, std::uint64_t& at, std::uint64_t count) noexcept;
  void publish(std::uint64_t ready) noexcept;
  void fail(IoError error) noexcept;

  OldBytes& old_;
  X86CodeScan scan_;  // the rewriting thread's alone
  const TaskControl* control_;
  std::size_t step_;
  ByteBuffer copy_;  // its capacity, the old size, filled in place: [0, ready_) final
  std::atomic<std::uint64_t> ready_{0};
  std::mutex mutex_;
  std::condition_variable rewritten_;
  std::optional<IoError> failure_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bindelta
