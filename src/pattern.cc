#include "pattern.h"

#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "replace.h"

namespace tesvo {

namespace {

std::string pcre2Message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer),
                     static_cast<size_t>(length));
}

bool isWordByte(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '_';
}

struct FreeCode {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

}  // namespace

namespace {

bool isAsciiAlnum(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9');
}

// Past the class that opens at pattern[i] ('['): the index after its
// closing ']', or npos where it holds what the reading does not follow.
size_t pastClass(const std::string& pattern, size_t i) {
  const size_t size = pattern.size();
  ++i;
  if (i < size && pattern[i] == '^') ++i;
  if (i < size && pattern[i] == ']') ++i;  // a leading ']' is one of the class
  while (i < size) {
    const uint8_t c = static_cast<uint8_t>(pattern[i]);
    if (c == ']') return i + 1;
    if (c == '\\') {
      if (i + 1 >= size || isAsciiAlnum(static_cast<uint8_t>(pattern[i + 1])) ||
          static_cast<uint8_t>(pattern[i + 1]) >= 0x80) {
        return std::string::npos;
      }
      i += 2;
    } else if (c == '[' && i + 1 < size &&
               (pattern[i + 1] == ':' || pattern[i + 1] == '.' ||
                pattern[i + 1] == '=')) {
      const size_t close =
          pattern.find(std::string(1, pattern[i + 1]) + "]", i + 2);
      if (close == std::string::npos) return std::string::npos;
      i = close + 2;
    } else {
      ++i;
    }
  }
  return std::string::npos;
}

// Whether the group opening at pattern[i] ('(') is one the reading
// follows: a plain, non-capturing or named group.  *body: where its
// contents start.
bool plainGroup(const std::string& pattern, size_t i, size_t* body) {
  const size_t size = pattern.size();
  if (i + 1 >= size) return false;
  if (pattern[i + 1] == '*') return false;  // a verb
  if (pattern[i + 1] != '?') {
    *body = i + 1;
    return true;
  }
  if (i + 2 >= size) return false;
  const char kind = pattern[i + 2];
  if (kind == ':') {
    *body = i + 3;
    return true;
  }
  size_t name = std::string::npos;
  char close = '>';
  if (kind == '<' || kind == '\'') {
    name = i + 3;
    close = kind == '<' ? '>' : '\'';
  } else if (kind == 'P' && i + 3 < size && pattern[i + 3] == '<') {
    name = i + 4;
  }
  if (name == std::string::npos || name >= size) return false;
  // (?<= and (?<! are lookbehinds; a name starts with a letter or '_'.
  size_t j = name;
  while (j < size && isWordByte(static_cast<uint8_t>(pattern[j]))) ++j;
  if (j == name || j >= size || pattern[j] != close) return false;
  if (pattern[name] >= '0' && pattern[name] <= '9') return false;
  *body = j + 1;
  return true;
}

}  // namespace

namespace {

// The most strings a reading keeps for one part of a pattern, and the
// length past which a longer literal passes over hardly more files.
constexpr size_t kMostLiterals = 16;
constexpr size_t kLongEnough = 16;
constexpr size_t kLongestLiteral = 255;

// What the reading knows of one part of a pattern.
struct Reading {
  // `exact`: the part matches these strings and nothing else.
  bool exact = false;
  std::vector<std::string> matches;
  // Every match of the part holds one of these (none: nothing known).
  std::vector<std::string> required;
};

// How much a set of required strings tells: the shortest of them, as far
// as length helps; then the fewer the better.
bool betterLiterals(const std::vector<std::string>& a,
                    const std::vector<std::string>& b) {
  if (a.empty()) return false;
  if (b.empty()) return true;
  auto shortest = [](const std::vector<std::string>& set) {
    size_t least = SIZE_MAX;
    for (const std::string& s : set) least = std::min(least, s.size());
    return std::min(least, kLongEnough);
  };
  const size_t lengthA = shortest(a);
  const size_t lengthB = shortest(b);
  if (lengthA != lengthB) return lengthA > lengthB;
  return a.size() < b.size();
}

// Each string of `a` followed by each of `b`; false when that makes more
// strings, or longer ones, than a reading keeps.
bool concatenate(const std::vector<std::string>& a,
                 const std::vector<std::string>& b,
                 std::vector<std::string>* out) {
  if (a.size() * b.size() > kMostLiterals) return false;
  std::vector<std::string> made;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() > kLongestLiteral) return false;
      made.push_back(x + y);
    }
  }
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  *out = std::move(made);
  return true;
}

