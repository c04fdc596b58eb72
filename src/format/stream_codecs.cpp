/*
 * Packs whole blocks with one of five codecs and unpacks them step by step. encode_block
 * dispatches to an append function per codec, each of which adds to the block's ByteBuffer;
 * zero_runs first splits the input and then runs LZMA2 twice. open_decoder returns a StreamDecoder
 * that wraps the library's state and reports after each call what it consumed and produced, so the
 * caller advances its own spans. Encoder and decoder must agree on limits such as the zstd window
 * and the LZMA2 dictionary, or valid blocks would be refused. Library failures become either out
 * of memory or invalid data.
 */
#include "format/stream_codecs.h"

#if defined(_WIN32) && !defined(NOMINMAX)
#define NOMINMAX  // bzlib.h includes windows.h there
#endif
#include <bzlib.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "format/varint.h"

// bzip2 built without stdio asks its user for this. It is reached only
// where the library's own state machine is broken (its "should never
// happen" cases), never from the bytes it decodes.
extern "C" void bz_internal_error(int /*errcode*/) { std::abort(); }

namespace bindelta {
namespace {

constexpr std::uint32_t kMinDictionary = LZMA_DICT_SIZE_MIN;

// The codecs move their stream pointers by what they took, also by zero:
// never a null pointer, even for no bytes.
template <class Byte>
Byte* never_null(std::span<Byte> bytes) noexcept {
  // The callers pass a count of zero along with this pointer, so the byte is neither read nor
  // written.
  static std::uint8_t nothing[1];
  return bytes.empty() ? reinterpret_cast<Byte*>(nothing) : bytes.data();
}

// The smallest dictionary that holds the whole block, within the preset's:
// a larger one costs memory for nothing on either side.
std::uint32_t dictionary_for(std::uint64_t raw_size, std::uint32_t preset_dictionary) noexcept {
  // Doubles from the minimum of 4096: a block of 10000 bytes goes 4096, 8192, 16384. Above the
  // minimum the result stays below twice the block's size, which Lzma2Decoder::start relies on
  // when it refuses larger dictionaries.
  std::uint64_t dictionary = kMinDictionary;
  while (dictionary < raw_size && dictionary < preset_dictionary) dictionary *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(dictionary, preset_dictionary));
}

IoResult<lzma_options_lzma> lzma2_options(std::uint64_t raw_size, const CodecSettings& settings) noexcept {
  lzma_options_lzma options{};
  // Levels above 9 are lowered to 9; the extreme flag is a separate bit joined to the level.
  const std::uint32_t preset = std::min(settings.lzma2_preset, 9U) | (settings.lzma2_extreme ? LZMA_PRESET_EXTREME : 0);
  // lzma_lzma_preset returns true on failure, not on success.
  if (lzma_lzma_preset(&options, preset)) return std::unexpected(invalid_data_error());
  options.dict_size = dictionary_for(raw_size, options.dict_size);
  return options;
}

// Owns the coder's state and frees it on every way out. It cannot be copied, since two copies
// would free the same state; LZMA_STREAM_INIT lets lzma_end run even if no coder was ever set up.
struct LzmaStream {
  lzma_stream stream = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&stream); }
};

// Anything but a memory failure counts as bad data, including LZMA_BUF_ERROR, which liblzma gives
// when repeated calls can make no progress.
IoError lzma_failure(lzma_ret status) noexcept {
  return status == LZMA_MEM_ERROR ? out_of_memory_error() : invalid_data_error();
}

