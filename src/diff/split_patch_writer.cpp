/*
 * Sorts a control stream into its triples, difference bytes and literal bytes, then packs those
 * three streams and writes them behind one patch header. StreamSplitter takes the control stream
 * in pieces; once it has ended on a whole entry, write_split_patch cuts each stream into blocks
 * and makes one job for each pair of block and candidate codec. A thread team draws jobs from a
 * shared counter and hands every result to Results, which keeps the smallest packing in the
 * block's slot. Slots only view the splitter's bytes, so the splitter must stay alive and
 * unchanged until write_blocks has written the last block.
 */
#include "diff/split_patch_writer.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/memory_limit.h"
#include "control/thread_team.h"
#include "format/varint.h"

namespace bindelta {
namespace {

// The codecs tried on each stream, in the order that breaks a tie.
constexpr StreamCodec kTripleCodecs[] = {StreamCodec::lzma2, StreamCodec::bzip2};
constexpr StreamCodec kDifferenceCodecs[] = {StreamCodec::lzma2, StreamCodec::bzip2, StreamCodec::zero_runs};
constexpr StreamCodec kLiteralCodecs[] = {StreamCodec::lzma2, StreamCodec::bzip2};
// Sizes the array in Candidates, which candidates_for fills without a bounds check: the three
// difference codecs plus zstd use all four places, so a longer list needs a larger number here.
constexpr std::size_t kMostCandidates = 4;  // with zstd

// The candidates for a stream's blocks.
struct Candidates {
  StreamCodec codecs[kMostCandidates]{};
  std::size_t count = 0;
};

// A candidate's index is its place in the list, and the index settles ties, so zstd, appended
// last, loses any tie. write_split_patch calls this once to count jobs and again to fill them;
// both calls must get the same arguments.
Candidates candidates_for(PatchStream stream, bool try_zstd) noexcept {
  Candidates out;
  std::span<const StreamCodec> list = kLiteralCodecs;
  if (stream == PatchStream::triples) list = kTripleCodecs;
  if (stream == PatchStream::differences) list = kDifferenceCodecs;
  for (const StreamCodec codec : list) out.codecs[out.count++] = codec;
  if (try_zstd) out.codecs[out.count++] = StreamCodec::zstd;
  return out;
}

// A block of one stream, the best packing found for it so far (stored
// until one is smaller), and the candidate that made it.
struct BlockSlot {
  PatchStream stream = PatchStream::triples;
  // A view into the splitter's stream, not a copy; written out as it is when no codec makes the
  // block smaller.
  std::span<const std::uint8_t> raw;
  std::optional<PackedBlock> best;
  std::size_t best_candidate = kMostCandidates;
};

struct Job {
  std::size_t slot = 0;
  std::size_t candidate = 0;
  StreamCodec codec = StreamCodec::stored;
};

// The merge of a finished job into its slot, and the first failure, under
// one lock: merges are few (one a block and codec), each short.
class Results {
 public:
  explicit Results(std::span<BlockSlot> slots) noexcept : slots_(slots) {}

  // Equal sizes go to the lower candidate, so the choice does not depend on which thread finishes
  // first: if candidate 1 packs 100 raw bytes into 60 and candidate 0 later also gives 60,
  // candidate 0 replaces it. A packing of 100 bytes or more is dropped and the block stays stored.
  void merge(const Job& job, IoResult<PackedBlock> packed) noexcept {
    while (lock_.test_and_set(std::memory_order_acquire)) lock_.wait(true, std::memory_order_relaxed);
    if (!packed) {
      // Later failures are dropped, so the caller gets the first one merged.
      if (!failure_) failure_ = std::move(packed.error());
    } else {
      BlockSlot& slot = slots_[job.slot];
      const bool smaller = packed->bytes.size() < slot.raw.size() &&
                           (!slot.best || packed->bytes.size() < slot.best->bytes.size() ||
                            (packed->bytes.size() == slot.best->bytes.size() && job.candidate < slot.best_candidate));
      if (smaller) {
        slot.best = std::move(*packed);
        slot.best_candidate = job.candidate;
      }
    }
    lock_.clear(std::memory_order_release);
    lock_.notify_one();
  }
  // Takes the lock because another thread may be writing failure_ at the same moment.
  [[nodiscard]] bool failed() noexcept {
    while (lock_.test_and_set(std::memory_order_acquire)) lock_.wait(true, std::memory_order_relaxed);
    const bool failed = failure_.has_value();
    lock_.clear(std::memory_order_release);
    lock_.notify_one();
    return failed;
  }
  // Takes no lock, so it is only for use once the team's run is over.
  [[nodiscard]] std::optional<IoError>& failure() noexcept { return failure_; }

