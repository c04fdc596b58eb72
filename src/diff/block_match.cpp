#include "diff/block_match.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>

#include "control/thread_budget.h"
#include "control/thread_team.h"
#include "diff/byte_words.h"

namespace bindelta {

IoStatus CoverList::push(const Cover& cover) noexcept {
  return bytes_.append({reinterpret_cast<const std::uint8_t*>(&cover), sizeof cover});
}

namespace {

// The new file is scanned in chunks of this size, a chunk at a time per
// thread; covers stop at chunk ends and are joined afterwards, so the
// covers do not depend on the thread count.
constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 20;
// At most 2^26 blocks, so that a 32-bit slot keeps 6 bits or more of hash.
constexpr std::uint64_t kMaxBlockBits = 26;
// Old blocks hashed between two polls of the cancellation flag.
constexpr std::uint64_t kBlocksPerPoll = std::uint64_t{1} << 16;
// How many blocks ahead of its insertion a block's slot is prefetched.
constexpr std::uint64_t kBlocksAhead = 8;

// A polynomial hash of a window of B bytes, modulo 2^64, that slides one
// byte at a time.
class RollingHash {
 public:
  explicit RollingHash(std::uint64_t window) noexcept {
    for (std::uint64_t i = 0; i < window; ++i) leaving_ *= kBase;
  }
  // Four bytes a step, so that one multiplication a step waits for the
  // one before: the same value as a byte at a time.
  [[nodiscard]] static std::uint64_t of(const std::uint8_t* bytes, std::uint64_t window) noexcept {
    constexpr std::uint64_t kBase2 = kBase * kBase;
    constexpr std::uint64_t kBase3 = kBase2 * kBase;
    constexpr std::uint64_t kBase4 = kBase2 * kBase2;
    std::uint64_t hash = 0;
    std::uint64_t i = 0;
    for (; window - i >= 4; i += 4) {
      hash = hash * kBase4 + (bytes[i] * kBase3 + bytes[i + 1] * kBase2 + bytes[i + 2] * kBase + bytes[i + 3]);
    }
    for (; i < window; ++i) hash = hash * kBase + bytes[i];
    return hash;
  }
  [[nodiscard]] std::uint64_t slide(std::uint64_t hash, std::uint8_t out, std::uint8_t in) const noexcept {
    return hash * kBase + in - out * leaving_;
  }

