/*
 * Exercises the .env reader at two levels: Parse on text with a made-up environment, then Load on
 * real files with the process environment. The Parse tests run tables of inputs through the parser
 * and compare the resulting entries, or the exact message with file name and line. The Load tests
 * share a fixture that gives them a scratch directory and clears the variables they use, since
 * setenv changes outlive a single test. Together they fix the precedence rule: a variable already
 * in the environment beats the file, both when it is set and when another value refers to it.
 */
#include "platform/env/env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace teambridge::platform::env {
namespace {

// A fixed outside environment, so that cases do not depend on the test's own.
std::optional<std::string> fakeEnv(const std::string& name) {
  // An absent name gives nullopt rather than an empty string, the lookup's way of telling unset
  // from set but empty. SHARED exists here so that a case can define it in the file too and see
  // which side wins.
  static const std::map<std::string, std::string> vars = {{"HOME", "/home/t"}, {"SHARED", "env"}};
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

TEST(EnvParse, Values) {
  struct Case {
    const char* text;
    const char* want;  // value of K
  };
  // Two layers of escaping apply: C++ reads the literal first, then the parser reads what is left.
  // So \\n here is a backslash and an n in the file text, which single quotes keep as two
  // characters and double quotes turn into a newline. A plain \n here is a real line break in the
  // file. A # starts a comment in an unquoted value only after blank space, and not directly after
  // the equals sign: a#b and #kept survive whole.
  const Case cases[] = {
      {"K=v", "v"},
      {"K=", ""},
      {"K =  spaced value  ", "spaced value"},
      {"export K=exported", "exported"},
      {"  export   K=x", "x"},
      {"K=a#b", "a#b"},
      {"K=value # comment", "value"},
      {"K=value\t# comment", "value"},
      {"K= # only a comment", ""},
      {"K=#kept", "#kept"},
      {"K=p@ss:w/rd$HOME", "p@ss:w/rd$HOME"},  // unquoted values are not expanded
      {"K='single $HOME \\n'", "single $HOME \\n"},
      {"K='a # b' # comment", "a # b"},
      {"K=\"tab\\tnl\\nq\\\"bs\\\\d\\$HOME\"", "tab\tnl\nq\"bs\\d$HOME"},
      {"K=\"C:\\path\\x\"", "C:\\path\\x"},  // unknown escapes kept
      {"K=\"${HOME}/x $HOME-y\"", "/home/t/x /home/t-y"},
      {"K=\"$UNSET|${UNSET}|$|$1|a$\"", "||$|$1|a$"},
      {"A=file\nK=\"${A}-$A\"", "file-file"},
      {"SHARED=file\nK=\"$SHARED\"", "env"},  // the environment wins, as when loading
      {"K=\"line1\nline2\"", "line1\nline2"},
      {"K='multi\nline'", "multi\nline"},
      {"K=\"quoted\" # comment", "quoted"},
      {"K=first\nK=second", "second"},
      {"K=crlf\r\n", "crlf"},
      {"\xEF\xBB\xBFK=bom", nullptr},  // a byte-order mark is not a key
      {"K=Привет 🚀", "Привет 🚀"},
      {"k.dotted_1=x\nK=y", "y"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, fakeEnv, "f.env");
    // A null want marks text that must be rejected, as distinct from "", which is a valid empty
    // value.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    std::map<std::string, std::string> got;
    for (auto& e : *r) got[e.key] = e.value;
    EXPECT_EQ(got["K"], c.want) << c.text;
  }
}

TEST(EnvParse, CommentsBlankLinesAndOrder) {
  auto r = Parse("# header\n\n   \nB=2\n  # indented comment\nA=1\nB=3\n", fakeEnv, "f.env");
  ASSERT_TRUE(r.has_value());
  // Three assignments make two entries: the second B replaces the value but keeps the place of the
  // first, so the order is B=3, A=1.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].key, "B");
  EXPECT_EQ((*r)[0].value, "3");
  EXPECT_EQ((*r)[1].key, "A");
}

TEST(EnvParse, SyntaxErrorsNameTheLineButNotTheValue) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"A=1\nnot a pair\n", "f.env:2: expected KEY=value"},
      {"A=1\n\n=value", "f.env:3: expected KEY=value"},
      {"1A=x", "f.env:1: expected KEY=value"},
      {"KEY value", "f.env:1: expected KEY=value"},
      {"export", "f.env:1: expected KEY=value"},
      {"A=1\nK=\"secret-value\n\nmore", "f.env:2: unterminated quoted value"},
      {"K='secret-value", "f.env:1: unterminated quoted value"},
      {"K=\"secret-value\" trailing", "f.env:1: unexpected text after quoted value"},
      {"A='x\ny'\nK=\"a ${B\"", "f.env:3: unterminated ${ reference"},
      {"K=\"${1x}\"", "f.env:1: bad variable reference"},
      {"K=\"${}\"", "f.env:1: bad variable reference"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, fakeEnv, "f.env");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.want) << c.text;
    // Values may be secrets and messages may end up in logs, so the message may give a key or a
    // position but not the value's text.
    EXPECT_EQ(r.error().message.find("secret-value"), std::string::npos);
  }
  // The length is passed because the constructor taking only a pointer would stop at the NUL and
  // keep 9 bytes. The full text is 4 bytes for the first line and 10 for the second, NUL and line
  // break included.
  auto nul = Parse(std::string("A=1\nK=sec\0ret\n", 14), fakeEnv, "f.env");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "f.env:2: NUL byte");
}