// The property byte (the dictionary size), then the raw LZMA2 stream.
IoStatus append_lzma2(ByteBuffer& out, std::span<const std::uint8_t> raw, const CodecSettings& settings) noexcept {
  BD_TRY(options, lzma2_options(raw.size(), settings));
  // The entry with LZMA_VLI_UNKNOWN ends the list. The first one points into `options`, which must
  // therefore outlive the encoder's setup.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t property = 0;
  if (lzma_properties_encode(filters, &property) != LZMA_OK) return std::unexpected(invalid_data_error());
  // A raw LZMA2 stream has no header of its own, so this byte is the decoder's one source for the
  // dictionary size.
  BD_RETURN_IF_ERROR(out.append(std::span(&property, 1)));
  LzmaStream coder;
  if (const lzma_ret status = lzma_raw_encoder(&coder.stream, filters); status != LZMA_OK) {
    return std::unexpected(lzma_failure(status));
  }
  coder.stream.next_in = never_null(raw);
  coder.stream.avail_in = raw.size();
  // The whole input is given at once, so each call uses LZMA_FINISH and the loop just makes room
  // for output until the end is reported.
  for (;;) {
    if (out.free_space().empty()) BD_RETURN_IF_ERROR(out.grow());
    // Fetched anew each round, because growing may move the buffer and the last commit has
    // shortened the free space.
    const std::span<std::uint8_t> room = out.free_space();
    coder.stream.next_out = room.data();
    coder.stream.avail_out = room.size();
    const lzma_ret status = lzma_code(&coder.stream, LZMA_FINISH);
    // Committed before the status is looked at, since the final call may also have written bytes.
    out.commit(room.size() - coder.stream.avail_out);
    if (status == LZMA_STREAM_END) return {};
    if (status != LZMA_OK) return std::unexpected(lzma_failure(status));
  }
}

IoStatus append_zstd(ByteBuffer& out, std::span<const std::uint8_t> raw, const CodecSettings& settings) noexcept {
  const std::size_t bound = ZSTD_compressBound(raw.size());
  // With the full bound reserved, the output cannot turn out too small, and the compressor can
  // write straight into the buffer.
  BD_RETURN_IF_ERROR(out.reserve(out.size() + bound));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context) return std::unexpected(out_of_memory_error());
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, settings.zstd_level);
  // A window of at most 2^27 bytes (128 MiB). open_decoder sets the same limit, so raising it here
  // alone would produce frames the decoder refuses.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, 27);
  // The frame does not state its content size; the block's raw_size in the patch header holds it.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
  const std::size_t written =
      ZSTD_compress2(context.get(), out.free_space().data(), bound, never_null(raw), raw.size());
  if (ZSTD_isError(written)) return std::unexpected(out_of_memory_error());
  out.commit(written);
  return {};
}

IoStatus append_bzip2(ByteBuffer& out, std::span<const std::uint8_t> raw) noexcept {
  // bzip2's documented bound: 1% and 600 bytes above the input.
  const std::size_t bound = raw.size() + raw.size() / 100 + 601;
  BD_RETURN_IF_ERROR(out.reserve(out.size() + bound));
  // Goes in as the capacity and comes back as the packed length. The cast is lossless because a
  // block holds at most 64 MiB.
  auto written = static_cast<unsigned int>(bound);
  // bzip2 refuses a null source, even of no bytes.
  char* source = const_cast<char*>(reinterpret_cast<const char*>(never_null(raw)));
  const int status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.free_space().data()), &written, source,
                                              static_cast<unsigned int>(raw.size()), 9, 0, 0);
  if (status == BZ_MEM_ERROR) return std::unexpected(out_of_memory_error());
  if (status != BZ_OK) return std::unexpected(invalid_data_error());
  out.commit(written);
  return {};
}

// The run lengths (zeros, then other bytes, in pairs) and the other bytes.
struct ZeroRuns {
  ByteBuffer lengths;
  ByteBuffer others;
};

