/*
 * Runs the environment readers against the real process environment and compares the Config they
 * return field by field. A table ties each text key to a lambda that reads its field, and both the
 * fixture's cleanup and the mapping test walk that table. The environment is shared by the whole
 * process, so a test sets its variables first, reads second, and relies on the fixture to unset
 * them around it. InitConfig adds an env file on top, and ReadSecretFiles works on a Config that
 * ReadConfigFromEnv has already filled.
 */
#include "internal/domain/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace teambridge::domain {
namespace {

// Pairs a variable name with a reader for the field it should land in. The name is a plain C
// string because setenv and unsetenv take one.
struct Key {
  const char* name;
  std::function<std::string(const Config&)> field;
};

// Built once, on the first call. An entry added here is both cleared around each test and checked
// by EveryKeyFillsItsField; a key whose field is a number does not fit the string reader and has
// to be listed in clear() instead.
const std::vector<Key>& textKeys() {
  static const std::vector<Key> keys = {
      {"GIT_BASE_URL", [](const Config& c) { return c.Git.BaseUrl; }},
      {"GIT_TOKEN", [](const Config& c) { return c.Git.Token; }},
      {"GIT_USER", [](const Config& c) { return c.Git.User; }},
      {"ORG", [](const Config& c) { return c.Git.OrgName; }},
      {"TEAM", [](const Config& c) { return c.Git.Team; }},
      {"CLOUD_BASE_URL", [](const Config& c) { return c.Cloud.BaseUrl; }},
      {"CLOUD_USER", [](const Config& c) { return c.Cloud.User; }},
      {"CLOUD_PASS", [](const Config& c) { return c.Cloud.Pass; }},
      {"ROOTDIR", [](const Config& c) { return c.Cloud.RootDir; }},
      {"CODA_TOKEN1", [](const Config& c) { return c.Coda.Farm; }},
      {"CODA_TOKEN2", [](const Config& c) { return c.Coda.Develop; }},
      {"CODA_DOC_ID", [](const Config& c) { return c.Coda.DocID; }},
      {"CODA_RULE_ID", [](const Config& c) { return c.Coda.RuleID; }},
      {"DB_HOST", [](const Config& c) { return c.DB.Host; }},
      {"DB_PORT", [](const Config& c) { return c.DB.Port; }},
      {"DB_NAME", [](const Config& c) { return c.DB.Name; }},
      {"DB_USER", [](const Config& c) { return c.DB.User; }},
      {"DB_PASS", [](const Config& c) { return c.DB.Pass; }},
      {"SSLMODE", [](const Config& c) { return c.DB.SslMode; }},
      {"TG_API", [](const Config& c) { return c.Telegram.Token; }},
      {"TG_INVITE_LINK", [](const Config& c) { return c.Telegram.InviteLink; }},
      {"DISCORD_TOKEN", [](const Config& c) { return c.Discord.Token; }},
      {"PROJECTS_CHANNEL_GROUP", [](const Config& c) { return c.Discord.IsProjectChannel; }},
      {"TASKS_CHANNEL", [](const Config& c) { return c.Discord.IsTaskForum; }},
      {"CODA_API_URL", [](const Config& c) { return c.Coda.APIURL; }},
      {"TG_API_URL", [](const Config& c) { return c.Telegram.APIURL; }},
      {"TGSPAM", [](const Config& c) { return c.Telegram.LogChat; }},
      {"DISCORD_API_URL", [](const Config& c) { return c.Discord.APIURL; }},
      {"DISCORD_GATEWAY_URL", [](const Config& c) { return c.Discord.GatewayURL; }},
      {"DISCORD_WEB_URL", [](const Config& c) { return c.Discord.WebURL; }},
      {"https_proxy", [](const Config& c) { return c.Proxy.HttpsProxy; }},
      {"http_proxy", [](const Config& c) { return c.Proxy.HttpProxy; }},
      {"all_proxy", [](const Config& c) { return c.Proxy.AllProxy; }},
      {"no_proxy", [](const Config& c) { return c.Proxy.NoProxy; }},
  };
  return keys;
}

// Every test starts and ends with none of the keys set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // A variable that a test sets but this function misses would leak into the tests that run after
  // it. Unsetting a name that is not set succeeds, so no check is needed first.
  static void clear() {
    for (const auto& k : textKeys()) ::unsetenv(k.name);
    // The names the table does not hold: numeric settings, the extra key of the env file test and
    // the upper-case proxy names. Names are case-sensitive, so unsetting https_proxy leaves
    // HTTPS_PROXY in place, and a proxy set on the developer's machine would reach the tests.
    for (const char* k :
         {"TG_ADMIN_ID", "TB_TEST_EXTRA", "DB_CONNECT_TIMEOUT", "DB_STATEMENT_TIMEOUT",
          "DB_KEEPALIVE_TIMEOUT", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "HTTP_PROXY"}) {
      ::unsetenv(k);
    }
    // DB_PASS, for example, gives DB_PASS_FILE. The joined string is a temporary that lives until
    // unsetenv returns.
    for (const char* k : kSecretKeys) ::unsetenv((std::string(k) + "_FILE").c_str());
  }
};