 private:
  static constexpr std::uint64_t kBase = 0x100000001B3ULL * 2 + 1;
  std::uint64_t leaving_ = 1;  // kBase^window
};

// The low bits of a polynomial hash depend on few bytes; mixed, every bit
// depends on all of them.
[[nodiscard]] std::uint64_t mixed(std::uint64_t hash) noexcept {
  hash ^= hash >> 31;
  hash *= 0xBF58476D1CE4E5B9ULL;
  return hash ^ (hash >> 29);
}

[[nodiscard]] std::uint64_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t limit) noexcept {
  std::uint64_t i = 0;
  for (; limit - i >= 8; i += 8) {
    const std::uint64_t difference = load_word(a + i) ^ load_word(b + i);
    if (difference != 0) return i + first_difference(difference);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Each distinct block content once, at its first position in old. A slot
// holds the block number + 1 in its low bits (0: empty) and bits of the
// hash above them, which spare most byte comparisons of a lookup. Filled
// by several threads at once; the final content is the same whatever the
// order.
class BlockTable {
 public:
  [[nodiscard]] static IoResult<BlockTable> create(std::uint64_t blocks, std::uint64_t block_size) noexcept {
    BlockTable table;
    table.block_size_ = block_size;
    table.number_bits_ = static_cast<unsigned>(std::bit_width(blocks));
    const std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(2 * blocks, 64));
    table.index_shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    BD_TRY(storage, HeapArray<std::uint32_t>::zeroed(slots));
    table.slots_ = std::move(*storage);
    // Filled in random order by several threads.
    prefer_huge_pages(table.slots_.data(), slots * sizeof(std::uint32_t));
    touch_pages(table.slots_.data(), slots * sizeof(std::uint32_t));
    return table;
  }

  // The mixed hash of a block, and the slot where its search starts
  // brought into the cache.
  [[nodiscard]] std::uint64_t prepare(std::span<const std::uint8_t> old, std::uint64_t block) const noexcept {
    const std::uint64_t hash = mixed(RollingHash::of(old.data() + block * block_size_, block_size_));
    __builtin_prefetch(&slots_[hash >> index_shift_]);
    return hash;
  }

  // `hash`: what prepare gave for the block.
  void insert(std::span<const std::uint8_t> old, std::uint64_t block, std::uint64_t hash) noexcept {
    const std::uint8_t* bytes = old.data() + block * block_size_;
    const std::uint32_t mine = tag_of(hash) | static_cast<std::uint32_t>(block + 1);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t at = hash >> index_shift_;; at = (at + 1) & mask) {
      std::atomic_ref<std::uint32_t> slot(slots_[at]);
      std::uint32_t held = slot.load(std::memory_order_relaxed);
      for (;;) {
        if (held == 0 && slot.compare_exchange_weak(held, mine, std::memory_order_relaxed)) return;
        if (held == 0) continue;
        if (!same_block(old, held, mine, bytes)) break;
        // The earlier of two equal blocks stays.
        if (number_of(held) <= block || slot.compare_exchange_weak(held, mine, std::memory_order_relaxed)) return;
      }
    }
  }

  // The old position of the block equal to new bytes [bytes, bytes + B)
  // whose hash is `hash`, if there is one.
  [[nodiscard]] std::optional<std::uint64_t> find(std::span<const std::uint8_t> old, std::uint64_t hash,
                                                  const std::uint8_t* bytes) const noexcept {
    hash = mixed(hash);
    const std::uint32_t tag = tag_of(hash);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t at = hash >> index_shift_;; at = (at + 1) & mask) {
      const std::uint32_t held = slots_[at];
      if (held == 0) return std::nullopt;
      if ((held & ~number_mask()) != tag) continue;
      const std::uint64_t position = number_of(held) * block_size_;
      if (std::memcmp(old.data() + position, bytes, block_size_) == 0) return position;
    }
  }

  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[mixed(hash) >> index_shift_]); }

 private:
  [[nodiscard]] std::uint32_t number_mask() const noexcept {
    return number_bits_ >= 32 ? ~0U : (1U << number_bits_) - 1;
  }
  [[nodiscard]] std::uint32_t tag_of(std::uint64_t hash) const noexcept {
    return static_cast<std::uint32_t>(hash) & ~number_mask();
  }
  [[nodiscard]] std::uint64_t number_of(std::uint32_t held) const noexcept { return (held & number_mask()) - 1; }
  [[nodiscard]] bool same_block(std::span<const std::uint8_t> old, std::uint32_t held, std::uint32_t mine,
                                const std::uint8_t* bytes) const noexcept {
    if ((held & ~number_mask()) != (mine & ~number_mask())) return false;
    return std::memcmp(old.data() + number_of(held) * block_size_, bytes, block_size_) == 0;
  }

  HeapArray<std::uint32_t> slots_;
  std::uint64_t block_size_ = 0;
  unsigned number_bits_ = 0;
  unsigned index_shift_ = 0;
};

// Where a chunk's covers went: a range of one member's list.
struct ChunkCovers {
  unsigned member = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The members' shared state of one scan.
class CoverScan {
 public:
  CoverScan(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, const BlockTable& table,
            std::uint64_t block_size, const BlockScanSettings& settings, std::span<ChunkCovers> chunks) noexcept
      : old_(old),
        new_(new_bytes),
        table_(table),
        hash_(block_size),
        block_size_(block_size),
        settings_(settings),
        chunks_(chunks),
        step_(order_step(chunks.size())) {}

  // Takes chunks until none is left or the scan stops.
  void serve(unsigned member) noexcept {
    for (;;) {
      const std::uint64_t taken = next_.fetch_add(1, std::memory_order_relaxed);
      if (taken >= chunks_.size() || stopped_.load(std::memory_order_relaxed)) return;
      if (const IoStatus polled = checkpoint(settings_.control); !polled) return fail(member, polled.error());
      const std::uint64_t chunk = taken * step_ % chunks_.size();
      const std::size_t before = lists_[member].size();
      const IoResult<std::uint64_t> covered = scan_chunk(chunk, lists_[member]);
      if (!covered) return fail(member, covered.error());
      chunks_[chunk] = {member, before, lists_[member].size()};
      const std::uint64_t uncovered = chunk_end(chunk) - chunk * kChunkBytes - *covered;
      if (uncovered_.fetch_add(uncovered, std::memory_order_relaxed) + uncovered > settings_.max_uncovered) {
        stopped_.store(true, std::memory_order_relaxed);
      }
    }
  }

  [[nodiscard]] bool gave_up() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  [[nodiscard]] const IoStatus& status(unsigned member) const noexcept { return status_[member]; }
  [[nodiscard]] const CoverList& list(unsigned member) const noexcept { return lists_[member]; }