// The bytes 00 00 05 07 00 give the lengths 2, 2, 1, 0 and the others 05 07. Input that starts
// with a nonzero byte begins with a zero-length run, and input that ends in zeros closes with one,
// so lengths always come in pairs. Each pass takes at least one byte; empty input leaves both
// parts empty.
IoResult<ZeroRuns> split_zero_runs(std::span<const std::uint8_t> raw) noexcept {
  ZeroRuns runs;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t zeros_begin = at;
    while (at < raw.size() && raw[at] == 0) ++at;
    const std::size_t others_begin = at;
    while (at < raw.size() && raw[at] != 0) ++at;
    BD_RETURN_IF_ERROR(append_varint(runs.lengths, others_begin - zeros_begin));
    BD_RETURN_IF_ERROR(append_varint(runs.lengths, at - others_begin));
    BD_RETURN_IF_ERROR(runs.others.append(raw.subspan(others_begin, at - others_begin)));
  }
  return runs;
}

IoStatus append_zero_runs(PackedBlock& block, std::span<const std::uint8_t> raw,
                          const CodecSettings& settings) noexcept {
  BD_TRY(runs, split_zero_runs(raw));
  BD_RETURN_IF_ERROR(append_lzma2(block.bytes, runs->lengths.bytes(), settings));
  // The block's bytes were empty on entry, so their size now is the length of the first part,
  // property byte included. The second part starts with its own property byte and needs a fresh
  // decoder.
  block.first_part = block.bytes.size();
  return append_lzma2(block.bytes, runs->others.bytes(), settings);
}

class StoredDecoder final : public StreamDecoder {
 public:
  explicit StoredDecoder(std::uint64_t raw_size) noexcept : left_(raw_size) {}
  IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept override {
    // Limited by the bytes still due as well, so input beyond the block's end is left unconsumed.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({input.size(), output.size(), left_}));
    // An empty span may hold a null pointer, which memcpy must not be given even for no bytes.
    if (count > 0) std::memcpy(output.data(), input.data(), count);
    left_ -= count;
    return DecodeStep{count, count, left_ == 0};
  }

 private:
  std::uint64_t left_;
};

// Takes over the context it is given and frees it. It does not know the block's raw size: the end
// comes from the frame alone.
class ZstdDecoder final : public StreamDecoder {
 public:
  explicit ZstdDecoder(ZSTD_DCtx* context) noexcept : context_(context) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept override {
    ZSTD_inBuffer in{never_null(input), input.size(), 0};
    ZSTD_outBuffer out{never_null(output), output.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(context_, &out, &in);
    if (ZSTD_isError(hint)) {
      if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation) return std::unexpected(out_of_memory_error());
      return std::unexpected(invalid_data_error());
    }
    // A hint of zero means that the frame is fully decoded and flushed; any other value means the
    // caller must call again.
    return DecodeStep{in.pos, out.pos, hint == 0};
  }

 private:
  ZSTD_DCtx* context_;
};

class Lzma2Decoder final : public StreamDecoder {
 public:
  explicit Lzma2Decoder(std::uint64_t raw_size) noexcept : raw_size_(raw_size) {}
  IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept override {
    std::size_t consumed = 0;
    if (!started_) {
      // Without the property byte no decoder can be set up, so nothing is consumed and the caller
      // may try again with input.
      if (input.empty()) return DecodeStep{};
      BD_RETURN_IF_ERROR(start(input.front()));
      consumed = 1;
    }
    coder_.stream.next_in = never_null(input.subspan(consumed));
    coder_.stream.avail_in = input.size() - consumed;
    coder_.stream.next_out = never_null(output);
    coder_.stream.avail_out = output.size();
    const lzma_ret status = lzma_code(&coder_.stream, LZMA_RUN);
    if (status != LZMA_OK && status != LZMA_STREAM_END) return std::unexpected(lzma_failure(status));
    // The property byte counts as consumed, since avail_in started one lower: of 100 bytes with 20
    // left over, 80 were taken, 1 for the property and 79 for the stream.
    return DecodeStep{input.size() - coder_.stream.avail_in, output.size() - coder_.stream.avail_out,
                      status == LZMA_STREAM_END};
  }