bool holdsEmpty(const std::vector<std::string>& set) {
  for (const std::string& s : set) {
    if (s.empty()) return true;
  }
  return false;
}

// Reads a pattern as far as it is sure of what each part matches: literal
// bytes, escaped punctuation, classes, plain, non-capturing and named
// groups with their alternatives, and quantifiers.  Anything else (an
// inline option, a verb, a lookaround, \Q...\E, \K, an escape it does not
// know) makes it give up on the whole pattern.
class LiteralReader {
 public:
  explicit LiteralReader(const std::string& pattern) : pattern_(pattern) {}

  std::vector<std::string> read() {
    Reading whole = alternatives();
    if (!good_ || i_ != pattern_.size()) return std::vector<std::string>();
    if (holdsEmpty(whole.required)) return std::vector<std::string>();
    return whole.required;
  }

 private:
  uint8_t at(size_t i) const { return static_cast<uint8_t>(pattern_[i]); }

  // Alternatives up to a ')' or the end.
  Reading alternatives() {
    Reading all = sequence();
    while (good_ && i_ < pattern_.size() && pattern_[i_] == '|') {
      ++i_;
      Reading next = sequence();
      if (all.exact && next.exact) {
        all.matches.insert(all.matches.end(), next.matches.begin(),
                           next.matches.end());
        std::sort(all.matches.begin(), all.matches.end());
        all.matches.erase(std::unique(all.matches.begin(), all.matches.end()),
                          all.matches.end());
        all.exact = all.matches.size() <= kMostLiterals;
        if (!all.exact) all.matches.clear();
      } else {
        all.exact = false;
        all.matches.clear();
      }
      if (all.required.empty() || next.required.empty() ||
          all.required.size() + next.required.size() > kMostLiterals) {
        all.required.clear();
      } else {
        all.required.insert(all.required.end(), next.required.begin(),
                            next.required.end());
        std::sort(all.required.begin(), all.required.end());
        all.required.erase(
            std::unique(all.required.begin(), all.required.end()),
            all.required.end());
      }
    }
    return all;
  }

  // Atoms, each with its quantifiers, up to a '|', a ')' or the end.
  Reading sequence() {
    std::vector<Reading> atoms;
    while (good_ && i_ < pattern_.size() && pattern_[i_] != '|' &&
           pattern_[i_] != ')') {
      size_t least = 0;
      if (quantifier(&least)) {
        if (atoms.empty()) {
          good_ = false;
          break;
        }
        Reading& last = atoms.back();
        last.exact = false;
        last.matches.clear();
        if (least == 0) last.required.clear();
        continue;
      }
      atoms.push_back(atom());
    }
    Reading result;
    if (!good_) return result;
    // Exact as a whole where every atom is.
    result.exact = true;
    result.matches.assign(1, std::string());
    for (const Reading& a : atoms) {
      if (!a.exact ||
          !concatenate(result.matches, a.matches, &result.matches)) {
        result.exact = false;
        result.matches.clear();
        break;
      }
    }
    // Required: the best of each atom's own, and of the runs of exact
    // atoms, each run from each of its atoms on as far as it pays.
    for (size_t start = 0; start < atoms.size(); ++start) {
      if (!atoms[start].exact) {
        if (!holdsEmpty(atoms[start].required) &&
            betterLiterals(atoms[start].required, result.required))
          result.required = atoms[start].required;
        continue;
      }
      std::vector<std::string> run(1, std::string());
      for (size_t end = start; end < atoms.size() && atoms[end].exact; ++end) {
        if (!concatenate(run, atoms[end].matches, &run)) break;
        if (!holdsEmpty(run) && betterLiterals(run, result.required))
          result.required = run;
        size_t shortest = SIZE_MAX;
        for (const std::string& s : run)
          shortest = std::min(shortest, s.size());
        if (shortest >= kLongEnough) break;
      }
    }
    return result;
  }

