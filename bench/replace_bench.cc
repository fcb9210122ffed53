// Throughput of replaceText on real C source, beside memcpy and memchr
// over the same bytes.
//
// The corpus is built when the benchmark starts from the headers under
// /usr/include (or the folder in TESVO_BENCH_SOURCE), in name order,
// repeated when needed, until they hold 64 MiB.  Each file lies between
// guard zeros as the file rewrite lays it out, and the "files" cases call
// the engine once per file with a fresh output buffer, as a run does.  The
// "whole" cases make one call over all 64 MiB in one block: that output
// needs 64 MiB of storage fresh from the system, so memcpy_fresh (a copy
// into a block just allocated) is its floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "output_buffer.h"
#include "replace.h"
#include "settings.h"
#include "test_settings.h"

namespace {

constexpr size_t kCorpusSize = size_t{64} << 20;
constexpr size_t kGuard = 256;  // at least the longest fromText

struct Piece {
  size_t offset;  // of the first content byte in `files`
  uint32_t size;
};

struct Corpus {
  // Every file as the rewrite lays it out: a zero, the content, zeros.
  std::vector<uint8_t> files;
  std::vector<Piece> pieces;
  // The same content, all of it between one pair of guards.
  std::vector<uint8_t> whole;
  size_t contentSize = 0;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    namespace fs = std::filesystem;
    const char* root = std::getenv("TESVO_BENCH_SOURCE");
    std::vector<fs::path> paths;
    std::error_code error;
    for (fs::recursive_directory_iterator
             it(root ? root : "/usr/include", error),
         last;
         !error && it != last; it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error) &&
          it->path().extension() == ".h") {
        paths.push_back(it->path());
      }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    size_t total = 0;
    while (total < kCorpusSize && !paths.empty()) {
      size_t before = total;
      for (const fs::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.empty()) continue;
        total += text.size();
        texts.push_back(std::move(text));
        if (total >= kCorpusSize) break;
      }
      if (total == before) break;
    }
    if (total < kCorpusSize) {
      std::fprintf(stderr, "no C headers found to build the corpus from\n");
      std::exit(1);
    }
    Corpus corpus;
    corpus.contentSize = total;
    corpus.files.reserve(total + texts.size() * (kGuard + 1));
    corpus.whole.assign(1, 0);
    for (const std::string& text : texts) {
      corpus.files.push_back(0);
      corpus.pieces.push_back({corpus.files.size(), uint32_t(text.size())});
      corpus.files.insert(corpus.files.end(), text.begin(), text.end());
      corpus.files.insert(corpus.files.end(), kGuard, 0);
      corpus.whole.insert(corpus.whole.end(), text.begin(), text.end());
    }
    corpus.whole.insert(corpus.whole.end(), kGuard, 0);
    return corpus;
  }();
  return built;
}

void memcpyBench(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<uint8_t> target(c.whole.size(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), c.whole.data(), c.whole.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.contentSize));
}

// The same copy into storage taken fresh from the heap each time.
void memcpyFreshBench(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    void* target = std::malloc(c.whole.size());
    std::memcpy(target, c.whole.data(), c.whole.size());
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
    std::free(target);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.contentSize));
}

void memchrBench(benchmark::State& state) {
  const Corpus& c = corpus();
  // A byte that the corpus lacks, so that the whole of it is read.
  int absent = 1;
  while (std::memchr(c.whole.data() + 1, absent, c.contentSize) != nullptr)
    ++absent;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::memchr(c.whole.data() + 1, absent, c.contentSize));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.contentSize));
}

struct Case {
  const char* name;
  const char* from;
  const char* to;
};

// a: absent; b: a rare identifier; c: the densest of the corpus's short
// texts (about one per 100 bytes) and its most common identifier; d: c
// with a replacement four times longer.
const Case kCases[] = {
    {"a_none", "tesvoAbsentName", "tesvoOtherName"},
    {"b_rare", "intptr_t", "intptr_T"},
    {"c_dense", "*", "#"},
    {"c_define", "define", "DEFINE"},
    {"d_dense_longer", "*", "####"},
    {"d_define_longer", "define", "defineDEFINEdefineDEFINE"},
};

// One pass of the engine over the corpus; the bytes of output, counting an
// unchanged file as its own size.
uint64_t replaceAll(const tesvo::PairTable& table, const Corpus& c,
                    bool whole) {
  uint64_t outputSize = 0;
  auto one = [&](const uint8_t* content, uint32_t size) {
    tesvo::OutputBuffer buffer;
    bool replaced = tesvo::replaceText(content, buffer, size, table);
    benchmark::DoNotOptimize(buffer.start);
    outputSize += replaced ? buffer.size() : size;
    if (buffer.failed()) std::abort();
  };
  if (whole) {
    one(c.whole.data() + 1, uint32_t(c.contentSize));
  } else {
    for (const Piece& piece : c.pieces)
      one(c.files.data() + piece.offset, piece.size);
  }
  return outputSize;
}

