#include "patch/split_stream_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "base/buffers.h"
#include "format/control_block.h"
#include "format/stream_codecs.h"
#include "format/varint.h"

namespace bindelta {
namespace {

// The packed bytes read at a time for one part.
constexpr std::size_t kInputStep = std::size_t{64} << 10;

IoError corrupt() noexcept { return invalid_data_error(); }

// One packed part (a block, or one of a zero-runs block's two) decoded from
// exactly its packed bytes to exactly its raw size (or, for the parts of a
// zero-runs block, to at most a bound: the runs tell their sizes).
class PartReader {
 public:
  IoStatus open(const PatchBytesAt& patch, StreamCodec codec, std::uint64_t offset, std::uint64_t packed,
                std::uint64_t raw, bool exact, const TaskControl* control,
                std::atomic<std::uint64_t>& consumed) noexcept {
    patch_ = &patch;
    exact_ = exact;
    control_ = control;
    consumed_ = &consumed;
    offset_ = offset;
    packed_left_ = packed;
    raw_left_ = raw;
    position_ = 0;
    ended_ = false;
    stalls_ = 0;
    window_ = {};
    if (input_.capacity() == 0) BD_RETURN_IF_ERROR(input_.reserve(kInputStep));
    BD_TRY(decoder, open_decoder(codec, raw));
    decoder_ = std::move(*decoder);
    return {};
  }

  // Raw bytes into `out`; 0 once the part has ended where its sizes say.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) noexcept {
    while (!ended_) {
      if (position_ == window_.size() && packed_left_ > 0) BD_RETURN_IF_ERROR(refill());
      const auto input = window_.subspan(position_);
      BD_TRY(step, decoder_->decode(input, out));
      position_ += step->consumed;
      if (step->produced > raw_left_) return std::unexpected(corrupt());
      raw_left_ -= step->produced;
      if (step->ended) {
        ended_ = true;
        if ((exact_ && raw_left_ != 0) || position_ != window_.size() || packed_left_ != 0) {
          return std::unexpected(corrupt());
        }
      }
      if (step->produced > 0) return step->produced;
      if (step->consumed == 0 && !step->ended) {
        // A decoder that takes nothing from what is left and makes nothing
        // is at the end of its input: the stream is cut.
        if (++stalls_ > 2 || (position_ == window_.size() && packed_left_ == 0)) {
          return std::unexpected(corrupt());
        }
      } else {
        stalls_ = 0;
      }
    }
    return std::size_t{0};
  }

 private:
  IoStatus refill() noexcept {
    BD_RETURN_IF_ERROR(checkpoint(control_));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(packed_left_, input_.capacity()));
    const std::span<std::uint8_t> room(input_.data(), want);
    BD_TRY(count, patch_->read_at(offset_, room));
    if (*count != want) return std::unexpected(unexpected_end_error());
    offset_ += want;
    packed_left_ -= want;
    consumed_->fetch_add(want, std::memory_order_relaxed);
    window_ = room;
    position_ = 0;
    return {};
  }

  const PatchBytesAt* patch_ = nullptr;
  const TaskControl* control_ = nullptr;
  std::atomic<std::uint64_t>* consumed_ = nullptr;
  std::unique_ptr<StreamDecoder> decoder_;
  ByteBuffer input_;
  std::span<const std::uint8_t> window_;
  std::size_t position_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t packed_left_ = 0;
  std::uint64_t raw_left_ = 0;
  unsigned stalls_ = 0;
  bool exact_ = true;  // the raw size is the part's own, not only a bound
  bool ended_ = false;
};