  // A quantifier at the position: true with the least count it allows
  // (0 where the reading is not sure), and the position past it.  A brace
  // that holds only digits, commas and blanks is taken for one.
  bool quantifier(size_t* least) {
    const uint8_t c = at(i_);
    if (c == '*' || c == '?') {
      *least = 0;
      ++i_;
      return true;
    }
    if (c == '+') {
      *least = 1;
      ++i_;
      return true;
    }
    if (c != '{') return false;
    size_t j = i_ + 1;
    while (j < pattern_.size() &&
           ((at(j) >= '0' && at(j) <= '9') || at(j) == ',' || at(j) == ' ' ||
            at(j) == '\t'))
      ++j;
    if (j >= pattern_.size() || pattern_[j] != '}') return false;
    size_t count = 0;
    size_t k = i_ + 1;
    while (k < j && at(k) >= '0' && at(k) <= '9' && count < 1000)
      count = count * 10 + (at(k++) - '0');
    *least = count;
    i_ = j + 1;
    return true;
  }

  // One atom at the position, and the position past it.
  Reading atom() {
    Reading known;
    const uint8_t c = at(i_);
    if (c == '\\') {
      if (i_ + 1 >= pattern_.size() || at(i_ + 1) >= 0x80) {
        good_ = false;
        return known;
      }
      const uint8_t escaped = at(i_ + 1);
      i_ += 2;
      if (!isAsciiAlnum(escaped)) {
        known.exact = true;
        known.matches.assign(1, std::string(1, static_cast<char>(escaped)));
        known.required = known.matches;
        return known;
      }
      // A back reference: whatever its group matched.
      if (escaped >= '0' && escaped <= '9') {
        while (i_ < pattern_.size() && at(i_) >= '0' && at(i_) <= '9') ++i_;
        return known;
      }
      // One character of a kind, or a place: nothing more follows.
      static const char kSimple[] = "dDwWsShHvVRbBAzZGntrfea";
      if (std::strchr(kSimple, escaped) == nullptr ||
          (i_ < pattern_.size() && pattern_[i_] == '{')) {
        good_ = false;
      }
      return known;
    }
    if (c == '[') {
      const size_t past = pastClass(pattern_, i_);
      if (past == std::string::npos) {
        good_ = false;
        return known;
      }
      i_ = past;
      return known;
    }
    if (c == '(') {
      size_t body = 0;
      if (!plainGroup(pattern_, i_, &body)) {
        good_ = false;
        return known;
      }
      i_ = body;
      known = alternatives();
      if (!good_ || i_ >= pattern_.size() || pattern_[i_] != ')') {
        good_ = false;
        return Reading();
      }
      ++i_;
      return known;
    }
    ++i_;
    // Any byte, a line's start or end, a brace that is no quantifier.
    if (c == '.' || c == '^' || c == '$' || c == '{' || c == '}') return known;
    known.exact = true;
    known.matches.assign(1, std::string(1, static_cast<char>(c)));
    known.required = known.matches;
    return known;
  }

  const std::string& pattern_;
  size_t i_ = 0;
  bool good_ = true;
};

}  // namespace

std::vector<std::string> requiredLiterals(const std::string& pattern) {
  return LiteralReader(pattern).read();
}

struct CompiledPatterns {
  struct Row {
    std::unique_ptr<pcre2_code, FreeCode> code;
    std::string to;
    bool utf = false;
    bool jitted = false;
    uint32_t minLength = 1;   // no match is shorter
    uint32_t references = 0;  // of groups, in the template
    // Every match holds one of these; none: not known.
    std::vector<std::string> literals;
  };
  std::vector<Row> rows;
};