 private:
  // Chunks are taken in a spread-out order, so that a scan that is to give
  // up sees enough of the file to do so early.
  [[nodiscard]] static std::uint64_t order_step(std::uint64_t count) noexcept {
    std::uint64_t step = std::max<std::uint64_t>(1, count * 5 / 8);
    while (std::gcd(step, count) != 1) ++step;
    return step;
  }

  [[nodiscard]] std::uint64_t chunk_end(std::uint64_t chunk) const noexcept {
    return std::min<std::uint64_t>(new_.size(), (chunk + 1) * kChunkBytes);
  }

  void fail(unsigned member, const IoError& error) noexcept {
    status_[member] = std::unexpected(error);
    stopped_.store(true, std::memory_order_relaxed);
  }

  // Whether new[at, at + B) equals old on the alignment of the cover
  // before, which keeps repeated blocks on one alignment.
  [[nodiscard]] bool on_alignment(std::uint64_t at, std::int64_t offset) const noexcept {
    const std::int64_t aligned = static_cast<std::int64_t>(at) + offset;
    // Most positions differ in their first word: no call for those.
    return aligned >= 0 && static_cast<std::uint64_t>(aligned) + block_size_ <= old_.size() &&
           (block_size_ < 8 || load_word(old_.data() + aligned) == load_word(new_.data() + at)) &&
           std::memcmp(old_.data() + aligned, new_.data() + at, block_size_) == 0;
  }

  // The cover through new[at] and old[old_at], no further back than
  // `floor` and no further ahead than `end`.
  [[nodiscard]] Cover cover_through(std::uint64_t at, std::uint64_t old_at, std::uint64_t floor,
                                    std::uint64_t end) const noexcept {
    const std::uint64_t back = common_backward(at, old_at, at - floor);
    const std::uint64_t ahead =
        common_length(new_.data() + at, old_.data() + old_at, std::min(end - at, old_.size() - old_at));
    return {at - back, old_at - back, back + ahead};
  }

  // Of the table's blocks at `at` and the B - 1 positions after it (each
  // on another alignment), the one whose cover reaches furthest: the first
  // hit is often a short repeat elsewhere in old, a few bytes before the
  // block that continues the file.
  [[nodiscard]] Cover furthest_cover(std::uint64_t at, std::uint64_t hash, std::uint64_t old_at, std::uint64_t floor,
                                     std::uint64_t end, std::uint64_t last) const noexcept {
    Cover best = cover_through(at, old_at, floor, end);
    for (std::uint64_t next = at + 1; next < std::min(last, at + block_size_) && best.new_end() < end; ++next) {
      hash = hash_.slide(hash, new_[next - 1], new_[next - 1 + block_size_]);
      const std::optional<std::uint64_t> found = table_.find(old_, hash, new_.data() + next);
      if (!found || static_cast<std::int64_t>(*found) - static_cast<std::int64_t>(next) == best.offset()) continue;
      const Cover cover = cover_through(next, *found, floor, end);
      if (cover.new_end() > best.new_end()) best = cover;
    }
    return best;
  }

  // The covers inside one chunk, in order; returns the bytes they cover.
  IoResult<std::uint64_t> scan_chunk(std::uint64_t chunk, CoverList& list) const noexcept {
    const std::uint64_t begin = chunk * kChunkBytes;
    const std::uint64_t end = chunk_end(chunk);
    if (new_.size() < block_size_) return 0;
    const std::uint64_t last = std::min(end, new_.size() - block_size_ + 1);
    std::uint64_t covered = 0;
    std::uint64_t floor = begin;  // covers reach no further back
    std::optional<std::int64_t> offset;
    std::uint64_t at = begin;
    std::uint64_t hash = 0;
    bool hashed = false;
    while (at < last) {
      if (!hashed) hash = RollingHash::of(new_.data() + at, block_size_);
      hashed = true;
      Cover cover;
      if (offset && on_alignment(at, *offset)) {
        cover = cover_through(at, static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + *offset), floor, end);
      } else if (const std::optional<std::uint64_t> found = table_.find(old_, hash, new_.data() + at)) {
        cover = furthest_cover(at, hash, *found, floor, end, last);
      } else {
        if (at + block_size_ < new_.size()) {
          hash = hash_.slide(hash, new_[at], new_[at + block_size_]);
          table_.prefetch(hash);
        }
        ++at;
        continue;
      }
      BD_RETURN_IF_ERROR(list.push(cover));
      covered += cover.length;
      offset = cover.offset();
      at = cover.new_end();
      floor = at;
      hashed = false;
    }
    return covered;
  }