// Bytes of a part or a stream taken a few KiB at a time, for the varints.
class ByteTaker {
 public:
  // The next byte, or nullopt at the source's end.
  template <class Source>
  IoResult<std::optional<std::uint8_t>> next(Source& part) noexcept {
    if (at_ == count_) {
      BD_TRY(count, part.read(buffer_));
      if (*count == 0) return std::optional<std::uint8_t>();
      count_ = *count;
      at_ = 0;
    }
    return std::optional<std::uint8_t>(buffer_[at_++]);
  }
  // The next varint, nullopt at the source's end between varints.
  template <class Source>
  IoResult<std::optional<std::uint64_t>> varint(Source& part) noexcept {
    VarintReader reader;
    for (;;) {
      BD_TRY(byte, next(part));
      if (!*byte) {
        if (reader.midway()) return std::unexpected(corrupt());
        return std::optional<std::uint64_t>();
      }
      const auto value = reader.feed(**byte);
      if (reader.overlong()) return std::unexpected(corrupt());
      if (value) return value;
    }
  }

 private:
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t at_ = 0;
  std::size_t count_ = 0;
};

// One stream: its blocks in order, each decoded to its raw size; a
// zero-runs block is its run lengths joined with its other bytes.
class StreamReader {
 public:
  void open(const PatchBytesAt& patch, std::span<const BlockEntry> blocks, std::uint64_t offset,
            const TaskControl* control, std::atomic<std::uint64_t>& consumed) noexcept {
    patch_ = &patch;
    blocks_ = blocks;
    offset_ = offset;
    control_ = control;
    consumed_ = &consumed;
  }

  // Raw bytes into a non-empty `out`; 0 at the end of the last block.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) noexcept {
    for (;;) {
      if (!in_block_) {
        if (next_ == blocks_.size()) return std::size_t{0};
        BD_RETURN_IF_ERROR(begin_block(blocks_[next_++]));
      }
      BD_TRY(count, zero_runs_ ? read_zero_runs(out) : main_.read(out));
      if (*count > 0) return *count;
      in_block_ = false;
    }
  }

 private:
  IoStatus begin_block(const BlockEntry& block) noexcept {
    zero_runs_ = block.codec == StreamCodec::zero_runs;
    if (zero_runs_) {
      // The run lengths take at most two varints per raw byte and one more
      // pair; the other bytes at most the block.
      BD_RETURN_IF_ERROR(main_.open(*patch_, StreamCodec::lzma2, offset_, block.first_part,
                                    2 * kMaxVarintSize * (block.raw_size + 1), false, control_, *consumed_));
      BD_RETURN_IF_ERROR(others_.open(*patch_, StreamCodec::lzma2, offset_ + block.first_part,
                                      block.packed_size - block.first_part, block.raw_size, false, control_,
                                      *consumed_));
      runs_ = ByteTaker();
      zeros_left_ = 0;
      others_left_ = 0;
      raw_left_ = block.raw_size;
    } else {
      BD_RETURN_IF_ERROR(
          main_.open(*patch_, block.codec, offset_, block.packed_size, block.raw_size, true, control_, *consumed_));
    }
    offset_ += block.packed_size;
    in_block_ = true;
    return {};
  }

  IoResult<std::size_t> read_zero_runs(std::span<std::uint8_t> out) noexcept {
    for (;;) {
      if (zeros_left_ > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(zeros_left_, out.size()));
        std::memset(out.data(), 0, count);
        zeros_left_ -= count;
        return count;
      }
      if (others_left_ > 0) {
        BD_TRY(count,
               others_.read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(others_left_, out.size())))));
        if (*count == 0) return std::unexpected(corrupt());
        others_left_ -= *count;
        return *count;
      }
      BD_TRY(zeros, runs_.varint(main_));
      if (!*zeros) return end_of_zero_runs();
      BD_TRY(others, runs_.varint(main_));
      if (!*others) return std::unexpected(corrupt());
      if (**zeros > raw_left_ || **others > raw_left_ - **zeros) return std::unexpected(corrupt());
      zeros_left_ = **zeros;
      others_left_ = **others;
      raw_left_ -= zeros_left_ + others_left_;
    }
  }

  IoResult<std::size_t> end_of_zero_runs() noexcept {
    std::uint8_t probe = 0;
    BD_TRY(extra, others_.read(std::span(&probe, 1)));
    if (raw_left_ != 0 || *extra != 0) return std::unexpected(corrupt());
    return std::size_t{0};
  }

  const PatchBytesAt* patch_ = nullptr;
  const TaskControl* control_ = nullptr;
  std::atomic<std::uint64_t>* consumed_ = nullptr;
  std::span<const BlockEntry> blocks_;
  std::size_t next_ = 0;
  std::uint64_t offset_ = 0;
  bool in_block_ = false;
  bool zero_runs_ = false;
  PartReader main_;
  PartReader others_;
  ByteTaker runs_;
  std::uint64_t zeros_left_ = 0;
  std::uint64_t others_left_ = 0;
  std::uint64_t raw_left_ = 0;
};