namespace {

// Checks the template `to` as pcre2_substitute() reads it (without its
// extended syntax): every group it names must be one of `code`'s.  Empty
// when it is good; else the text of its fault.
std::string checkTemplate(const pcre2_code* code, const std::string& to,
                          uint32_t* references) {
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const size_t size = to.size();
  auto bad = [&](size_t offset, int error) {
    return "bad template at offset " + std::to_string(offset) + " (" +
           pcre2Message(error) + ")";
  };
  for (size_t i = 0; i < size; ++i) {
    if (to[i] != '$') continue;
    const size_t dollar = i;
    if (++i >= size) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
    if (to[i] == '$') continue;
    bool braced = false;
    if (to[i] == '{') {
      braced = true;
      if (++i >= size) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
    }
    bool star = false;
    if (to[i] == '*') {
      star = true;
      if (++i >= size) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
    }
    std::string name;
    uint32_t number = 0;
    bool numbered = false;
    const uint8_t first = static_cast<uint8_t>(to[i]);
    if (!star && first >= '0' && first <= '9') {
      numbered = true;
      while (i < size && to[i] >= '0' && to[i] <= '9') {
        number = number * 10 + static_cast<uint32_t>(to[i] - '0');
        if (number > 0xffff) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
        ++i;
      }
    } else {
      while (i < size && isWordByte(static_cast<uint8_t>(to[i]))) {
        name += to[i];
        if (name.size() > 32) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
        ++i;
      }
      if (name.empty()) return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
    }
    if (braced) {
      if (i >= size || to[i] != '}')
        return bad(dollar, PCRE2_ERROR_REPMISSINGBRACE);
    } else {
      --i;  // the loop steps past the last byte of the reference
    }
    const std::string reference = to.substr(dollar, i + 1 - dollar);
    if (star) {
      if (name != "MARK") return bad(dollar, PCRE2_ERROR_BADREPESCAPE);
      continue;
    }
    const bool known =
        numbered ? number <= groups
                 : pcre2_substring_number_from_name(
                       code, reinterpret_cast<PCRE2_SPTR>(name.c_str())) !=
                       PCRE2_ERROR_NOSUBSTRING;
    if (!known)
      return "the template names a group the pattern does not have (" +
             reference + ")";
    ++*references;
  }
  return std::string();
}

}  // namespace

PatternSet::~PatternSet() = default;

size_t PatternSet::size() const { return compiled_->rows.size(); }

bool PatternSet::jitted() const {
  for (const CompiledPatterns::Row& row : compiled_->rows) {
    if (!row.jitted) return false;
  }
  return true;
}

uint64_t PatternSet::growthBound(uint64_t size) const {
  uint64_t most = 0;
  for (const CompiledPatterns::Row& row : compiled_->rows) {
    const uint64_t matches = size / row.minLength + 1;
    uint64_t bound = matches * row.to.size();
    if (row.references > 1) bound += uint64_t{row.references - 1} * size;
    most = std::max(most, bound);
  }
  return most;
}

bool PatternSet::mayHoldMatch(const uint8_t* bytes, uint32_t size) const {
  if (!prefiltered()) return true;
  return hasOccurrence(bytes, size, literals_);
}

std::shared_ptr<const PatternSet> PatternSet::compile(
    const std::vector<PatternRow>& rows, bool wordSearch, PatternFault* fault,
    bool prefilter) {
  std::shared_ptr<PatternSet> set(new PatternSet());
  set->wordSearch_ = wordSearch;
  set->compiled_ = std::make_unique<CompiledPatterns>();
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context != nullptr) pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  auto failed = [&](size_t row, bool inTemplate, std::string text) {
    fault->failed = true;
    fault->row = row;
    fault->inTemplate = inTemplate;
    fault->text = std::move(text);
    pcre2_compile_context_free(context);
    return nullptr;
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string& from = rows[r].from;
    auto compileWith = [&](uint32_t options, int* error, PCRE2_SIZE* offset) {
      return std::unique_ptr<pcre2_code, FreeCode>(
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(from.data()), from.size(),
                        PCRE2_MULTILINE | options, error, offset, context));
    };
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, FreeCode> code =
        compileWith(0, &error, &offset);
    if (!code) {
      return failed(r, false,
                    "bad pattern at offset " + std::to_string(offset) + " (" +
                        pcre2Message(error) + ")");
    }
    uint32_t options = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_ALLOPTIONS, &options);
    const bool utf = (options & PCRE2_UTF) != 0;
    // A pattern that asked for UTF meets files that are not: bytes that
    // are no UTF-8 simply match nothing.
    if (utf) {
      code = compileWith(PCRE2_MATCH_INVALID_UTF, &error, &offset);
      if (!code) {
        return failed(r, false,
                      "bad pattern at offset " + std::to_string(offset) + " (" +
                          pcre2Message(error) + ")");
      }
    }
    uint32_t matchesEmpty = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_MATCHEMPTY, &matchesEmpty);
    if (matchesEmpty != 0)
      return failed(r, false, "the pattern can match an empty string");
    CompiledPatterns::Row row;
    std::string templateFault =
        checkTemplate(code.get(), rows[r].to, &row.references);
    if (!templateFault.empty())
      return failed(r, true, std::move(templateFault));
    pcre2_pattern_info(code.get(), PCRE2_INFO_MINLENGTH, &row.minLength);
    row.minLength = std::max<uint32_t>(row.minLength, 1);
    row.jitted = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
    row.code = std::move(code);
    row.to = rows[r].to;
    row.utf = utf;
    // A caseless or extended pattern reads its bytes otherwise.
    if ((options & (PCRE2_CASELESS | PCRE2_EXTENDED | PCRE2_EXTENDED_MORE |
                    PCRE2_LITERAL)) == 0)
      row.literals = requiredLiterals(from);
    set->compiled_->rows.push_back(std::move(row));
  }
  pcre2_compile_context_free(context);
  // The prefilter only where it can pass a content over: every row has
  // literals.  Rows with the same one share it.
  std::vector<Pair> literals;
  std::unordered_set<std::string> known;
  bool everyRow = prefilter && !set->compiled_->rows.empty();
  for (size_t r = 0; r < set->compiled_->rows.size() && everyRow; ++r) {
    const std::vector<std::string>& own = set->compiled_->rows[r].literals;
    everyRow = !own.empty();
    for (const std::string& literal : own) {
      if (known.insert(literal).second) {
        literals.push_back(Pair{literal, std::string(),
                                static_cast<uint32_t>(literals.size())});
      }
    }
  }
  if (everyRow) {
    std::vector<std::string> names;
    for (const Pair& pair : literals) names.push_back(pair.from);
    set->literals_ = PairTable(std::move(literals), std::move(names), false);
  }
  return set;
}

