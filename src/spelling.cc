/*
 * Splits a name into words and joins them again in each of the four styles, then widens a table of
 * typed pairs with the results. spellingsOf strips the outer underscores, has wordsOf cut what is
 * left, and builds all four forms in one pass. addSpellings spells FROM and TO of a row alike and
 * pairs them form by form. It looks up typed FROMs before kept spellings, so all typed rows must
 * be indexed before the first row is spelled.
 */
#include "spelling.h"

#include <unordered_map>

#include "pair_file.h"

namespace tesvo {

namespace {

// Plain byte ranges, independent of the locale: the bytes of a multibyte UTF-8 character are
// neither letters nor digits here.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toUpper(char c) {
  return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
char toLower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Cuts by looking one byte back and one ahead. In getHTTPResponse, H follows a lower-case t and
// starts a word; T, T and P follow capitals with no lower-case letter next; R follows P with e
// next and starts another: get, HTTP, Response. Empty words are never stored, which spellingsOf
// relies on.
std::vector<std::string> wordsOf(const std::string& core) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < core.size(); ++i) {
    const char c = core[i];
    if (c == '_') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      word.clear();
      continue;
    }
    if (isUpper(c) && !word.empty()) {
      // A non-empty `word` means i > 0 and that the byte before is no '_'.
      const char before = core[i - 1];
      const bool lowerNext = i + 1 < core.size() && isLower(core[i + 1]);
      // After a digit only a capitalised word starts a new one, so
      // MD5SUM stays one word and MD5Sum is two.
      const bool startsWord =
          isLower(before) ||
          ((isDigit(before) || isUpper(before)) && lowerNext);
      if (startsWord) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string lowered(std::string word) {
  for (char& c : word) c = toLower(c);
  return word;
}

std::string raised(std::string word) {
  for (char& c : word) c = toUpper(c);
  return word;
}

std::string capitalised(const std::string& word) {
  std::string out = lowered(word);
  if (!out.empty()) out[0] = toUpper(out[0]);
  return out;
}

// Keeps each row once, in order of arrival: a row whose spellings coincide (X is both screaming
// and Pascal for x) may report itself twice.
void addRow(std::vector<uint32_t>* rows, uint32_t row) {
  for (uint32_t known : *rows) {
    if (known == row) return;
  }
  rows->push_back(row);
}

}  // namespace

bool isSpellable(const std::string& name) {
  bool letter = false;
  for (char c : name) {
    if (isUpper(c) || isLower(c)) {
      letter = true;
    } else if (!isDigit(c) && c != '_') {
      return false;
    }
  }
  return letter;
}

Spellings spellingsOf(const std::string& name) {
  const size_t first = name.find_first_not_of('_');
  // Without this return, a name that is empty or all '_' would make the substr for the core throw.
  if (first == std::string::npos) return Spellings{name, name, name, name};
  const size_t last = name.find_last_not_of('_');
  const std::string lead = name.substr(0, first);
  const std::string trail = name.substr(last + 1);
  const std::vector<std::string> words =
      wordsOf(name.substr(first, last + 1 - first));
  Spellings out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out.snake += '_';
      out.screaming += '_';
      // Two digits side by side would fuse the words (x86_64 is not x8664).
      if (isDigit(words[i - 1].back()) && isDigit(words[i].front())) {
        out.pascal += '_';
        out.camel += '_';
      }
    }
    out.snake += lowered(words[i]);
    out.screaming += raised(words[i]);
    out.pascal += capitalised(words[i]);
    out.camel += i == 0 ? lowered(words[i]) : capitalised(words[i]);
  }
  return Spellings{lead + out.snake + trail, lead + out.screaming + trail,
                   lead + out.pascal + trail, lead + out.camel + trail};
}

std::vector<Pair> addSpellings(const std::vector<Pair>& typed,
                               SpellingFault* fault) {
  *fault = SpellingFault();
  // Each typed FROM: its row, and the other rows whose spellings gave
  // that very pair.
  std::unordered_map<std::string, uint32_t> typedRows;
  // emplace keeps the first row should a FROM come twice.
  for (uint32_t row = 0; row < typed.size(); ++row)
    typedRows.emplace(typed[row].from, row);
  std::vector<std::vector<uint32_t>> typedAlso(typed.size());
  // Each spelling kept so far: where it stands in `pairs`.
  std::unordered_map<std::string, size_t> spelled;
  std::vector<Pair> pairs;
  for (uint32_t row = 0; row < typed.size(); ++row) {
    const Pair& pair = typed[row];
    pairs.push_back(Pair{pair.from, pair.to, row});
    const size_t rowStart = pairs.size() - 1;
    const Spellings from = spellingsOf(pair.from);
    const Spellings to = spellingsOf(pair.to);
    const std::pair<const std::string*, const std::string*> forms[] = {
        {&from.snake, &to.snake},
        {&from.screaming, &to.screaming},
        {&from.pascal, &to.pascal},
        {&from.camel, &to.camel},
    };
    for (const auto& form : forms) {
      const std::string& spellFrom = *form.first;
      const std::string& spellTo = *form.second;
      bool earlierInRow = false;
      for (size_t i = rowStart; i < pairs.size(); ++i) {
        earlierInRow = earlierInRow || pairs[i].from == spellFrom;
      }
      if (earlierInRow) continue;
      auto typedRow = typedRows.find(spellFrom);
      if (typedRow != typedRows.end()) {
        // With another TO the typed pair wins silently, without a clash.
        if (typed[typedRow->second].to == spellTo)
          addRow(&typedAlso[typedRow->second], row);
        continue;
      }
      auto found = spelled.find(spellFrom);
      if (found != spelled.end()) {
        Pair& earlier = pairs[found->second];
        if (earlier.to == spellTo) {
          // One pair for both rows: a match of it finds each of them.
          if (earlier.row != row) addRow(&earlier.alsoRows, row);
          continue;
        }
        fault->kind = SpellingFault::kClash;
        fault->row = row;
        fault->otherRow = earlier.row;
        fault->from = spellFrom;
        return {};
      }
      if (spellFrom.size() > kMaxPairText || spellTo.size() > kMaxPairText) {
        fault->kind = SpellingFault::kTooLong;
        fault->row = row;
        fault->from = spellFrom;
        return {};
      }
      // An index, not a pointer, since push_back may move the pairs; taken before the push, it is
      // the new pair's place.
      spelled.emplace(spellFrom, pairs.size());
      pairs.push_back(Pair{spellFrom, spellTo, row});
    }
  }
  // Done last because a later row can still add to an earlier typed pair: with old>new and
  // Old>New, row 1's snake form reports itself to row 0.
  for (Pair& pair : pairs) {
    if (pair.from == typed[pair.row].from) {
      pair.alsoRows.insert(pair.alsoRows.end(), typedAlso[pair.row].begin(),
                           typedAlso[pair.row].end());
    }
  }
  return pairs;
}

}  // namespace tesvo
