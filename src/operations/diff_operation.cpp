#include "operations/diff_operation.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/memory_limit.h"
#include "base/memory_sink.h"
#include "control/thread_budget.h"
#include "diff/difference_search.h"
#include "diff/patch_writer.h"
#include "diff/split_patch_writer.h"
#include "files/input_file.h"
#include "files/output_destination.h"
#include "files/output_writer.h"
#include "format/content_hash.h"
#include "format/executable_layout.h"
#include "format/trailer.h"
#include "format/x86_code_transform.h"
#include "operations/input_checks.h"
#include "operations/integrity.h"
#include "operations/texts.h"

namespace bindelta {
namespace {

// A directory input fails as it did when inputs were mapped.
constexpr int kDirectoryInputError = ENODEV;

// Hashing both inputs is the phase `reading`.
IoResult<PatchTrailer> trailer_for(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                   TaskControl* control) noexcept {
  begin_phase(control, Phase::reading, old.size() + new_bytes.size());
  std::uint64_t hashed = 0;
  BD_TRY(old_hash, hash_in_steps(old, control, hashed));
  BD_TRY(new_hash, hash_in_steps(new_bytes, control, hashed));
  return PatchTrailer{old.size(), *old_hash, new_bytes.size(), *new_hash};
}

// What the diff takes beyond its inputs, which are held already, checked
// before any of it is allocated: a diff that cannot fit fails with "out of
// memory" at once instead of being killed half way by the kernel.
IoStatus check_memory(std::uint64_t old_size, std::uint64_t new_size, const CompressionSettings& compression) noexcept {
  const std::uint64_t needed = search_memory(old_size, new_size) + compression_memory(compression, new_size);
  if (needed > memory_available()) return std::unexpected(out_of_memory_error());
  return {};
}

// What a cancelled suffix sort left to end on its own shares with its
// diff: the old bytes' owner (null when the bytes are the caller's, and a
// cancelled sort is then waited for) and the diff's lease, whose threads
// the sort runs on, so that they count against the budget until it ends.
// The last of the two holders lets both go.
struct OldHold {
  std::shared_ptr<const void> bytes;
  ThreadBudget::Lease threads;
};

IoResult<std::shared_ptr<const OldHold>> hold_old(std::shared_ptr<const void> bytes,
                                                  ThreadBudget::Lease threads) noexcept {
  try {
    return std::make_shared<const OldHold>(OldHold{std::move(bytes), std::move(threads)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

// The two inputs of a diff, and the hold of the old one.
struct DiffInputs {
  std::span<const std::uint8_t> old;
  std::shared_ptr<const OldHold> hold;
  std::span<const std::uint8_t> new_bytes;
};

// Compresses the control stream into `output`, then the trailer when the
// settings ask for one. Every thread it starts is one of the hold's
// `threads`, the operation's lease: the search's and the compression
// workers (which start when the search hands them the stream and work on
// when it is done, most of their time at the levels that have them).
// The search's options on the hold's lease.
SearchOptions search_options(const OldHold& hold, const DiffSettings& settings, TaskControl* control) noexcept {
  SearchOptions options;
  options.threads = hold.threads.threads();
  options.search = settings.search;
  options.control = control;
  return options;
}

// Both files with their x86-64 code rewritten (x86_code_transform.h), when
// both hold such code: builds of one program then match where their code
// moved but reaches the same data. What the header records for it.
struct TransformedInputs {
  bool applied = false;
  ByteBuffer old;
  ByteBuffer new_bytes;
  TransformRecord record;
};

IoResult<ByteBuffer> transformed_copy(std::span<const std::uint8_t> bytes, const CodeRanges& ranges) noexcept {
  ByteBuffer copy;
  BD_RETURN_IF_ERROR(copy.append(bytes));
  encode_x86_code(std::span(copy.data(), copy.size()), ranges);
  return copy;
}

IoResult<TransformedInputs> transformed_inputs(std::span<const std::uint8_t> old,
                                               std::span<const std::uint8_t> new_bytes, std::uint64_t needed) noexcept {
  TransformedInputs inputs;
  const ExecutableCode old_code = find_executable_code(old);
  const ExecutableCode new_code = find_executable_code(new_bytes);
  if (old_code.machine != CodeMachine::x86_64 || new_code.machine != CodeMachine::x86_64) return inputs;
  if (old_code.ranges.empty() && new_code.ranges.empty()) return inputs;
  // Without room for the copies the files are searched as they are.
  if (needed + old.size() + new_bytes.size() > memory_available()) return inputs;
  BD_TRY(old_copy, transformed_copy(old, old_code.ranges));
  BD_TRY(new_copy, transformed_copy(new_bytes, new_code.ranges));
  inputs.old = std::move(*old_copy);
  inputs.new_bytes = std::move(*new_copy);
  inputs.record.id = TransformId::x86_64;
  BD_RETURN_IF_ERROR(append_x86_parameters(inputs.record.parameters, {old_code.ranges, new_code.ranges}));
  inputs.applied = true;
  return inputs;
}

// The second format: the search's control stream split into its streams,
// then packed on the lease's threads.
IoStatus write_split(DiffInputs inputs, ByteSink& output, const DiffSettings& settings, TaskControl* control) noexcept {
  const auto [old, hold, new_bytes] = std::move(inputs);
  const int level = settings.level_given ? settings.compression.level : kSplitDefaultLevel;
  const unsigned threads = hold->threads.threads();
  const std::uint64_t needed =
      search_memory(old.size(), new_bytes.size()) + new_bytes.size() + split_patch_memory(level, new_bytes.size(), 1);
  if (needed > memory_available()) return std::unexpected(out_of_memory_error());
  BD_TRY(files, trailer_for(old, new_bytes, control));
  BD_TRY(transformed, transformed_inputs(old, new_bytes, needed));
  StreamSplitter splitter;
  SearchOptions options = search_options(*hold, settings, control);
  if (transformed->applied) {
    // The search holds these copies, not the caller's bytes: a sort left
    // behind by a cancellation is waited for.
    BD_RETURN_IF_ERROR(write_patch_stream(transformed->old.bytes(), transformed->new_bytes.bytes(), splitter, options));
  } else {
    if (hold->bytes != nullptr) options.old_owner = hold;
    BD_RETURN_IF_ERROR(write_patch_stream(old, new_bytes, splitter, options));
  }
  BD_RETURN_IF_ERROR(write_split_patch(splitter, *files, transformed->record, output, level, threads, control));
  return checkpoint(control);
}

IoStatus write_patch(DiffInputs inputs, ByteSink& output, const DiffSettings& settings, TaskControl* control) noexcept {
  if (settings.format == 2) return write_split(std::move(inputs), output, settings, control);
  const auto [old, hold, new_bytes] = std::move(inputs);
  const ThreadBudget::Lease& threads = hold->threads;
  CompressionSettings compression = settings.compression;
  compression.checksum = settings.integrity;
  compression.workers = compression_workers(threads.threads(), compression.level, new_bytes.size());
  BD_RETURN_IF_ERROR(check_memory(old.size(), new_bytes.size(), compression));
  PatchTrailer trailer;
  if (settings.integrity) {
    BD_TRY(hashed, trailer_for(old, new_bytes, control));
    trailer = *hashed;
  }
  BD_TRY(compressor, PatchWriter::create(output, compression));
  SearchOptions options = search_options(*hold, settings, control);
  if (hold->bytes != nullptr) options.old_owner = hold;
  BD_RETURN_IF_ERROR(write_patch_stream(old, new_bytes, *compressor, options));
  BD_RETURN_IF_ERROR(compressor->finish(control));
  if (settings.integrity) BD_RETURN_IF_ERROR(output.write_all(encode_trailer(trailer)));
  return checkpoint(control);
}

// Writes the patch into the output (a temporary file, or the device the
// patch path names), checks that neither input changed and publishes it.
// `hold` owns `old_file` and keeps it for that check.
IoStatus write_patch_file(const InputFile& old_file, const std::shared_ptr<const OldHold>& hold,
                          std::string_view old_path, const InputFile& new_file, std::string_view new_path,
                          std::string_view patch_path, const DiffSettings& settings, TaskControl* control) noexcept {
  // The patch path is looked at only now, after both inputs are read.
  auto destination = OutputDestination::open(patch_path, std::nullopt, control);
  if (!destination) return std::unexpected(reported_against(std::move(destination.error()), patch_path));
  BD_TRY(file_writer, OutputWriter::open(destination->take_descriptor()));
  BD_RETURN_IF_ERROR(write_patch({old_file.bytes(), hold, new_file.bytes()}, *file_writer, settings, control));
  BD_RETURN_IF_ERROR(file_writer->flush());
  BD_RETURN_IF_ERROR(
      inputs_unchanged({{old_file, texts::kOldFileChanged, old_path}, {new_file, texts::kNewFileChanged, new_path}}));
  BD_RETURN_IF_ERROR(checkpoint(control));
  BD_RETURN_IF_ERROR(destination->publish(file_writer->descriptor()));
  file_writer->close();
  return {};
}

// The old file held where a suffix sort left behind can share it.
IoResult<std::shared_ptr<const InputFile>> shared_input(InputFile&& file) noexcept {
  try {
    return std::make_shared<const InputFile>(std::move(file));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffSettings& settings, TaskControl* control) noexcept {
  using enum InputRequest::Read;
  // Taken before the inputs are read, which is done on its threads too.
  ThreadBudget::Lease threads = ThreadBudget::of_process().for_operation(settings.threads);
  BD_TRY(inputs, read_inputs({{old_path, texts::kOldFileChanged, texts::kOldFileNotFound, whole, kDirectoryInputError},
                              {new_path, texts::kNewFileChanged, texts::kNewFileNotFound, whole, kDirectoryInputError}},
                             control, threads));
  auto& [old_file, new_file] = *inputs;
  auto old_shared = shared_input(std::move(old_file));
  if (!old_shared) return std::unexpected(generic_failure(std::move(old_shared.error())));
  const InputFile& old_input = **old_shared;
  auto hold = hold_old(std::move(*old_shared), std::move(threads));
  if (!hold) return std::unexpected(generic_failure(std::move(hold.error())));
  return as_call_status(
      write_patch_file(old_input, *hold, old_path, new_file, new_path, patch_path, settings, control));
}

CallResult<ByteBuffer> diff_bytes(std::span<const std::uint8_t> old, std::shared_ptr<const void> old_owner,
                                  std::span<const std::uint8_t> new_bytes, const DiffSettings& settings,
                                  std::uint64_t max_size, TaskControl* control) noexcept {
  ByteBuffer patch;
  MemorySink memory(patch, max_size);
  auto hold = hold_old(std::move(old_owner), ThreadBudget::of_process().for_operation(settings.threads));
  if (!hold) return std::unexpected(generic_failure(std::move(hold.error())));
  if (auto written = write_patch({old, std::move(*hold), new_bytes}, memory, settings, control); !written) {
    return std::unexpected(generic_failure(std::move(written.error())));
  }
  return patch;
}

}  // namespace bindelta