namespace {

struct FreeMatchData {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct FreeMatchContext {
  void operator()(pcre2_match_context* context) const {
    pcre2_match_context_free(context);
  }
};
struct FreeJitStack {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

// The JIT's own stack when the one on the machine stack is too small.
constexpr size_t kJitStackStart = size_t{32} << 10;
constexpr size_t kJitStackMost = size_t{8} << 20;

// One search through a content: each row's next counted match, kept until
// the scan passes its start.
class Search {
 public:
  Search(const PatternSet& set, const uint8_t* input, size_t size,
         const PatternLimits& limits)
      : set_(set), input_(input), size_(size), limits_(limits) {}

  PatternResult prepare() {
    context_.reset(pcre2_match_context_create(nullptr));
    if (!context_) return PatternResult::kNoMemory;
    pcre2_set_match_limit(context_.get(), limits_.match);
    pcre2_set_depth_limit(context_.get(), limits_.depth);
    pcre2_set_heap_limit(context_.get(), limits_.heapKiB);
    const std::vector<CompiledPatterns::Row>& rows = set_.compiled().rows;
    states_.resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      states_[r].data.reset(
          pcre2_match_data_create_from_pattern(rows[r].code.get(), nullptr));
      if (!states_[r].data) return PatternResult::kNoMemory;
    }
    return PatternResult::kReplaced;
  }

  // The next match from `position` on, of the leftmost start, the longest
  // there, the earliest row: *row set, or kNone.
  PatternResult next(size_t position, size_t* row) {
    bool any = false;
    for (size_t r = 0; r < states_.size(); ++r) {
      State& state = states_[r];
      if (state.done) continue;
      if (!state.found || state.start < position) {
        const PatternResult result = find(r, position);
        if (result != PatternResult::kReplaced) return result;
        if (state.done) continue;
      }
      if (!any || state.start < states_[*row].start ||
          (state.start == states_[*row].start &&
           state.end > states_[*row].end)) {
        *row = r;
        any = true;
      }
    }
    return any ? PatternResult::kReplaced : PatternResult::kNone;
  }

  // The match of `row` that starts at `position`, as a search would have
  // found it there: it is then that row's match.
  PatternResult matchAt(size_t row, size_t position) {
    State& state = states_[row];
    if (state.found && state.start == position) return PatternResult::kReplaced;
    const int rc =
        match(set_.compiled().rows[row], state, position, PCRE2_ANCHORED);
    state.found = false;
    if (rc == PCRE2_ERROR_NOMEMORY) return PatternResult::kNoMemory;
    if (rc == PCRE2_ERROR_NOMATCH) return PatternResult::kNone;
    if (rc < 0) return PatternResult::kTooComplex;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data.get());
    state.start = ovector[0];
    state.end = ovector[1];
    state.found = true;
    return PatternResult::kReplaced;
  }

  size_t start(size_t row) const { return states_[row].start; }
  size_t end(size_t row) const { return states_[row].end; }