  [[nodiscard]] std::uint64_t common_backward(std::uint64_t at, std::uint64_t old_at,
                                              std::uint64_t limit) const noexcept {
    limit = std::min(limit, old_at);
    std::uint64_t length = 0;
    while (length < limit && new_[at - length - 1] == old_[old_at - length - 1]) ++length;
    return length;
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  const BlockTable& table_;
  RollingHash hash_;
  std::uint64_t block_size_;
  const BlockScanSettings& settings_;
  std::span<ChunkCovers> chunks_;
  std::uint64_t step_;
  std::array<CoverList, ThreadBudget::kThreadCap> lists_;
  std::array<IoStatus, ThreadBudget::kThreadCap> status_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> uncovered_{0};
  std::atomic<bool> stopped_{false};
};

[[nodiscard]] std::uint64_t effective_block_size(std::uint64_t old_size, std::uint64_t requested) noexcept {
  std::uint64_t size = std::max<std::uint64_t>(requested, 4);
  while ((old_size / size) >> kMaxBlockBits != 0) size *= 2;
  return size;
}

IoStatus index_blocks(std::span<const std::uint8_t> old, BlockTable& table, std::uint64_t blocks, ThreadTeam& team,
                      const TaskControl* control) noexcept {
  std::array<IoStatus, ThreadBudget::kThreadCap> status;
  team.run([&](unsigned member) {
    const auto [begin, end] = team.share<std::uint64_t>(0, blocks, member);
    // Each slot is asked for a few blocks before its insertion, so that
    // the misses of several overlap.
    std::array<std::uint64_t, kBlocksAhead> ahead{};
    for (std::uint64_t block = begin; block < std::min(end, begin + kBlocksAhead); ++block) {
      ahead[block % kBlocksAhead] = table.prepare(old, block);
    }
    for (std::uint64_t block = begin; block < end; ++block) {
      if ((block - begin) % kBlocksPerPoll == 0 && !(status[member] = checkpoint(control))) return;
      const std::uint64_t hash = ahead[block % kBlocksAhead];
      if (block + kBlocksAhead < end) ahead[block % kBlocksAhead] = table.prepare(old, block + kBlocksAhead);
      table.insert(old, block, hash);
    }
  });
  for (unsigned member = 0; member < team.size(); ++member) BD_RETURN_IF_ERROR(status[member]);
  return {};
}

// The chunks' covers in new order, touching neighbours on one alignment
// joined.
IoResult<BlockCovers> joined_covers(const CoverScan& scan, std::span<const ChunkCovers> chunks) noexcept {
  BlockCovers result;
  result.complete = true;
  Cover pending;
  for (const ChunkCovers& chunk : chunks) {
    const std::span<const Cover> covers = scan.list(chunk.member).span().subspan(chunk.begin, chunk.end - chunk.begin);
    for (const Cover& cover : covers) {
      result.covered += cover.length;
      if (pending.length != 0 && pending.new_end() == cover.new_begin && pending.offset() == cover.offset()) {
        pending.length += cover.length;
        continue;
      }
      if (pending.length != 0) BD_RETURN_IF_ERROR(result.covers.push(pending));
      pending = cover;
    }
  }
  if (pending.length != 0) BD_RETURN_IF_ERROR(result.covers.push(pending));
  return result;
}

}  // namespace

IoResult<BlockCovers> find_block_covers(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                        const BlockScanSettings& settings) noexcept {
  const std::uint64_t block_size = effective_block_size(old.size(), settings.block_size);
  const std::uint64_t blocks = old.size() / block_size;
  BD_TRY(table, BlockTable::create(blocks, block_size));
  ThreadTeam team(std::min(settings.threads, ThreadBudget::kThreadCap));
  BD_RETURN_IF_ERROR(index_blocks(old, *table, blocks, team, settings.control));

  const std::uint64_t chunk_count = (new_bytes.size() + kChunkBytes - 1) / kChunkBytes;
  BD_TRY(chunks, HeapArray<ChunkCovers>::zeroed(chunk_count));
  CoverScan scan(old, new_bytes, *table, block_size, settings, chunks->span());
  team.run([&](unsigned member) { scan.serve(member); });
  for (unsigned member = 0; member < team.size(); ++member) BD_RETURN_IF_ERROR(scan.status(member));
  if (scan.gave_up()) return BlockCovers{};
  return joined_covers(scan, chunks->span());
}

}  // namespace bindelta
