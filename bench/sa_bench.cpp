// Times the suffix array constructions on one file: ours (libsais) at
// both index widths, the prefix-doubling sort, and libdivsufsort as the
// outside yardstick, in interleaved rounds so that a noisy neighbour hits
// all of them alike. Checks that ours and libdivsufsort agree.
// Prints one JSON object on stdout.
//
//   sa_bench FILE [--runs N] [--reference-runs N] [--no-wide] [--threads N]
//
// --threads N also times our sort on a team of N threads
// (fast32_shared_ms, fast64_shared_ms) and checks it gives the same array.

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diff/reference/prefix_doubling_sort.h"
#include "diff/suffix_array.h"
#include "files/input_file.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  const char* path = nullptr;
  int runs = 5;
  int reference_runs = 1;
  bool wide = true;
  unsigned threads = 0;  // 0: no shared sort
};

// A flag that takes a value counts only when another argument follows it. The first argument that
// matches no flag becomes the path, and a second one makes the parse fail.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, so "--runs x" means one run. At least one run is
      // needed for the fast32 series to have a value.
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--reference-runs" && i + 1 < argc) {
      // Zero is allowed here: it skips the slow sort and drops its fields from the output.
      options.reference_runs = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      // Clamped before the cast, since -1 as unsigned would ask for 4294967295 threads.
      options.threads = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--no-wide") {
      options.wide = false;
    } else if (options.path == nullptr) {
      options.path = argv[i];
    } else {
      return false;
    }
  }
  return options.path != nullptr;
}

// Takes a copy, so sorting leaves the caller's run order alone. The values 3, 1, 2 give 2; the
// values 4, 1, 3, 2 give (2 + 3) / 2 = 2.5. An empty series gives -1.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The work stores its result in variables the caller captured by reference, so the arrays outlive
// the timed span and can be checked after the clock stops.
template <class Work>
double milliseconds(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// malloc leaves the memory untouched, so the sort that first writes it pays for the page faults.
// At least one element is requested because malloc(0) may return null. The result is null when
// memory runs out.
template <class T>
std::unique_ptr<T[], FreeDeleter> allocate(std::size_t count) {
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(T))));
}

// libdivsufsort leaves out the empty suffix: its n entries must equal our
// slots 1..n.
template <class Ours, class Theirs>
bool same_order(const Ours* ours, const Theirs* theirs, std::size_t n) {
  // For "banana" ours is 6 5 3 1 0 4 2 and theirs 5 3 1 0 4 2: slot 0 holds the empty suffix, so
  // ours[1] = 5 meets theirs[0] = 5. Both sides widen to 64 bits, so one template serves either
  // index width.
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::int64_t>(ours[i + 1]) != static_cast<std::int64_t>(theirs[i])) return false;
  }
  return true;
}

// Puts a backslash before quotes and backslashes, so that a Windows path does not break the JSON
// string.
void print_json_string(const char* text) {
  std::putchar('"');
  for (const char* c = text; *c != 0; ++c) {
    if (*c == '"' || *c == '\\') std::putchar('\\');
    std::putchar(*c);
  }
  std::putchar('"');
}