  // The template of `row` expanded for its match, into *text.
  PatternResult expand(size_t row, std::string* text) {
    const CompiledPatterns::Row& compiled = set_.compiled().rows[row];
    const uint32_t options =
        PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
        PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    if (text->size() < compiled.to.size() + 64)
      text->resize(compiled.to.size() + 64);
    for (int tries = 0; tries < 2; ++tries) {
      PCRE2_SIZE length = text->size();
      const int rc = pcre2_substitute(
          compiled.code.get(), input_, size_, states_[row].start, options,
          states_[row].data.get(), context_.get(),
          reinterpret_cast<PCRE2_SPTR>(compiled.to.data()), compiled.to.size(),
          reinterpret_cast<PCRE2_UCHAR*>(&(*text)[0]), &length);
      if (rc >= 0) {
        text->resize(length);
        return PatternResult::kReplaced;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return PatternResult::kNoMemory;
      // The length needed, with room for the terminating zero.
      text->resize(length + 1);
    }
    return PatternResult::kNoMemory;
  }

 private:
  struct State {
    std::unique_ptr<pcre2_match_data, FreeMatchData> data;
    size_t start = 0;
    size_t end = 0;
    bool found = false;
    bool done = false;
  };

  bool counts(size_t start, size_t end) const {
    if (end == start) return false;
    if (!set_.wordSearch()) return true;
    if (start > 0 && delimiterTable[input_[start - 1]] == 0) return false;
    if (end < size_ && delimiterTable[input_[end]] == 0) return false;
    return true;
  }

  int match(const CompiledPatterns::Row& row, State& state, size_t position,
            uint32_t options = 0) {
    int rc = pcre2_match(row.code.get(), input_, size_, position, options,
                         state.data.get(), context_.get());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !jitStack_) {
      jitStack_.reset(
          pcre2_jit_stack_create(kJitStackStart, kJitStackMost, nullptr));
      if (!jitStack_) return PCRE2_ERROR_NOMEMORY;
      pcre2_jit_stack_assign(context_.get(), nullptr, jitStack_.get());
      rc = pcre2_match(row.code.get(), input_, size_, position, options,
                       state.data.get(), context_.get());
    }
    return rc;
  }

  // Row r's first counted match from `position` on.
  PatternResult find(size_t r, size_t position) {
    const CompiledPatterns::Row& row = set_.compiled().rows[r];
    State& state = states_[r];
    state.found = false;
    while (position <= size_) {
      const int rc = match(row, state, position);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc == PCRE2_ERROR_NOMEMORY) return PatternResult::kNoMemory;
      if (rc < 0) return PatternResult::kTooComplex;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data.get());
      const size_t start = ovector[0];
      const size_t end = ovector[1];
      if (start >= size_ || end < start) break;
      if (counts(start, end)) {
        state.start = start;
        state.end = end;
        state.found = true;
        return PatternResult::kReplaced;
      }
      position = start + 1;
      // In UTF mode a search starts on a character's first byte.
      if (row.utf) {
        while (position < size_ && (input_[position] & 0xC0) == 0x80)
          ++position;
      }
    }
    state.done = true;
    return PatternResult::kReplaced;
  }

  const PatternSet& set_;
  const uint8_t* input_;
  size_t size_;
  PatternLimits limits_;
  std::unique_ptr<pcre2_match_context, FreeMatchContext> context_;
  std::unique_ptr<pcre2_jit_stack, FreeJitStack> jitStack_;
  std::vector<State> states_;
};

}  // namespace

PatternResult replacePatterns(const PatternSet& set, const uint8_t* input,
                              size_t size, OutputBuffer& output,
                              std::vector<PatternEdit>* edits,
                              std::vector<uint8_t>* foundRows,
                              const PatternLimits& limits) {
  Search search(set, input, size, limits);
  PatternResult result = search.prepare();
  if (result != PatternResult::kReplaced) return result;
  bool replaced = false;
  size_t copied = 0;
  std::string text;
  for (size_t position = 0; position < size;) {
    size_t row = 0;
    result = search.next(position, &row);
    if (result == PatternResult::kNone) break;
    if (result != PatternResult::kReplaced) {
      if (replaced) output.release();
      return result;
    }
    result = search.expand(row, &text);
    if (result != PatternResult::kReplaced) {
      if (replaced) output.release();
      return result;
    }
    const size_t start = search.start(row);
    const size_t end = search.end(row);
    if (!replaced) {
      output.resetToHold(OutputBuffer::kGrowthStep, size);
      replaced = true;
    }
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
      output.release();
      return PatternResult::kNoMemory;
    }
    output.append(input + copied, static_cast<uint32_t>(start - copied));
    output.append(reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()));
    if (edits != nullptr) {
      edits->push_back(PatternEdit{static_cast<uint32_t>(start),
                                   static_cast<uint32_t>(end - start),
                                   static_cast<uint32_t>(row), text});
    }
    if (foundRows != nullptr && row < foundRows->size()) (*foundRows)[row] = 1;
    copied = end;
    position = end;
  }
  if (!replaced) return PatternResult::kNone;
  output.append(input + copied, static_cast<uint32_t>(size - copied));
  return PatternResult::kReplaced;
}

