// What the support bundle takes out of its members before writing them:
// every form a secret takes in documents, logs and commands, whole, and a
// found value wherever else it turns up, also JSON-escaped or in Base64.
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/support/redaction.h"
#include "bootstrap/base/base64.h"

namespace bootstrap::testing {
namespace {

using support::SupportFile;
using support::Redaction;
using nlohmann::json;

// The records as "where|name; ...".
std::string records(const std::vector<Redaction>& found) {
  std::string out;
  for (const Redaction& r : found) out += (out.empty() ? "" : "; ") + r.where + "|" + r.name;
  return out;
}

TEST(Redaction, EveryFormGoesWholeAndHarmlessNamesStay) {
  struct Case {
    std::string in, out, recorded, member = "log/a.log";
  };
  const std::vector<Case> cases = {
      {"SECRET_KEY=abc def ghi\n", "SECRET_KEY=***REDACTED***\n", "line 1|SECRET_KEY"},
      {"export DB_PASS=hunter 2 # db", "export DB_PASS=***REDACTED***", "line 1|DB_PASS"},
      {"REGISTRY_AUTH=dXNlcjpwYXNz", "REGISTRY_AUTH=***REDACTED***", "line 1|REGISTRY_AUTH"},
      {"db.password = two words", "db.password = ***REDACTED***", "line 1|db.password"},
      {"password: x y\n  - apiKey: 'a b'  # quoted",
       "password: ***REDACTED***\n  - apiKey: '***REDACTED***'  # quoted", "line 1|password; line 2|apiKey"},
      {R"({"password": "x y", "user": "bob"})", R"({"password": "***REDACTED***", "user": "bob"})",
       "line 1|password"},
      {R"({"DB_PASS": "pa\"ss word", "n": 1})", R"({"DB_PASS": "***REDACTED***", "n": 1})",
       "line 1|DB_PASS"},
      {R"({"log": "{\"token\": \"a\\\"b c\"} DB_PASS=x y\n", "n": 1})",
       R"({"log": "{\"token\": \"***REDACTED***\"} DB_PASS=***REDACTED***", "n": 1})",
       "line 1|token; line 1|DB_PASS"},
      {"mysql --password hunter2 -h db", "mysql --password ***REDACTED***", "line 1|password"},
      {R"(run --api-token="abc def" now)", R"(run --api-token="***REDACTED***" now)",
       "line 1|api-token"},
      {"curl -u bob:pa55word https://api", "curl -u bob:***REDACTED*** https://api", "line 1|-u"},
      {"DATABASE_URL=postgres://app:pw0@rd@db:5432/app?sslmode=require",
       "DATABASE_URL=postgres://app:***REDACTED***@db:5432/app?sslmode=require", "line 1|postgres://app"},
      {"curl -H 'Authorization: Bearer tok123456' http://api",
       "curl -H 'Authorization: ***REDACTED***' http://api", "line 1|Authorization"},
      {"key file:\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n0ZQ8ZyE3\n"
       "-----END RSA PRIVATE KEY-----\n",
       "key file:\n-----BEGIN RSA PRIVATE KEY-----\n***REDACTED***\n-----END RSA PRIVATE KEY-----\n",
       "line 2|RSA PRIVATE KEY"},
      {R"({"tls": "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg\n-----END EC PRIVATE KEY-----\n"})",
       R"({"tls": "-----BEGIN EC PRIVATE KEY-----\n***REDACTED***\n-----END EC PRIVATE KEY-----\n"})",
       "line 1|EC PRIVATE KEY"},
      {"KEYBOARD=us TOKENIZERS_PARALLELISM=false DB_PASSWORD_FILE=/run/secrets/db author: me",
       "KEYBOARD=us TOKENIZERS_PARALLELISM=false DB_PASSWORD_FILE=/run/secrets/db author: me", ""},
      // A document that is not JSON is read as text.
      {"<html>TOKEN=xyz-123456</html>", "<html>TOKEN=***REDACTED***", "line 1|TOKEN", "engine/info.json"},
      // Documents, compared as JSON; with a registry login as a client config holds it.
      {R"({"Config": {"Env": ["PATH=/usr/bin", "DB_PASS=a b\nc", "CONFIG={\"db\": {\"password\": \"x y\"}}"],
                      "Labels": {"com.example.api-key": "abc", "settings": "{\"secret\": \"s p\", \"n\": 1}"},
                      "Cmd": ["mysqld", "--password", "p w", "-u", "root:pw"]}, "Auth": {"Password": 12345},
           "auths": {"registry.local:5000": {"auth": "dXNlcjpwYXNz", "email": "a@b.c"}}, "Options": {"o": "size=1g"}})",
       R"({"Config": {"Env": ["PATH=/usr/bin", "DB_PASS=***REDACTED***",
                              "CONFIG={\"db\": {\"password\": \"***REDACTED***\"}}"],
                      "Labels": {"com.example.api-key": "***REDACTED***",
                                 "settings": "{\"secret\": \"***REDACTED***\", \"n\": 1}"},
                      "Cmd": ["mysqld", "--password", "***REDACTED***", "-u", "root:***REDACTED***"]},
           "Auth": {"Password": "***REDACTED***"}, "Options": {"o": "size=1g"},
           "auths": {"registry.local:5000": {"auth": "***REDACTED***", "email": "***REDACTED***"}}})",
       "Auth|Password; Config.Cmd|password; Config.Cmd|-u; Config.Env|DB_PASS; Config.Env|password; "
       "Config.Labels|com.example.api-key; Config.Labels.settings|secret; auths.registry.local:5000|auth; "
       "auths.registry.local:5000|email", "containers/a/inspect.json"},
  };
  for (const Case& c : cases) {
    std::vector<SupportFile> members = {{c.member, c.in}};
    const std::vector<Redaction> found = support::redact_support_files(members);
    if (c.member.ends_with(".json") && json::accept(c.in))
      EXPECT_EQ(json::parse(c.out), json::parse(members[0].content)) << c.in;
    else
      EXPECT_EQ(c.out, members[0].content) << c.in;
    EXPECT_EQ(c.recorded, records(found)) << c.in;
    // Nothing is left for a second pass to find.
    EXPECT_EQ("", records(support::redact_support_files(members))) << c.in;
  }
}