void replaceBench(benchmark::State& state, Case c, bool wholeWord, bool whole,
                  bool narrow) {
  const Corpus& text = corpus();
  const tesvo::ScanChoice scan{tesvo::ScanKind::kBySize, narrow};
  // The number of accepted occurrences: one byte more per occurrence with
  // a replacement one byte longer than the text.
  std::string longer = std::string(c.from) + "+";
  tesvo::RunSettings settings;
  tesvo::setTexts(settings, c.from, longer, wholeWord);
  uint64_t occurrences =
      replaceAll(tesvo::onePair(c.from, longer, wholeWord, scan), text, whole) -
      text.contentSize;
  const tesvo::PairTable table = tesvo::onePair(c.from, c.to, wholeWord, scan);
  for (auto _ : state) benchmark::DoNotOptimize(replaceAll(table, text, whole));
  state.counters["occurrences"] = double(occurrences);
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(text.contentSize));
}

// Identifiers of the corpus (four bytes or more), each once, in an order
// shuffled with a fixed seed: the first N of them make the table of N
// pairs, so that a larger table holds every smaller one.
const std::vector<std::string>& corpusNames() {
  static const std::vector<std::string> names = [] {
    const Corpus& c = corpus();
    std::unordered_map<std::string, int> seen;
    const uint8_t* p = c.whole.data() + 1;
    const uint8_t* end = p + c.contentSize;
    while (p < end) {
      if (tesvo::delimiterTable[*p] != 0) {
        ++p;
        continue;
      }
      const uint8_t* start = p;
      while (p < end && tesvo::delimiterTable[*p] == 0) ++p;
      if (p - start >= 4 && p - start <= 64) {
        ++seen[std::string(reinterpret_cast<const char*>(start),
                           size_t(p - start))];
      }
    }
    std::vector<std::string> all;
    for (const auto& entry : seen) all.push_back(entry.first);
    std::sort(all.begin(), all.end());
    std::shuffle(all.begin(), all.end(), std::mt19937(20261220));
    return all;
  }();
  return names;
}

// A table of the first `count` names, each renamed to one a byte longer.
tesvo::PairTable namesTable(size_t count, bool wholeWord,
                            const std::string& added, tesvo::ScanChoice scan) {
  const std::vector<std::string>& names = corpusNames();
  std::vector<tesvo::Pair> pairs;
  std::vector<std::string> rows;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    pairs.push_back(tesvo::Pair{names[i], names[i] + added, uint32_t(i)});
    rows.push_back(names[i]);
  }
  return tesvo::PairTable(std::move(pairs), std::move(rows), wholeWord, scan);
}

void tableBench(benchmark::State& state, size_t count, bool wholeWord,
                tesvo::ScanKind kind, bool narrow) {
  const Corpus& text = corpus();
  const tesvo::ScanChoice scan{kind, narrow};
  uint64_t occurrences =
      replaceAll(namesTable(count, wholeWord, "+", scan), text, false) -
      text.contentSize;
  const tesvo::PairTable table = namesTable(count, wholeWord, "_", scan);
  for (auto _ : state) benchmark::DoNotOptimize(replaceAll(table, text, false));
  state.counters["occurrences"] = double(occurrences);
  state.counters["pairs"] = double(table.size());
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(text.contentSize));
}

int registerAll() {
  benchmark::RegisterBenchmark("memcpy", memcpyBench);
  benchmark::RegisterBenchmark("memcpy_fresh", memcpyFreshBench);
  benchmark::RegisterBenchmark("memchr", memchrBench);
  for (int whole = 0; whole < 2; ++whole) {
    for (const Case& c : kCases) {
      for (int wholeWord = 1; wholeWord >= 0; --wholeWord) {
        std::string name = std::string("replace/") +
                           (whole ? "whole/" : "files/") + c.name +
                           (wholeWord ? "/word" : "/plain");
        benchmark::RegisterBenchmark(name.c_str(), replaceBench, c,
                                     wholeWord != 0, whole != 0, false);
        // The 16-byte scan, for processors without AVX2.
        if (!whole) {
          benchmark::RegisterBenchmark((name + "/sse2").c_str(), replaceBench,
                                       c, wholeWord != 0, false, true);
        }
      }
    }
  }
  // Tables of identifiers of the corpus, one call per file.
  for (size_t count : {1, 5, 10, 100, 1000, 10000}) {
    for (int wholeWord = 1; wholeWord >= 0; --wholeWord) {
      std::string name = "table/files/" + std::to_string(count) +
                         (wholeWord ? "/word" : "/plain");
      benchmark::RegisterBenchmark(name.c_str(), tableBench, count,
                                   wholeWord != 0, tesvo::ScanKind::kBySize,
                                   false);
    }
  }
  // Each scan forced over the sizes where the choice between them is
  // made, and the narrower blocks.
  for (size_t count : {2, 5, 10, 16, 24, 32, 64}) {
    const std::string base = "scan/files/" + std::to_string(count) + "/word";
    benchmark::RegisterBenchmark((base + "/filtered").c_str(), tableBench,
                                 count, true, tesvo::ScanKind::kFiltered,
                                 false);
    benchmark::RegisterBenchmark((base + "/filtered/sse2").c_str(), tableBench,
                                 count, true, tesvo::ScanKind::kFiltered, true);
    benchmark::RegisterBenchmark((base + "/hashed").c_str(), tableBench, count,
                                 true, tesvo::ScanKind::kHashed, false);
    benchmark::RegisterBenchmark((base + "/words").c_str(), tableBench, count,
                                 true, tesvo::ScanKind::kWords, false);
    benchmark::RegisterBenchmark((base + "/words/sse2").c_str(), tableBench,
                                 count, true, tesvo::ScanKind::kWords, true);
  }
  return 0;
}

const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