// A stream decoded ahead on a thread of its own, a chunk at a time, so that
// the difference and literal streams decode side by side with the
// consumer (LZMA2 decoding is what an apply spends its time on); read on
// the caller's thread when no thread can be had.
class PrefetchedStream {
 public:
  static constexpr std::size_t kChunkSize = std::size_t{256} << 10;

  PrefetchedStream() = default;
  PrefetchedStream(const PrefetchedStream&) = delete;
  PrefetchedStream& operator=(const PrefetchedStream&) = delete;
  ~PrefetchedStream() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Decodes ahead into at most `chunks` chunks, each taken as it is first
  // filled: as much memory as the decoding gets ahead of the reads.
  void start(StreamReader& stream, std::size_t chunks) noexcept {
    stream_ = &stream;
    if (chunks == 0) return;
    chunks_.reset(new (std::nothrow) ByteBuffer[chunks]);
    if (!chunks_) return;
    chunk_count_ = chunks;
    try {
      thread_ = std::thread([this] { decode_ahead(); });
    } catch (...) {
      // Read where it is asked for instead.
    }
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> out) noexcept {
    if (!thread_.joinable()) return stream_->read(out);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > 0 || ended_; });
    if (filled_ == 0) {
      if (failure_) return std::unexpected(std::move(*failure_));
      return std::size_t{0};
    }
    const ByteBuffer& chunk = chunks_[head_];
    const std::size_t count = std::min(out.size(), chunk.size() - taken_);
    std::memcpy(out.data(), chunk.data() + taken_, count);
    taken_ += count;
    if (taken_ == chunk.size()) {
      head_ = (head_ + 1) % chunk_count_;
      --filled_;
      taken_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    return count;
  }

 private:
  void decode_ahead() noexcept {
    for (;;) {
      std::size_t slot = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || filled_ < chunk_count_; });
        if (stop_) return;
        slot = (head_ + filled_) % chunk_count_;
      }
      // The slot is the decoder's until it is counted as filled. Filled
      // whole: a stream read gives as little as one zero run, and a hand-over
      // per read would cost more than the decoding.
      ByteBuffer& chunk = chunks_[slot];
      chunk.clear();
      IoResult<std::size_t> count = std::size_t{1};
      if (chunk.capacity() == 0) {
        if (IoStatus reserved = chunk.reserve(kChunkSize); !reserved)
          count = std::unexpected(std::move(reserved.error()));
      }
      while (count && *count > 0 && !chunk.free_space().empty()) {
        count = stream_->read(chunk.free_space());
        if (count) chunk.commit(*count);
      }
      const bool last = !count || *count == 0;
      {
        std::lock_guard lock(mutex_);
        if (chunk.size() > 0) ++filled_;
        if (!count) failure_ = std::move(count.error());
        if (last) ended_ = true;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  StreamReader* stream_ = nullptr;
  std::unique_ptr<ByteBuffer[]> chunks_;
  std::size_t chunk_count_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;    // the chunk read next
  std::size_t filled_ = 0;  // chunks decoded and not yet read
  std::size_t taken_ = 0;   // bytes read of the head chunk
  std::optional<IoError> failure_;
  bool ended_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A stream of two blocks or more decoded in two lanes side by side, its
// first half of blocks and its second, so that a stream whose decoding
// takes longer than the applier's reads (the literals of a large change)
// takes half as long. The second lane decodes ahead into at most
// kAheadBytes while the first is read.
class LanedStream {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t{16} << 20;

  // `second` may have no blocks: it is then read where it is asked for.
  void start(StreamReader& first, StreamReader& second, bool two_lanes) noexcept {
    first_.start(first, kNearChunks);
    second_.start(second, two_lanes ? kAheadBytes / PrefetchedStream::kChunkSize : 0);
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> out) noexcept {
    if (!on_second_) {
      BD_TRY(count, first_.read(out));
      if (*count > 0) return *count;
      on_second_ = true;
    }
    return second_.read(out);
  }

 private:
  static constexpr std::size_t kNearChunks = 4;
  PrefetchedStream first_;
  PrefetchedStream second_;
  bool on_second_ = false;
};

std::uint64_t packed_size_of(std::span<const BlockEntry> blocks) noexcept {
  std::uint64_t total = 0;
  for (const BlockEntry& block : blocks) total += block.packed_size;
  return total;
}

}  // namespace