TEST(Redaction, AFoundValueGoesEverywhereAlsoEscapedAndInBase64) {
  const std::string value = "s3?>~cr3t \"v\"", escaped = R"(s3?>~cr3t \"v\")";
  // The value encoded alone and inside longer texts (each alignment; the
  // last in the URL-safe alphabet).
  const std::vector<std::string> prefixes = {"", "ops:", "root:", "{\"password\": \""};
  auto encode = [&](std::size_t i, const std::string& v) {
    return i == 3 ? base::base64url_encode(prefixes[i] + v) : base::base64_encode(prefixes[i] + v);
  };
  std::string log = "out the key is " + value + "\nout {\"msg\": \"key " + escaped + "\"}\n";
  for (std::size_t i = 0; i < prefixes.size(); ++i) log += "out auth " + encode(i, value) + "\n";
  std::vector<SupportFile> members = {
      {"containers/a/inspect.json", json{{"Config", {{"Env", {"SECRET_KEY=" + value}}}}}.dump()},
      {"containers/a/log.txt", log}};
  const std::vector<Redaction> found = support::redact_support_files(members);
  const std::string& out = members[1].content;
  EXPECT_TRUE(out.starts_with("out the key is ***REDACTED***\nout {\"msg\": \"key ***REDACTED***\"}\n"))
      << out;
  // Every stretch of an encoding that carries the value's bits is gone: those that
  // differ in two places from the encoding of the value with its bits flipped.
  std::string flipped = value;
  for (char& c : flipped) c = static_cast<char>(~c);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const std::string e = encode(i, value), f = encode(i, flipped);
    for (std::size_t at = 0; at + 6 <= e.size(); ++at) {
      const auto from = static_cast<std::ptrdiff_t>(at);
      if (std::inner_product(e.begin() + from, e.begin() + from + 6, f.begin() + from, 0, std::plus<>(),
                             std::not_equal_to<>()) > 1) {
        EXPECT_EQ(std::string::npos, out.find(e.substr(at, 6))) << e << " in\n" << out;
      }
    }
  }
  EXPECT_EQ("Config.Env|SECRET_KEY; anywhere, Base64|SECRET_KEY; anywhere, JSON-escaped|SECRET_KEY; "
            "anywhere|SECRET_KEY",
            records(found));
}

// A key whose END line is missing runs to the end of the text; a secret on
// a line it swallowed still goes from wherever else it was copied.
TEST(Redaction, AKeyWithoutItsEndLineStillGivesUpTheSecretsItSwallowed) {
  std::vector<SupportFile> members = {
      {"log/a.log", "copied: pa55-Word9\n-----BEGIN PRIVATE KEY-----\nMIIBOg\nDB_PASS=pa55-Word9\n"},
      {"containers/a/log.txt", "again pa55-Word9\n"}};
  const std::vector<Redaction> found = support::redact_support_files(members);
  EXPECT_EQ("copied: ***REDACTED***\n-----BEGIN PRIVATE KEY-----\n***REDACTED***\n",
            members[0].content);
  EXPECT_EQ("again ***REDACTED***\n", members[1].content);
  EXPECT_EQ("line 2|PRIVATE KEY; anywhere|DB_PASS; anywhere|DB_PASS", records(found));
}

}  // namespace
}  // namespace bootstrap::testing