TEST_F(ConfigTest, EveryKeyFillsItsField) {
  // The value contains the key's own name, so DB_HOST gets "v-DB_HOST" and two swapped fields fail
  // instead of comparing equal.
  for (const auto& k : textKeys()) ::setenv(k.name, (std::string("v-") + k.name).c_str(), 1);
  ::setenv("TG_ADMIN_ID", "123456789", 1);
  Config c = ReadConfigFromEnv();
  for (const auto& k : textKeys()) EXPECT_EQ(k.field(c), std::string("v-") + k.name) << k.name;
  EXPECT_EQ(c.Telegram.AdminID, 123456789);
}

TEST_F(ConfigTest, MissingKeysAreEmptyAndValuesAreNotTrimmed) {
  ::setenv("DB_PASS", "  spaced  ", 1);
  Config c = ReadConfigFromEnv();
  EXPECT_EQ(c.DB.Pass, "  spaced  ");
  EXPECT_EQ(c.DB.Host, "");
  // An unset number reads as 0, the same result that AdminIDIsStrictSigned64BitDecimal expects for
  // malformed text.
  EXPECT_EQ(c.Telegram.AdminID, 0);
}

TEST_F(ConfigTest, EndpointsDefaultToThePublicAddresses) {
  // Unset and empty alike; DISCORD_WEB_URL loses its trailing "/" for the links made from it.
  for (const char* set : {static_cast<const char*>(nullptr), ""}) {
    // The null pass has to come first: it relies on the fixture having unset these names, and the
    // second pass leaves them set to empty strings.
    for (const char* k : {"DISCORD_API_URL", "DISCORD_WEB_URL", "TG_API_URL", "CODA_API_URL"}) {
      if (set != nullptr) ::setenv(k, set, 1);
    }
    Config c = ReadConfigFromEnv();
    EXPECT_EQ(c.Discord.APIURL, "https://discord.com/api/v10");
    EXPECT_EQ(c.Discord.WebURL, "https://discord.com");
    // The gateway address has no built-in default, so it stays empty when unset.
    EXPECT_EQ(c.Discord.GatewayURL, "");
    EXPECT_EQ(c.Telegram.APIURL, "https://api.telegram.org");
    EXPECT_EQ(c.Coda.APIURL, "https://coda.io/apis/v1");
  }
  ::setenv("DISCORD_WEB_URL", "http://127.0.0.1:9//", 1);
  ::setenv("DISCORD_API_URL", "http://127.0.0.1:9/api/v10/", 1);
  Config c = ReadConfigFromEnv();
  // Both trailing slashes go, not just one.
  EXPECT_EQ(c.Discord.WebURL, "http://127.0.0.1:9");
  EXPECT_EQ(c.Discord.APIURL, "http://127.0.0.1:9/api/v10/");  // the REST client trims it
}

TEST_F(ConfigTest, ProxyVariablesAsLibcurlReadsThem) {
  // The lower-case name wins; the upper-case one counts when it is unset or empty; http_proxy
  // has no upper-case form.
  ::setenv("HTTPS_PROXY", "upper-https", 1);
  ::setenv("all_proxy", "", 1);
  ::setenv("ALL_PROXY", "upper-all", 1);
  ::setenv("no_proxy", "lower-no", 1);
  ::setenv("NO_PROXY", "upper-no", 1);
  ::setenv("HTTP_PROXY", "upper-http", 1);
  Config c = ReadConfigFromEnv();
  // https_proxy is unset here and all_proxy is empty, so these two checks cover both ways of
  // falling back to the upper-case name.
  EXPECT_EQ(c.Proxy.HttpsProxy, "upper-https");
  EXPECT_EQ(c.Proxy.AllProxy, "upper-all");
  EXPECT_EQ(c.Proxy.NoProxy, "lower-no");
  EXPECT_EQ(c.Proxy.HttpProxy, "");
}