namespace {

const char kTooComplex[] = "pattern too complex for this file";
const char kNoMemory[] = "not enough memory for the pattern";

// The search through one text, kept with it.
class SearchState final : public TextState {
 public:
  SearchState(const PatternSet& set, const Text& text)
      : search(set, text.bytes, text.size, PatternLimits()) {}
  Search search;
  bool ready = false;
  bool passedOver = false;  // the prefilter found no row's literal
};

// The text's search, prepared; nullptr with `text.failure` set when it
// could not be.
Search* searchOf(const PatternSet& set, Text& text) {
  if (!text.state) text.state = std::make_unique<SearchState>(set, text);
  auto* state = dynamic_cast<SearchState*>(text.state.get());
  if (state == nullptr) return nullptr;
  if (!state->ready) {
    state->passedOver = !set.mayHoldMatch(text.bytes, text.size);
    if (state->passedOver) {
      state->ready = true;
      return &state->search;
    }
    if (state->search.prepare() != PatternResult::kReplaced) {
      text.failure = kNoMemory;
      return nullptr;
    }
    state->ready = true;
  }
  return &state->search;
}

Scan failedWith(Text& text, PatternResult result) {
  text.failure = result == PatternResult::kTooComplex ? kTooComplex : kNoMemory;
  return Scan::kFailed;
}

}  // namespace

Scan PatternMatcher::next(Text& text, uint32_t from, Occurrence* match) const {
  Search* search = searchOf(*set_, text);
  if (search == nullptr) return Scan::kFailed;
  if (static_cast<SearchState*>(text.state.get())->passedOver)
    return Scan::kNone;
  size_t row = 0;
  const PatternResult result = search->next(from, &row);
  if (result == PatternResult::kNone) return Scan::kNone;
  if (result != PatternResult::kReplaced) return failedWith(text, result);
  match->position = static_cast<uint32_t>(search->start(row));
  match->length = static_cast<uint32_t>(search->end(row) - search->start(row));
  match->pair = static_cast<uint32_t>(row);
  return Scan::kFound;
}

void PatternMatcher::replacement(Text& text, const Occurrence& match,
                                 std::string* out) const {
  Search* search = searchOf(*set_, text);
  if (search == nullptr || match.pair >= set_->size()) return;
  if (static_cast<SearchState*>(text.state.get())->passedOver) return;
  if (search->matchAt(match.pair, match.position) != PatternResult::kReplaced)
    return;
  std::string expanded;
  if (search->expand(match.pair, &expanded) == PatternResult::kReplaced)
    *out += expanded;
}

Scan PatternMatcher::replaceAll(Text& text, OutputBuffer& output,
                                std::vector<Occurrence>* occurrences,
                                std::vector<uint8_t>* foundRules) const {
  if (!set_->mayHoldMatch(text.bytes, text.size)) return Scan::kNone;
  std::vector<PatternEdit> edits;
  const PatternResult result =
      replacePatterns(*set_, text.bytes, text.size, output,
                      occurrences != nullptr ? &edits : nullptr, foundRules);
  if (result == PatternResult::kNone) return Scan::kNone;
  if (result != PatternResult::kReplaced) {
    output.release();
    return failedWith(text, result);
  }
  if (occurrences != nullptr) {
    for (const PatternEdit& edit : edits) {
      occurrences->push_back(Occurrence{edit.position, edit.length, edit.row});
    }
  }
  return Scan::kFound;
}

Scan PatternMatcher::mayMatch(Text& text) const {
  if (!set_->prefiltered()) return Matcher::mayMatch(text);
  return set_->mayHoldMatch(text.bytes, text.size) ? Scan::kFound : Scan::kNone;
}

}  // namespace tesvo