// An empty series prints nothing, not even its key. The flag is shared across calls and cleared by
// the first series printed, so the later ones start with a comma.
void print_series(const char* name, const std::vector<double>& series, bool& first) {
  if (series.empty()) return;
  std::printf("%s\"%s_ms\":%.3f", first ? "" : ",", name, median(series));
  first = false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: sa_bench FILE [--runs N] [--reference-runs N] [--no-wide] [--threads N]\n");
    return 2;
  }
  auto input = bindelta::read_input_file(options.path);
  if (!input) {
    std::fprintf(stderr, "sa_bench: %s: %s\n", options.path, input.error().text.c_str());
    return 1;
  }
  const std::span<const std::uint8_t> text = input->bytes();
  const std::size_t n = text.size();
  // The 32-bit sorts run in every round, whatever the options, so a file beyond their range is
  // refused before any timing.
  if (!bindelta::fits_32bit_indices(n)) {
    std::fprintf(stderr, "sa_bench: %s is too large for 32-bit indices\n", options.path);
    return 1;
  }

  // A series whose option is off stays empty, and print_series then leaves it out.
  std::vector<double> fast32, fast64, divsuf32, divsuf64, reference, shared32, shared64;
  bool agree32 = true;
  bool agree64 = true;
  for (int run = 0; run < options.runs; ++run) {
    bindelta::IoResult<bindelta::SuffixArray32> ours;
    fast32.push_back(milliseconds([&] { ours = bindelta::build_suffix_array32(text); }));
    if (!ours) {
      std::fprintf(stderr, "sa_bench: %s\n", ours.error().text.c_str());
      return 1;
    }
    std::unique_ptr<std::int32_t[], FreeDeleter> theirs;
    int status = 0;
    // The allocation is timed too, because our sort also returns a new array within its own
    // timing.
    divsuf32.push_back(milliseconds([&] {
      theirs = allocate<std::int32_t>(n);
      status = divsufsort(text.data(), theirs.get(), static_cast<saidx_t>(n));
    }));
    // Once false, the flag stays false for the remaining rounds. The status is tested first, so
    // the arrays are compared only after a successful sort.
    agree32 = agree32 && status == 0 && same_order(ours->data(), theirs.get(), n);
    if (options.threads > 0) {
      bindelta::IoResult<bindelta::SuffixArray32> team;
      shared32.push_back(
          milliseconds([&] { team = bindelta::build_suffix_array32(text, {.threads = options.threads}); }));
      // A failed team sort counts as a disagreement and does not end the benchmark.
      agree32 = agree32 && team && same_order(team->data(), theirs.get(), n);
    }
    // Drops the 32-bit arrays before the wide sorts, whose entries take 8 bytes each, to keep the
    // peak memory down.
    ours = bindelta::SuffixArray32{};
    theirs.reset();

    if (options.wide) {
      bindelta::IoResult<bindelta::SuffixArray64> ours64;
      fast64.push_back(milliseconds([&] { ours64 = bindelta::build_suffix_array64(text); }));
      if (!ours64) {
        std::fprintf(stderr, "sa_bench: %s\n", ours64.error().text.c_str());
        return 1;
      }
      std::unique_ptr<saidx64_t[], FreeDeleter> theirs64;
      divsuf64.push_back(milliseconds([&] {
        theirs64 = allocate<saidx64_t>(n);
        // Reusing status loses nothing: the 32-bit result has already gone into agree32.
        status = divsufsort64(text.data(), theirs64.get(), static_cast<saidx64_t>(n));
      }));
      agree64 = agree64 && status == 0 && same_order(ours64->data(), theirs64.get(), n);
      if (options.threads > 0) {
        // Our first wide array has been compared by now; letting it go leaves room for the team's.
        ours64 = bindelta::SuffixArray64{};
        bindelta::IoResult<bindelta::SuffixArray64> team;
        shared64.push_back(
            milliseconds([&] { team = bindelta::build_suffix_array64(text, {.threads = options.threads}); }));
        agree64 = agree64 && team && same_order(team->data(), theirs64.get(), n);
      }
    }
  }
  bool reference_agrees = true;
  for (int run = 0; run < options.reference_runs; ++run) {
    bindelta::IoResult<bindelta::reference::SuffixArrays> arrays;
    reference.push_back(milliseconds([&] { arrays = bindelta::reference::sort_suffixes(text); }));
    if (!arrays) {
      std::fprintf(stderr, "sa_bench: %s\n", arrays.error().text.c_str());
      return 1;
    }
    // A text has exactly one suffix array, so comparing one run is enough. Ours is built again,
    // outside the timing, because the rounds above freed theirs. All n + 1 slots are compared, the
    // empty suffix included.
    if (run == 0) {
      auto ours = bindelta::build_suffix_array32(text);
      reference_agrees = ours && std::equal(ours->data(), ours->data() + n + 1, arrays->suffixes.data(),
                                            [](std::int32_t a, std::int64_t b) { return a == b; });
    }
  }

  bool first = true;
  std::printf("{\"file\":");
  print_json_string(options.path);
  // The size field ends with a comma, so the first series must not add one. fast32 has at least
  // one value here, so that comma is never left dangling.
  std::printf(",\"size\":%zu,", n);
  print_series("fast32", fast32, first);
  print_series("divsufsort32", divsuf32, first);
  print_series("fast64", fast64, first);
  print_series("divsufsort64", divsuf64, first);
  print_series("reference", reference, first);
  print_series("fast32_shared", shared32, first);
  print_series("fast64_shared", shared64, first);
  if (options.threads > 0) std::printf(",\"threads\":%u", options.threads);
  std::printf(",\"agrees_with_divsufsort\":%s", agree32 && agree64 ? "true" : "false");
  // Without reference runs the flag is still true, so the key is left out and the exit code does
  // not depend on it.
  if (!reference.empty()) std::printf(",\"agrees_with_reference\":%s", reference_agrees ? "true" : "false");
  std::printf("}\n");
  // Exit code 3 means the arrays differ or a compared sort failed, apart from 1 for an error that
  // stopped the run and 2 for bad usage.
  return agree32 && agree64 && reference_agrees ? 0 : 3;
}