 private:
  // The dictionary the property byte names, allowed only up to what the
  // block's size needs (at most twice it, as the byte's steps are).
  IoStatus start(std::uint8_t property) noexcept {
    lzma_filter filter{LZMA_FILTER_LZMA2, nullptr};
    if (lzma_properties_decode(&filter, nullptr, &property, 1) != LZMA_OK) {
      return std::unexpected(invalid_data_error());
    }
    // liblzma allocated the options; they are held until the decoder is set up and released on
    // each return after this.
    std::unique_ptr<void, FreeDeleter> options(filter.options);
    const std::uint32_t dictionary = static_cast<lzma_options_lzma*>(filter.options)->dict_size;
    // For a block of 5000 bytes the limit is 10000, and the encoder's choice of 8192 passes.
    // Blocks under 2048 bytes still get the minimum of 4096, and none gets more than 64 MiB. The
    // test must come before lzma_raw_decoder, which sets up the dictionary.
    if (dictionary > std::max<std::uint64_t>(2 * raw_size_, kMinDictionary) || dictionary > kMaxBlockRawSize) {
      return std::unexpected(invalid_data_error());
    }
    lzma_filter filters[] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
    if (const lzma_ret status = lzma_raw_decoder(&coder_.stream, filters); status != LZMA_OK) {
      return std::unexpected(lzma_failure(status));
    }
    started_ = true;
    return {};
  }

  // Bounds the dictionary only; the length of the output is not compared with it.
  std::uint64_t raw_size_;
  LzmaStream coder_;
  bool started_ = false;
};

// bzip2's state keeps a pointer back to its bz_stream, so the object must stay where it was when
// start ran. Moving the unique_ptr that owns it is fine.
class Bzip2Decoder final : public StreamDecoder {
 public:
  Bzip2Decoder() noexcept = default;
  ~Bzip2Decoder() override {
    // Ending is due only for a stream whose setup succeeded.
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  // Must succeed before the first decode. It is apart from the constructor, which has no way to
  // return a failure.
  IoStatus start() noexcept {
    const int status = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (status == BZ_MEM_ERROR) return std::unexpected(out_of_memory_error());
    if (status != BZ_OK) return std::unexpected(invalid_data_error());
    started_ = true;
    return {};
  }

  IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept override {
    // bzip2 counts in unsigned int. Without the cap, a span of exactly 4 GiB would be cast to 0;
    // with it, the step reports a part and the caller passes the rest again.
    constexpr std::size_t kMostPerCall = std::numeric_limits<unsigned int>::max();
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(never_null(input)));
    stream_.avail_in = static_cast<unsigned int>(std::min(input.size(), kMostPerCall));
    stream_.next_out = reinterpret_cast<char*>(never_null(output));
    stream_.avail_out = static_cast<unsigned int>(std::min(output.size(), kMostPerCall));
    const unsigned int in_before = stream_.avail_in;
    const unsigned int out_before = stream_.avail_out;
    const int status = BZ2_bzDecompress(&stream_);
    if (status == BZ_MEM_ERROR) return std::unexpected(out_of_memory_error());
    if (status != BZ_OK && status != BZ_STREAM_END) return std::unexpected(invalid_data_error());
    return DecodeStep{in_before - stream_.avail_in, out_before - stream_.avail_out, status == BZ_STREAM_END};
  }

 private:
  bz_stream stream_{};
  bool started_ = false;
};

// Allocates without throwing, as the callers are noexcept. On failure the constructor has not run,
// so the arguments still belong to the caller.
template <class Decoder, class... Arguments>
IoResult<std::unique_ptr<StreamDecoder>> made(Arguments&&... arguments) noexcept {
  std::unique_ptr<Decoder> decoder(new (std::nothrow) Decoder(std::forward<Arguments>(arguments)...));
  if (!decoder) return std::unexpected(out_of_memory_error());
  return std::unique_ptr<StreamDecoder>(std::move(decoder));
}

}  // namespace