IoResult<std::size_t> PatchBytesAt::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const noexcept {
  if (!in_memory_) return bindelta::read_at(borrowed_ != nullptr ? *borrowed_ : owned_, offset, into);
  if (offset >= memory_.size()) return std::size_t{0};
  const std::size_t count = std::min<std::size_t>(into.size(), memory_.size() - static_cast<std::size_t>(offset));
  std::memcpy(into.data(), memory_.data() + offset, count);
  return count;
}

IoResult<PatchHeader> read_patch_header(const PatchBytesAt& patch, std::uint64_t patch_size) noexcept {
  std::array<std::uint8_t, kPatchHeaderLead> lead{};
  BD_TRY(count, patch.read_at(0, lead));
  if (*count != lead.size()) return std::unexpected(unexpected_end_error());
  BD_TRY(size, header_size_of(lead));
  if (patch_size < *size) return std::unexpected(unexpected_end_error());
  ByteBuffer bytes;
  BD_RETURN_IF_ERROR(bytes.reserve(*size));
  BD_TRY(read, patch.read_at(0, std::span(bytes.data(), *size)));
  if (*read != *size) return std::unexpected(unexpected_end_error());
  bytes.commit(*size);
  BD_TRY(header, decode_patch_header(bytes.bytes()));
  const std::uint64_t expected = header->size + header->payload_size();
  if (patch_size < expected) return std::unexpected(unexpected_end_error());
  if (patch_size > expected) return std::unexpected(invalid_data_error(texts::kHeaderDamaged));
  return std::move(*header);
}

struct SplitStreamReader::State {
  State(PatchBytesAt bytes, PatchHeader parsed, const TaskControl* polled) noexcept
      : patch(std::move(bytes)), header(std::move(parsed)), control(polled) {
    std::uint64_t offset = header.size;
    for (std::size_t which = 0; which < kPatchStreamCount; ++which) {
      const auto blocks = header.blocks[which].span();
      // The triples are one lane; the others' second lane may be empty.
      const std::size_t first = which == 0 ? blocks.size() : first_lane_blocks(blocks.size());
      streams[which].open(patch, blocks.first(first), offset, control, consumed);
      offset += packed_size_of(blocks.first(first));
      if (which > 0) second_lanes[which - 1].open(patch, blocks.subspan(first), offset, control, consumed);
      offset += packed_size_of(blocks.subspan(first));
    }
  }

  static std::size_t first_lane_blocks(std::size_t blocks) noexcept { return blocks < 2 ? blocks : (blocks + 1) / 2; }

  StreamReader& stream(PatchStream which) noexcept { return streams[static_cast<std::size_t>(which)]; }

  void start_prefetching() noexcept {
    for (const PatchStream which : {PatchStream::differences, PatchStream::literals}) {
      const std::size_t index = static_cast<std::size_t>(which);
      ahead(which).start(streams[index], second_lanes[index - 1], header.blocks[index].span().size() >= 2);
    }
  }
  LanedStream& ahead(PatchStream which) noexcept { return which == PatchStream::differences ? differences : literals; }