TEST_F(ConfigTest, DatabaseTimeoutsAreWholeSecondsWithDefaults) {
  // Read before any timeout is set, so these are the defaults of 5, 10 and 15 seconds.
  Config unset = ReadConfigFromEnv();
  EXPECT_EQ(unset.DB.ConnectTimeout, 5);
  EXPECT_EQ(unset.DB.StatementTimeout, 10);
  EXPECT_EQ(unset.DB.KeepaliveTimeout, 15);
  // The range is 0 to 86400 inclusive. A value outside it is not clamped: 86401 gives the default
  // 10, just as a negative, a fraction or plain text does.
  const std::pair<const char*, int> cases[] = {
      {"30", 30}, {"0", 0}, {"86400", 86400}, {"86401", 10}, {"-1", 10}, {"2.5", 10}, {"x", 10},
  };
  for (auto [in, want] : cases) {
    ::setenv("DB_STATEMENT_TIMEOUT", in, 1);
    EXPECT_EQ(ReadConfigFromEnv().DB.StatementTimeout, want) << in;
  }
  ::setenv("DB_CONNECT_TIMEOUT", "2", 1);
  ::setenv("DB_KEEPALIVE_TIMEOUT", "0", 1);
  Config c = ReadConfigFromEnv();
  EXPECT_EQ(c.DB.ConnectTimeout, 2);
  // Zero is a setting of its own and must not be mistaken for unset, which would give 15.
  EXPECT_EQ(c.DB.KeepaliveTimeout, 0);
}

TEST_F(ConfigTest, AdminIDIsStrictSigned64BitDecimal) {
  // Both ends of the 64-bit range are accepted. One past the top, 9223372036854775808, gives 0
  // rather than saturating at INT64_MAX as strtoll would, and the leading blank and plus sign that
  // strtoll accepts are refused too.
  const std::pair<const char*, int64_t> cases[] = {
      {"42", 42},
      {"-1001234567890", -1001234567890},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"", 0},
      {"12a", 0},
      {" 5", 0},
      {"5 ", 0},
      {"+5", 0},
      {"0x10", 0},
      {"1e3", 0},
  };
  for (auto [in, want] : cases) {
    ::setenv("TG_ADMIN_ID", in, 1);
    // The quotes make a leading or trailing blank visible in the failure text.
    EXPECT_EQ(ReadConfigFromEnv().Telegram.AdminID, want) << '"' << in << '"';
  }
}

TEST_F(ConfigTest, InitConfigLoadsTheFileWithoutOverridingTheEnvironment) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tb-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "test.env";
  {
    // The inner block closes the stream, so the text is flushed to the file before InitConfig
    // opens it.
    std::ofstream f(path);
    // Covers a comment line, plain pairs, an export prefix, a quoted value that refers to another
    // key, and a number that does not parse.
    f << "# comment\nDB_HOST=file-host\nDB_PORT=5433\nexport DB_USER=bob\n"
         "TGSPAM=-100777\nTB_TEST_EXTRA=\"x ${DB_PORT}\"\nTG_ADMIN_ID=not-a-number\n";
  }
  ::setenv("DB_HOST", "env-host", 1);
  ::setenv("DB_PORT", "6000", 1);
  auto loaded = InitConfig(path.string());
  // Has to be an ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(loaded) << loaded.error().line;
  Config& c = *loaded;
  EXPECT_EQ(c.DB.Host, "env-host");
  // The file says 5433, but the variable set before loading wins.
  EXPECT_EQ(c.DB.Port, "6000");
  EXPECT_EQ(c.DB.User, "bob");
  EXPECT_EQ(c.DB.Name, "");
  // A malformed number in the file gives 0 and does not make the load fail.
  EXPECT_EQ(c.Telegram.AdminID, 0);
  EXPECT_EQ(c.Telegram.LogChat, "-100777");
  // The file's pairs stay in the environment, those outside the key table too.
  ASSERT_NE(std::getenv("TGSPAM"), nullptr);
  EXPECT_STREQ(std::getenv("TGSPAM"), "-100777");
  ASSERT_NE(std::getenv("TB_TEST_EXTRA"), nullptr);
  // The reference expands to the value in force, 6000 from the environment, and not to the 5433
  // the file gives for the same key.
  EXPECT_STREQ(std::getenv("TB_TEST_EXTRA"), "x 6000");
  std::filesystem::remove_all(dir);
}