IoResult<PackedBlock> encode_block(StreamCodec codec, std::span<const std::uint8_t> raw,
                                   const CodecSettings& settings) noexcept {
  // first_part stays 0 except for zero_runs, and a failure on the way drops the partly filled
  // block.
  PackedBlock block;
  block.codec = codec;
  switch (codec) {
    case StreamCodec::stored: BD_RETURN_IF_ERROR(block.bytes.append(raw)); break;
    case StreamCodec::zstd: BD_RETURN_IF_ERROR(append_zstd(block.bytes, raw, settings)); break;
    case StreamCodec::lzma2: BD_RETURN_IF_ERROR(append_lzma2(block.bytes, raw, settings)); break;
    case StreamCodec::bzip2: BD_RETURN_IF_ERROR(append_bzip2(block.bytes, raw)); break;
    case StreamCodec::zero_runs: BD_RETURN_IF_ERROR(append_zero_runs(block, raw, settings)); break;
  }
  return block;
}

std::uint64_t encoding_memory(StreamCodec codec, std::uint64_t raw_size, const CodecSettings& settings) noexcept {
  // The output buffer and, for zero runs, the split parts.
  const std::uint64_t buffers = 2 * raw_size + (codec == StreamCodec::zero_runs ? 2 * raw_size : 0);
  switch (codec) {
    case StreamCodec::stored: return raw_size;
    case StreamCodec::zstd: return buffers + ZSTD_estimateCCtxSize(settings.zstd_level);
    case StreamCodec::bzip2: return buffers + (std::uint64_t{8} << 20);
    case StreamCodec::lzma2:
    case StreamCodec::zero_runs: {
      auto options = lzma2_options(raw_size, settings);
      if (!options) return buffers;
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
      return buffers + lzma_raw_encoder_memusage(filters);
    }
  }
  return buffers;
}

IoResult<std::unique_ptr<StreamDecoder>> open_decoder(StreamCodec codec, std::uint64_t raw_size) noexcept {
  switch (codec) {
    case StreamCodec::stored: return made<StoredDecoder>(raw_size);
    case StreamCodec::zstd: {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      if (context == nullptr) return std::unexpected(out_of_memory_error());
      // A frame that asks for a larger window fails in decode as invalid data.
      ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
      auto decoder = made<ZstdDecoder>(context);
      // No decoder exists to own the context in this case, so it is freed here; otherwise
      // ZstdDecoder frees it.
      if (!decoder) ZSTD_freeDCtx(context);
      return decoder;
    }
    case StreamCodec::lzma2:
    // A zero_runs block needs one such decoder for each of its two parts.
    case StreamCodec::zero_runs: return made<Lzma2Decoder>(raw_size);
    case StreamCodec::bzip2: {
      BD_TRY(decoder, made<Bzip2Decoder>());
      BD_RETURN_IF_ERROR(static_cast<Bzip2Decoder&>(**decoder).start());
      return std::move(*decoder);
    }
  }
  // Reached only by a value outside the enum.
  return std::unexpected(invalid_data_error());
}

std::uint64_t block_decoding_memory(StreamCodec codec, std::uint64_t raw_size) noexcept {
  switch (codec) {
    case StreamCodec::stored: return 0;
    // The full window of 2^27 bytes is assumed, however small the block is.
    case StreamCodec::zstd: return ZSTD_estimateDStreamSize(std::size_t{1} << 27);
    case StreamCodec::bzip2: return std::uint64_t{4} << 20;
    case StreamCodec::lzma2:
    // A block of 1 MiB gives 2 * (2 MiB + 4096), about 4 MiB; from 32 MiB upwards the cap holds
    // the result at 128 MiB.
    case StreamCodec::zero_runs: return 2 * std::min<std::uint64_t>(2 * raw_size + kMinDictionary, kMaxBlockRawSize);
  }
  return 0;
}

}  // namespace bindelta
