#include "spelling.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tesvo {
namespace {

TEST(SpellingTest, FourSpellingsOfANames) {
  struct Case {
    const char* name;
    const char* snake;
    const char* screaming;
    const char* pascal;
    const char* camel;
  } cases[] = {
      // One name in each spelling gives the same four.
      {"buf_len", "buf_len", "BUF_LEN", "BufLen", "bufLen"},
      {"BUF_LEN", "buf_len", "BUF_LEN", "BufLen", "bufLen"},
      {"BufLen", "buf_len", "BUF_LEN", "BufLen", "bufLen"},
      {"bufLen", "buf_len", "BUF_LEN", "BufLen", "bufLen"},
      // Acronyms at the start, in the middle, at the end, alone.
      {"HTTPServer", "http_server", "HTTP_SERVER", "HttpServer", "httpServer"},
      {"getHTTPResponse", "get_http_response", "GET_HTTP_RESPONSE",
       "GetHttpResponse", "getHttpResponse"},
      {"parseURL", "parse_url", "PARSE_URL", "ParseUrl", "parseUrl"},
      {"IOError", "io_error", "IO_ERROR", "IoError", "ioError"},
      {"fooBAR", "foo_bar", "FOO_BAR", "FooBar", "fooBar"},
      {"ABC", "abc", "ABC", "Abc", "abc"},
      // Digits stay with the word before them; a capital after one starts
      // a word only when a lower-case letter follows it, so each
      // SCREAMING spelling reads back as the same words.
      {"utf8Decode", "utf8_decode", "UTF8_DECODE", "Utf8Decode", "utf8Decode"},
      {"md5sum", "md5sum", "MD5SUM", "Md5sum", "md5sum"},
      {"MD5SUM", "md5sum", "MD5SUM", "Md5sum", "md5sum"},
      {"MD5Sum", "md5_sum", "MD5_SUM", "Md5Sum", "md5Sum"},
      {"Area51Controller", "area51_controller", "AREA51_CONTROLLER",
       "Area51Controller", "area51Controller"},
      {"IPV4ADDR", "ipv4addr", "IPV4ADDR", "Ipv4addr", "ipv4addr"},
      {"ABC123DEf456", "abc123d_ef456", "ABC123D_EF456", "Abc123dEf456",
       "abc123dEf456"},
      {"ABC123DEF456", "abc123def456", "ABC123DEF456", "Abc123def456",
       "abc123def456"},
      {"99BOTTLES", "99bottles", "99BOTTLES", "99bottles", "99bottles"},
      {"99Bottles", "99_bottles", "99_BOTTLES", "99Bottles", "99Bottles"},
      {"x2y", "x2y", "X2Y", "X2y", "x2y"},
      {"A1B2", "a1b2", "A1B2", "A1b2", "a1b2"},
      {"A1Bc2", "a1_bc2", "A1_BC2", "A1Bc2", "a1Bc2"},
      {"foo_2bar", "foo_2bar", "FOO_2BAR", "Foo2bar", "foo2bar"},
      // Pascal and camel keep a '_' between two digits of two words.
      {"x86_64", "x86_64", "X86_64", "X86_64", "x86_64"},
      {"X86_64", "x86_64", "X86_64", "X86_64", "x86_64"},
      {"arm_v7_8bit", "arm_v7_8bit", "ARM_V7_8BIT", "ArmV7_8bit", "armV7_8bit"},
      {"x86__64", "x86_64", "X86_64", "X86_64", "x86_64"},
      // Leading and trailing underscores are kept; inner runs are one cut.
      {"__init__", "__init__", "__INIT__", "__Init__", "__init__"},
      {"_buf_len_", "_buf_len_", "_BUF_LEN_", "_BufLen_", "_bufLen_"},
      {"a__b", "a_b", "A_B", "AB", "aB"},
      {"x_Y", "x_y", "X_Y", "XY", "xY"},
      // One word; spellings that coincide.
      {"len", "len", "LEN", "Len", "len"},
      {"X", "x", "X", "X", "x"},
      {"___", "___", "___", "___", "___"},
  };
  for (const Case& c : cases) {
    const Spellings s = spellingsOf(c.name);
    EXPECT_EQ(c.snake, s.snake) << c.name;
    EXPECT_EQ(c.screaming, s.screaming) << c.name;
    EXPECT_EQ(c.pascal, s.pascal) << c.name;
    EXPECT_EQ(c.camel, s.camel) << c.name;
  }
}

TEST(SpellingTest, SpellableNames) {
  for (const char* name : {"buf_len", "a", "_x", "1a", "x9", "__init__"}) {
    EXPECT_TRUE(isSpellable(name)) << name;
  }
  for (const char* name :
       {"", "_", "123", "1_2", "a-b", "a b", "$a", "a@b", "\xe4x"}) {
    EXPECT_FALSE(isSpellable(name)) << name;
  }
}

// "FROM>TO@ROW" for each pair, or the fault.
std::vector<std::string> spelled(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<Pair> typed;
  for (const auto& row : rows) typed.push_back(Pair{row.first, row.second, 0});
  SpellingFault fault;
  std::vector<Pair> pairs = addSpellings(typed, &fault);
  if (fault.kind == SpellingFault::kClash) {
    EXPECT_TRUE(pairs.empty());
    return {"clash " + fault.from + " rows " + std::to_string(fault.otherRow) +
            "," + std::to_string(fault.row)};
  }
  if (fault.kind == SpellingFault::kTooLong) {
    return {"too long row " + std::to_string(fault.row)};
  }
  std::vector<std::string> out;
  for (const Pair& p : pairs) {
    std::string shown = p.from + ">" + p.to + "@" + std::to_string(p.row);
    for (uint32_t also : p.alsoRows) shown += "+" + std::to_string(also);
    out.push_back(shown);
  }
  return out;
}

TEST(SpellingTest, PairsInForce) {
  using V = std::vector<std::string>;
  using R = std::vector<std::pair<std::string, std::string>>;
  const std::string longCamel = [] {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "aB";
    return name;
  }();
  struct Case {
    R rows;
    V pairs;
  } cases[] = {
      {R{{"buf_len", "buffer_length"}},
       V{"buf_len>buffer_length@0", "BUF_LEN>BUFFER_LENGTH@0",
         "BufLen>BufferLength@0", "bufLen>bufferLength@0"}},
      // The typed pair wins over its own spellings.
      {R{{"len", "byteLength"}},
       V{"len>byteLength@0", "LEN>BYTE_LENGTH@0", "Len>ByteLength@0"}},
      {R{{"Len", "byteLength"}},
       V{"Len>byteLength@0", "len>byte_length@0", "LEN>BYTE_LENGTH@0"}},
      {R{{"x", "y"}}, V{"x>y@0", "X>Y@0"}},
      // A typed row wins over another row's spellings; the same pair from
      // two rows is kept once, for the first, and finds both rows.
      {R{{"foo_bar", "x_y"}, {"FOO_BAR", "X_Y"}},
       V{"foo_bar>x_y@0+1", "FooBar>XY@0+1", "fooBar>xY@0+1",
         "FOO_BAR>X_Y@1+0"}},
      {R{{"old", "new"}, {"Old", "New"}},
       V{"old>new@0+1", "OLD>NEW@0+1", "Old>New@1+0"}},
      // Two rows whose spellings give one FROM two TOs.
      {R{{"buf_len", "a_b"}, {"BufLen", "Other"}}, V{"clash BUF_LEN rows 0,1"}},
      {R{{"fooBar", "a"}, {"FooBar", "b"}}, V{"clash foo_bar rows 0,1"}},
      {R{{"a", "b"}, {"bufLen", "x"}, {"buf_len_", "y"}, {"BUF_LEN", "X"}},
       V{"a>b@0", "A>B@0", "bufLen>x@1+3", "buf_len>x@1+3", "BufLen>X@1+3",
         "buf_len_>y@2", "BUF_LEN_>Y@2", "BufLen_>Y@2", "bufLen_>y@2",
         "BUF_LEN>X@3+1"}},
      {R{{"a", "b"}, {"bufLen", "x"}, {"BUF_LEN", "z"}},
       V{"clash buf_len rows 1,2"}},
      {R{{"a", "b"}, {longCamel, "c"}}, V{"too long row 1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.pairs, spelled(c.rows)) << c.rows[0].first;
}

}  // namespace
}  // namespace tesvo