// Every secret may come from the file NAME_FILE names, as container secrets and systemd
// credentials deliver them; a conflict or an unreadable file names the setting and nothing more.
TEST_F(ConfigTest, SecretsFromFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("tb-secrets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes a file and returns its path. The temporary stream closes at the end of its own
  // statement, so the content is complete before the path is handed out.
  auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const std::map<std::string, std::function<std::string(const Config&)>> field = {
      {"DISCORD_TOKEN", [](const Config& c) { return c.Discord.Token; }},
      {"TG_API", [](const Config& c) { return c.Telegram.Token; }},
      {"GIT_TOKEN", [](const Config& c) { return c.Git.Token; }},
      {"CLOUD_PASS", [](const Config& c) { return c.Cloud.Pass; }},
      {"CODA_TOKEN1", [](const Config& c) { return c.Coda.Farm; }},
      {"CODA_TOKEN2", [](const Config& c) { return c.Coda.Develop; }},
      {"DB_PASS", [](const Config& c) { return c.DB.Pass; }},
  };
  // A key added to kSecretKeys without a reader above stops the test here, before field.at(key)
  // would throw in the loop.
  ASSERT_EQ(field.size(), std::size(kSecretKeys));
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret"},        // one trailing line feed goes
      {"s3cret\r\n", "s3cret"},      // so does CR LF
      {"s3cret", "s3cret"},          // none: as it stands
      {"s3 cret\n\n", "s3 cret\n"},  // only one; blanks inside stay
  };
  for (const char* key : kSecretKeys) {
    for (const auto& c : cases) {
      // Without this the _FILE variable of the previous key would still be set and its file read
      // again along with the current one.
      clear();
      const std::string fileKey = std::string(key) + "_FILE";
      ::setenv(fileKey.c_str(), file(key, c.content).c_str(), 1);
      Config conf = ReadConfigFromEnv();
      // Fills the secrets into conf in place; an empty optional means success.
      EXPECT_EQ(ReadSecretFiles(conf), std::nullopt) << key;
      EXPECT_EQ(field.at(key)(conf), c.want) << key;
    }
  }

  struct Failure {
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const std::string missing = (dir / "missing").string();
  // The expected texts are compared as prefixes. The directory case therefore leaves out the
  // system's reason, while the missing file case includes it.
  const Failure failures[] = {
      {{{"DB_PASS", "inline"}, {"DB_PASS_FILE", file("pass", "from-file\n")}},
       "DB_PASS and DB_PASS_FILE are both set; keep one of them"},
      {{{"TG_API_FILE", missing}},
       "TG_API_FILE: cannot read " + missing + ": No such file or directory"},
      {{{"GIT_TOKEN_FILE", dir.string()}}, "GIT_TOKEN_FILE: cannot read " + dir.string()},
  };
  for (const auto& f : failures) {
    clear();
    for (const auto& [k, v] : f.env) ::setenv(k.c_str(), v.c_str(), 1);
    Config conf = ReadConfigFromEnv();
    auto err = ReadSecretFiles(conf);
    ASSERT_TRUE(err.has_value()) << f.message;
    EXPECT_TRUE(err->message.starts_with(f.message)) << err->message;
    // Neither the content of the secret file nor the inline value may show up in the message,
    // since it ends up in the output at start-up.
    EXPECT_EQ(err->message.find("from-file"), std::string::npos);
    EXPECT_EQ(err->message.find("inline"), std::string::npos);
  }

  // Through the start-up path: the line the process ends with, status 1.
  clear();
  ::setenv("CLOUD_PASS_FILE", missing.c_str(), 1);
  // An empty env file, so the missing secret file is what makes InitConfig fail.
  auto env = file("empty.env", "");
  auto loaded = InitConfig(env);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().status, 1);
  EXPECT_TRUE(loaded.error().line.starts_with("CLOUD_PASS_FILE: cannot read "))
      << loaded.error().line;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace teambridge::domain