 private:
  std::span<BlockSlot> slots_;
  std::atomic_flag lock_;
  std::optional<IoError> failure_;
};

// Rounds up, and must agree with the cutting loop in write_split_patch, which fills slots
// allocated from this count. At level 18, 5 MiB gives blocks of 2.5 MiB and so a count of 2.
std::size_t block_count(std::size_t size, int level) noexcept {
  return size == 0 ? 0 : (size - 1) / split_block_size(size, level) + 1;
}

// Each stream's blocks, in stream order.
IoResult<std::size_t> count_slots(const StreamSplitter& streams, int level) noexcept {
  std::size_t total = 0;
  for (std::size_t which = 0; which < kPatchStreamCount; ++which) {
    total += block_count(streams.stream(static_cast<PatchStream>(which)).size(), level);
  }
  return total;
}

// Finds each stream's blocks as a run of neighbouring slots, so the slots must arrive in stream
// order; a stream without blocks gets an empty list.
IoStatus write_blocks(std::span<BlockSlot> slots, const PatchTrailer& files, const TransformRecord& transform,
                      ByteSink& output) noexcept {
  PatchHeader header;
  header.files = files;
  header.transform = transform.id;
  BD_RETURN_IF_ERROR(header.transform_parameters.append(transform.parameters.bytes()));
  std::size_t at = 0;
  for (std::size_t which = 0; which < kPatchStreamCount; ++which) {
    std::size_t count = 0;
    while (at + count < slots.size() && slots[at + count].stream == static_cast<PatchStream>(which)) ++count;
    BD_TRY(list, HeapArray<BlockEntry>::zeroed(count));
    for (std::size_t i = 0; i < count; ++i) {
      const BlockSlot& slot = slots[at + i];
      BlockEntry& entry = (*list)[i];
      entry.raw_size = slot.raw.size();
      if (slot.best) {
        entry.codec = slot.best->codec;
        entry.packed_size = slot.best->bytes.size();
        entry.first_part = slot.best->first_part;
      } else {
        entry.codec = StreamCodec::stored;
        entry.packed_size = slot.raw.size();
      }
    }
    header.blocks[which] = std::move(*list);
    at += count;
  }
  BD_TRY(encoded, encode_patch_header(header));
  BD_RETURN_IF_ERROR(output.write_all(encoded->bytes()));
  // Same order as the entries in the header, whose packed sizes are those of the bytes written
  // here.
  for (const BlockSlot& slot : slots) {
    BD_RETURN_IF_ERROR(output.write_all(slot.best ? slot.best->bytes.bytes() : slot.raw));
  }
  return {};
}

// The threads whose codecs fit in the memory left, at least one.
std::size_t affordable_threads(int level, unsigned threads) noexcept {
  // For one thread the estimate is one job's codec memory plus the size passed in; taking that
  // size off again leaves the codec memory for a full block.
  const std::uint64_t per_job = split_patch_memory(level, kSplitBlockSize, 1) - kSplitBlockSize;
  return std::clamp<std::uint64_t>(memory_available() / std::max<std::uint64_t>(per_job, 1), 1, std::max(threads, 1U));
}

}  // namespace

std::size_t split_block_size(std::size_t size, int level) noexcept {
  std::size_t blocks = (size + kSplitBlockSize - 1) / kSplitBlockSize;
  if (level < 20 && blocks <= 1) blocks = std::min(kParallelBlocks, size / kMinParallelBlock);
  return blocks <= 1 ? std::max<std::size_t>(size, 1) : (size + blocks - 1) / blocks;
}

SplitCodecChoice split_codec_choice(int level) noexcept {
  SplitCodecChoice choice;
  // Level 9 gives preset 5 with zstd tried; level 18 gives preset 9 without the extreme variant or
  // zstd.
  level = std::clamp(level, 1, 22);
  choice.codecs.zstd_level = level;
  choice.codecs.lzma2_preset = static_cast<std::uint32_t>(std::min(9, (level + 1) / 2));
  choice.codecs.lzma2_extreme = level >= 19;
  choice.try_zstd = level < 10;
  return choice;
}

IoStatus StreamSplitter::write_all(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    // An entry's difference bytes come before its literal bytes, so copy_left_ is touched only
    // once add_left_ is 0. Both counts outlive the call, which lets a run span several pieces.
    if (add_left_ > 0 || copy_left_ > 0) {
      const bool add = add_left_ > 0;
      std::uint64_t& left = add ? add_left_ : copy_left_;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
      auto& stream = streams_[static_cast<std::size_t>(add ? PatchStream::differences : PatchStream::literals)];
      BD_RETURN_IF_ERROR(stream.append(bytes.first(count)));
      left -= count;
      bytes = bytes.subspan(count);
      continue;
    }
    // A control block may also arrive in parts; block_ keeps them until it is full.
    const std::size_t count = std::min(bytes.size(), kControlBlockSize - block_at_);
    std::copy_n(bytes.begin(), count, block_.begin() + block_at_);
    block_at_ += count;
    bytes = bytes.subspan(count);
    if (block_at_ < kControlBlockSize) continue;
    block_at_ = 0;
    const ControlEntry entry = decode_control(block_.data());
    auto& triples = streams_[static_cast<std::size_t>(PatchStream::triples)];
    BD_RETURN_IF_ERROR(append_varint(triples, entry.add_length));
    BD_RETURN_IF_ERROR(append_varint(triples, entry.copy_length));
    // The seek is signed; zigzag keeps small steps either way short as varints, mapping -1 to 1
    // and 1 to 2.
    BD_RETURN_IF_ERROR(append_varint(triples, zigzag(entry.seek)));
    add_left_ = entry.add_length;
    copy_left_ = entry.copy_length;
  }
  return {};
}