  // The next entry's control block; false at the end of the triples.
  IoResult<bool> next_entry() noexcept {
    StreamReader& triples = stream(PatchStream::triples);
    BD_TRY(add, triples_bytes.varint(triples));
    if (!*add) return false;
    BD_TRY(copy, triples_bytes.varint(triples));
    if (!*copy) return std::unexpected(corrupt());
    BD_TRY(seek, triples_bytes.varint(triples));
    if (!*seek) return std::unexpected(corrupt());
    pending = encode_control(ControlEntry{**add, **copy, unzigzag(**seek)});
    pending_at = 0;
    add_left = **add;
    copy_left = **copy;
    return true;
  }

  // Bytes of an entry's add or copy range from their stream, which may not
  // end before the range does.
  IoResult<std::size_t> take(PatchStream which, std::uint64_t& left, std::span<std::uint8_t> out) noexcept {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    BD_TRY(count, ahead(which).read(out.first(want)));
    if (*count == 0) return std::unexpected(corrupt());
    left -= *count;
    return *count;
  }

  // The triples ended: the other two streams must end with them.
  IoStatus check_streams_ended() noexcept {
    for (const PatchStream which : {PatchStream::differences, PatchStream::literals}) {
      std::uint8_t probe = 0;
      BD_TRY(extra, ahead(which).read(std::span(&probe, 1)));
      if (*extra != 0) return std::unexpected(corrupt());
    }
    return {};
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept {
    std::size_t produced = 0;
    while (produced < destination.size() && !finished) {
      const auto out = destination.subspan(produced);
      if (pending_at < kControlBlockSize) {
        const std::size_t count = std::min(out.size(), kControlBlockSize - pending_at);
        std::memcpy(out.data(), pending.data() + pending_at, count);
        pending_at += count;
        produced += count;
      } else if (add_left > 0) {
        BD_TRY(count, take(PatchStream::differences, add_left, out));
        produced += *count;
      } else if (copy_left > 0) {
        BD_TRY(count, take(PatchStream::literals, copy_left, out));
        produced += *count;
      } else {
        BD_TRY(more, next_entry());
        if (!*more) {
          BD_RETURN_IF_ERROR(check_streams_ended());
          finished = true;
        }
      }
    }
    return produced;
  }

  PatchBytesAt patch;
  PatchHeader header;
  const TaskControl* control;
  // Counted by the prefetching threads too.
  std::atomic<std::uint64_t> consumed{0};
  // The triples and the first lanes of the others, then the second lanes.
  StreamReader streams[kPatchStreamCount];
  StreamReader second_lanes[kPatchStreamCount - 1];
  // After the streams they read: stopped and joined first.
  LanedStream differences;
  LanedStream literals;
  ByteTaker triples_bytes;
  ControlBlock pending{};
  std::size_t pending_at = kControlBlockSize;
  std::uint64_t add_left = 0;
  std::uint64_t copy_left = 0;
  bool finished = false;
};

SplitStreamReader::SplitStreamReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SplitStreamReader::SplitStreamReader(SplitStreamReader&&) noexcept = default;
SplitStreamReader& SplitStreamReader::operator=(SplitStreamReader&&) noexcept = default;
SplitStreamReader::~SplitStreamReader() = default;

IoResult<SplitStreamReader> SplitStreamReader::open(PatchBytesAt patch, PatchHeader header,
                                                    const TaskControl* control) noexcept {
  std::unique_ptr<State> state(new (std::nothrow) State(std::move(patch), std::move(header), control));
  if (!state) return std::unexpected(out_of_memory_error());
  state->start_prefetching();
  return SplitStreamReader(std::move(state));
}

IoResult<std::size_t> SplitStreamReader::read(std::span<std::uint8_t> destination) noexcept {
  return state_->read(destination);
}

std::uint64_t SplitStreamReader::consumed() const noexcept { return state_->consumed.load(std::memory_order_relaxed); }

}  // namespace bindelta