// Each line doubling the last one asks for 2^40 bytes from a few hundred bytes of file; many keys
// of the largest value ask for gigabytes. Both stop at the line that crosses the bound.
TEST(EnvParse, ExpansionIsBounded) {
  std::string doubling = "V=x\n";
  for (int k = 0; k < 40; ++k) doubling += "V=\"$V$V\"\n";
  auto r = Parse(doubling, fakeEnv, "f.env");
  ASSERT_FALSE(r.has_value());
  // Line n holds 2^(n-1) bytes: 2^16 is the largest value taken.
  EXPECT_EQ(r.error().message, "f.env:18: value longer than 65536 bytes after expanding V");

  std::string largest = "V=x\n";
  // Sixteen doublings end exactly on the limit, 2^16 bytes, so this checks that the bound is
  // inclusive. V is redefined each time and stays one entry, at index 0.
  for (int k = 0; k < 16; ++k) largest += "V=\"${V}${V}\"\n";
  auto ok = Parse(largest, fakeEnv, "f.env");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->at(0).value.size(), 65536u);

  std::string wide = largest;
  for (int k = 0; k < 20; ++k) wide += "W" + std::to_string(k) + "=\"$V\"\n";
  auto w = Parse(wide, fakeEnv, "f.env");
  ASSERT_FALSE(w.has_value());
  // V and 15 copies make 1 MiB; the 16th copy is on line 18 + 15.
  EXPECT_EQ(w.error().message, "f.env:33: values longer than 1048576 bytes in all");
}

class EnvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("tb-env-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Cleared before as well as after each test, because a value inherited from the shell would
    // win over the file and change the results.
    for (const char* k : {"TB_ENV_A", "TB_ENV_B", "TB_ENV_C", "TB_ENV_EMPTY"}) ::unsetenv(k);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const char* k : {"TB_ENV_A", "TB_ENV_B", "TB_ENV_C", "TB_ENV_EMPTY"}) ::unsetenv(k);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // Binary mode writes the line breaks as given. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before Load opens it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(EnvLoad, SetsOnlyVariablesNotAlreadySet) {
  ::setenv("TB_ENV_A", "from-env", 1);
  ::setenv("TB_ENV_EMPTY", "", 1);  // set, though empty: still not overridden
  auto path = write("a.env",
                    "TB_ENV_A=from-file\nTB_ENV_B=b\nTB_ENV_EMPTY=x\n"
                    "TB_ENV_C=\"${TB_ENV_A}+${TB_ENV_B}\"\n");
  // Load returns an optional error, so no value means success. TB_ENV_C mixes both sources: A
  // comes from the environment and B from the line above it in the file, giving from-env+b.
  ASSERT_FALSE(Load(path).has_value());
  EXPECT_STREQ(std::getenv("TB_ENV_A"), "from-env");
  EXPECT_STREQ(std::getenv("TB_ENV_B"), "b");
  EXPECT_STREQ(std::getenv("TB_ENV_EMPTY"), "");
  EXPECT_STREQ(std::getenv("TB_ENV_C"), "from-env+b");
}

TEST_F(EnvLoad, FailuresSetNothing) {
  auto bad = write("bad.env", "TB_ENV_A=1\nTB_ENV_B\n");
  auto err = Load(bad);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, bad + ":2: expected KEY=value");
  // The first line of bad.env is valid, yet A stays unset: the whole file has to parse before the
  // first variable is set.
  EXPECT_EQ(std::getenv("TB_ENV_A"), nullptr);

  auto missing = (dir_ / "missing.env").string();
  err = Load(missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "open " + missing + ": No such file or directory");

  err = Load(dir_.string());  // a directory opens but cannot be read
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("Is a directory"), std::string::npos) << err->message;

  // 2 << 20 is 2097152 bytes of value, and the refusal expected is about the size of the file, not
  // the length of the value.
  auto huge = write("huge.env", "TB_ENV_A=" + std::string(2 << 20, 'x') + "\n");
  err = Load(huge);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("file larger than"), std::string::npos) << err->message;
  EXPECT_EQ(std::getenv("TB_ENV_A"), nullptr);
}

}  // namespace
}  // namespace teambridge::platform::env
