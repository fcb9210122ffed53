// The pairs of a run: what is searched for and what takes its place.
#ifndef TESVO_PAIR_TABLE_H_
#define TESVO_PAIR_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tesvo {

// One rename: FROM (1-255 bytes, any bytes but NUL never occurs in a
// typed string; a table may hold any byte) -> TO (0-255 bytes).
struct Pair {
  std::string from;
  std::string to;
  uint32_t row = 0;  // the table row it stands for: its "not found:" line
  // Other rows whose spellings gave this very pair: found with it.
  std::vector<uint32_t> alsoRows = {};
};

struct CompiledTable;

// Which scan a table of pairs gets.
enum class ScanKind {
  kBySize,    // chosen by the size of the table
  kSingle,    // one pattern, by its first and last bytes (a table of one)
  kFiltered,  // a block filter on the first and last bytes of each FROM
  kHashed,    // each position through a prefix filter and hashed buckets
  kWords,     // whole words of identifier FROMs: each identifier looked up
};

// How a table is scanned: the tool always takes the default, the tests and
// the benchmarks name each scan.  A kind that cannot serve the table (the
// single scan for several pairs, the words for a FROM that is no
// identifier) falls back to the choice by size.
struct ScanChoice {
  ScanKind kind = ScanKind::kBySize;
  // The narrower block scan even where the processor has a wider one.
  bool narrow = false;
};

// The pairs in force, compiled once for the scan; copies share the
// compiled form (cheap to copy), read-only, safe on many threads at once.
class PairTable {
 public:
  PairTable();  // no pairs
  // `pairs` in table order, no two with the same FROM (the caller has
  // already dropped repeats and reported clashes).  `rowNames[r]` is the
  // FROM that the "not found: " line of row r names.
  PairTable(std::vector<Pair> pairs, std::vector<std::string> rowNames,
            bool wordSearch, ScanChoice scan = ScanChoice());
  size_t size() const;
  const Pair& pair(size_t i) const;
  size_t rowCount() const;
  const std::string& rowName(size_t r) const;
  bool wordSearch() const;
  // Guard zeros needed after the content: the length of the longest FROM.
  size_t longestFrom() const;

  // The engine's compiled form; nullptr for no pairs.
  const CompiledTable* compiled() const { return compiled_.get(); }

 private:
  std::shared_ptr<const CompiledTable> compiled_;
};

// A table of the one pair `from` -> `to`, row name `from`.
PairTable onePair(const std::string& from, const std::string& to,
                  bool wordSearch, ScanChoice scan = ScanChoice());

}  // namespace tesvo

#endif  // TESVO_PAIR_TABLE_H_