IoStatus StreamSplitter::finish() const noexcept {
  if (block_at_ != 0 || add_left_ != 0 || copy_left_ != 0) return std::unexpected(unexpected_end_error());
  return {};
}

std::uint64_t split_patch_memory(int level, std::uint64_t new_size, unsigned threads) noexcept {
  const SplitCodecChoice choice = split_codec_choice(level);
  const std::uint64_t block = std::min<std::uint64_t>(new_size, kSplitBlockSize);
  std::uint64_t per_job = 0;
  // Takes the hungriest codec, including ones a stream or level does not try, so the figure leans
  // high.
  for (const StreamCodec codec : {StreamCodec::lzma2, StreamCodec::bzip2, StreamCodec::zero_runs, StreamCodec::zstd}) {
    per_job = std::max(per_job, encoding_memory(codec, block, choice.codecs));
  }
  // The packings kept: at most one a block, as large as the block.
  return std::uint64_t{std::max(threads, 1U)} * per_job + new_size;
}

IoStatus write_split_patch(const StreamSplitter& streams, const PatchTrailer& files, const TransformRecord& transform,
                           ByteSink& output, int level, unsigned threads, TaskControl* control) noexcept {
  BD_RETURN_IF_ERROR(streams.finish());
  const SplitCodecChoice choice = split_codec_choice(level);
  BD_TRY(slot_count, count_slots(streams, level));
  // BlockSlot holds an optional: an array of them, default-made.
  std::unique_ptr<BlockSlot[]> owned(new (std::nothrow) BlockSlot[std::max<std::size_t>(*slot_count, 1)]);
  if (!owned) return std::unexpected(out_of_memory_error());
  const std::span<BlockSlot> all(owned.get(), *slot_count);
  std::size_t job_count = 0;
  {
    std::size_t at = 0;
    for (std::size_t which = 0; which < kPatchStreamCount; ++which) {
      const auto kind = static_cast<PatchStream>(which);
      const std::span<const std::uint8_t> bytes = streams.stream(kind).bytes();
      const std::size_t step = split_block_size(bytes.size(), level);
      for (std::size_t begin = 0; begin < bytes.size(); begin += step) {
        all[at].stream = kind;
        all[at].raw = bytes.subspan(begin, std::min(step, bytes.size() - begin));
        // Counted first because the job array is allocated once at its full size.
        job_count += candidates_for(kind, choice.try_zstd).count;
        ++at;
      }
    }
  }
  BD_TRY(jobs, HeapArray<Job>::zeroed(job_count));
  {
    std::size_t at = 0;
    for (std::size_t slot = 0; slot < all.size(); ++slot) {
      const Candidates candidates = candidates_for(all[slot].stream, choice.try_zstd);
      for (std::size_t candidate = 0; candidate < candidates.count; ++candidate) {
        (*jobs)[at++] = Job{slot, candidate, candidates.codecs[candidate]};
      }
    }
    // The largest blocks first, so that no long job starts last.
    std::sort(jobs->data(), jobs->data() + jobs->size(), [&](const Job& a, const Job& b) {
      const std::size_t a_size = all[a.slot].raw.size();
      const std::size_t b_size = all[b.slot].raw.size();
      // Slot and candidate make the order total, so equal sizes still sort the same way each time.
      return a_size != b_size ? a_size > b_size : std::pair(a.slot, a.candidate) < std::pair(b.slot, b.candidate);
    });
  }
  std::uint64_t total = 0;
  // A block counts once for each codec tried: 10 MiB of literals with two codecs adds 20 MiB.
  for (const Job& job : jobs->span()) total += all[job.slot].raw.size();
  begin_phase(control, Phase::compressing, total);
  Results results(all);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  // No more threads than jobs, but at least one: with no blocks at all, that one finds no job and
  // returns.
  ThreadTeam team(static_cast<unsigned>(std::clamp<std::size_t>(job_count, 1, affordable_threads(level, threads))));
  team.run([&](unsigned /*member*/) {
    // Each index is handed out once. Relaxed order is enough, since the jobs are complete before
    // the team starts and results pass through the lock in Results.
    for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < job_count;) {
      if (results.failed()) return;
      if (auto stop = checkpoint(control); !stop) {
        // A cancellation travels as a failure, so the other threads stop before their next job;
        // blocks already being packed run to their end.
        results.merge((*jobs)[index], std::unexpected(std::move(stop.error())));
        return;
      }
      const Job& job = (*jobs)[index];
      results.merge(job, encode_block(job.codec, all[job.slot].raw, choice.codecs));
      advance_to(control,
                 done.fetch_add(all[job.slot].raw.size(), std::memory_order_relaxed) + all[job.slot].raw.size());
    }
  });
  // Checked before anything is written, so a failed codec or a cancellation seen by a job leaves
  // the output untouched.
  if (results.failure()) return std::unexpected(std::move(*results.failure()));
  return write_blocks(all, files, transform, output);
}

}  // namespace bindelta
