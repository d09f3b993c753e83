// What the support bundle takes out of its members before writing them:
// every form a secret takes in documents, logs and commands, whole, and a
// found value wherever else it turns up, also JSON-escaped or in Base64.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrap/app/redaction.h"
#include "bootstrap/base/base64.h"

namespace bootstrap::testing {
namespace {

using app::BundleMember;
using app::Redaction;
using nlohmann::json;

// The records as "where|name; ...".
std::string records(const std::vector<Redaction>& found) {
  std::string out;
  for (const Redaction& r : found) out += (out.empty() ? "" : "; ") + r.where + "|" + r.name;
  return out;
}

TEST(Redaction, EveryFormGoesWholeAndHarmlessNamesStay) {
  struct Case {
    std::string member, in, out, recorded;
  };
  const std::vector<Case> cases = {
      {"log/a.log", "SECRET_KEY=abc def ghi\n", "SECRET_KEY=***REDACTED***\n", "line 1|SECRET_KEY"},
      {"log/a.log", "export DB_PASS=hunter 2 # db", "export DB_PASS=***REDACTED***", "line 1|DB_PASS"},
      {"log/a.log", "REGISTRY_AUTH=dXNlcjpwYXNz", "REGISTRY_AUTH=***REDACTED***", "line 1|REGISTRY_AUTH"},
      {"log/a.log", "db.password = two words", "db.password = ***REDACTED***", "line 1|db.password"},
      {"log/a.log", "password: x y\n  - apiKey: 'a b'  # quoted",
       "password: ***REDACTED***\n  - apiKey: '***REDACTED***'  # quoted", "line 1|password; line 2|apiKey"},
      {"log/a.log", R"({"password": "x y", "user": "bob"})", R"({"password": "***REDACTED***", "user": "bob"})",
       "line 1|password"},
      {"log/a.log", R"({"DB_PASS": "pa\"ss word", "n": 1})", R"({"DB_PASS": "***REDACTED***", "n": 1})",
       "line 1|DB_PASS"},
      {"log/a.log", R"({"log": "{\"token\": \"a\\\"b c\"} DB_PASS=x y\n", "n": 1})",
       R"({"log": "{\"token\": \"***REDACTED***\"} DB_PASS=***REDACTED***", "n": 1})",
       "line 1|token; line 1|DB_PASS"},
      {"log/a.log", "mysql --password hunter2 -h db", "mysql --password ***REDACTED***", "line 1|password"},
      {"log/a.log", R"(run --api-token="abc def" now)", R"(run --api-token="***REDACTED***" now)",
       "line 1|api-token"},
      {"log/a.log", "curl -u bob:pa55word https://api", "curl -u bob:***REDACTED*** https://api", "line 1|-u"},
      {"log/a.log", "DATABASE_URL=postgres://app:pw0@rd@db:5432/app?sslmode=require",
       "DATABASE_URL=postgres://app:***REDACTED***@db:5432/app?sslmode=require", "line 1|postgres://app"},
      {"log/a.log", "curl -H 'Authorization: Bearer tok123456' http://api",
       "curl -H 'Authorization: ***REDACTED***' http://api", "line 1|Authorization"},
      {"log/a.log", "key file:\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n0ZQ8ZyE3\n"
       "-----END RSA PRIVATE KEY-----\n",
       "key file:\n-----BEGIN RSA PRIVATE KEY-----\n***REDACTED***\n-----END RSA PRIVATE KEY-----\n",
       "line 2|RSA PRIVATE KEY"},
      {"log/a.log", R"({"tls": "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg\n-----END EC PRIVATE KEY-----\n"})",
       R"({"tls": "-----BEGIN EC PRIVATE KEY-----\n***REDACTED***\n-----END EC PRIVATE KEY-----\n"})",
       "line 1|EC PRIVATE KEY"},
      {"log/a.log", "KEYBOARD=us TOKENIZERS_PARALLELISM=false DB_PASSWORD_FILE=/run/secrets/db author: me",
       "KEYBOARD=us TOKENIZERS_PARALLELISM=false DB_PASSWORD_FILE=/run/secrets/db author: me", ""},
      // A document that is not JSON is read as text.
      {"engine/info.json", "<html>TOKEN=xyz-123456</html>", "<html>TOKEN=***REDACTED***", "line 1|TOKEN"},
      // Documents: compared as JSON.
      {"containers/a/inspect.json",
       R"({"Config": {"Env": ["PATH=/usr/bin", "DB_PASS=a b\nc", "CONFIG={\"db\": {\"password\": \"x y\"}}",
                               "DATABASE_URL=postgres://app:pw0rd@db/app"],
                       "Labels": {"com.example.api-key": "abc", "settings": "{\"secret\": \"s p\", \"size\": 1}"},
                       "Cmd": ["mysqld", "--password", "p w", "-u", "root:pw", "--user=root:pw2",
                               "-c", "curl -H 'Authorization: Bearer tok' http://api"]},
           "HostConfig": {"Memory": 0}, "Auth": {"Password": 12345}})",
       R"({"Config": {"Env": ["PATH=/usr/bin", "DB_PASS=***REDACTED***",
                               "CONFIG={\"db\": {\"password\": \"***REDACTED***\"}}",
                               "DATABASE_URL=postgres://app:***REDACTED***@db/app"],
                       "Labels": {"com.example.api-key": "***REDACTED***",
                                  "settings": "{\"secret\": \"***REDACTED***\", \"size\": 1}"},
                       "Cmd": ["mysqld", "--password", "***REDACTED***", "-u", "root:***REDACTED***",
                               "--user=root:***REDACTED***", "-c", "curl -H 'Authorization: ***REDACTED***' http://api"]},
           "HostConfig": {"Memory": 0}, "Auth": {"Password": "***REDACTED***"}})",
       "Auth|Password; Config.Cmd|password; Config.Cmd|-u; Config.Cmd|--user; Config.Cmd|Authorization; "
       "Config.Env|DB_PASS; Config.Env|password; Config.Env|postgres://app; Config.Labels|com.example.api-key; "
       "Config.Labels.settings|secret"},
      // A registry login as a client config holds it, and a header map.
      {"config.json",
       R"({"auths": {"registry.local:5000": {"auth": "dXNlcjpwYXNz", "email": "a@b.c"}},
           "HttpHeaders": {"X-Registry-Auth": "eyJ1c2VyIjoiYSJ9"}, "Options": {"o": "size=1g"}})",
       R"({"auths": {"registry.local:5000": {"auth": "***REDACTED***", "email": "***REDACTED***"}},
           "HttpHeaders": {"X-Registry-Auth": "***REDACTED***"}, "Options": {"o": "size=1g"}})",
       "HttpHeaders|X-Registry-Auth; auths.registry.local:5000|auth; auths.registry.local:5000|email"},
  };
  for (const Case& c : cases) {
    std::vector<BundleMember> members = {{c.member, c.in}};
    const std::vector<Redaction> found = app::redact_bundle(members);
    if (c.member.ends_with(".json") && json::accept(c.in))
      EXPECT_EQ(json::parse(c.out), json::parse(members[0].content)) << c.in;
    else
      EXPECT_EQ(c.out, members[0].content) << c.in;
    EXPECT_EQ(c.recorded, records(found)) << c.in;
    for (const Redaction& r : found) EXPECT_EQ(c.member, r.member);
    // Nothing is left for a second pass to find.
    EXPECT_EQ("", records(app::redact_bundle(members))) << c.in;
  }
}

TEST(Redaction, AFoundValueGoesEverywhereAlsoEscapedAndInBase64) {
  const std::string value = "s3?>~cr3t \"v\"";
  std::string flipped = value;
  for (char& c : flipped) c = static_cast<char>(~c);
  // The value encoded alone and inside longer texts (each alignment), in
  // both alphabets.
  const std::vector<std::string> prefixes = {"", "ops:", "root:", "{\"password\": \""};
  auto encode = [](std::size_t i, const std::string& text) {
    return i == 3 ? base::base64url_encode(text) : base::base64_encode(text);
  };
  std::string log = "out the key is " + value + "\nout {\"msg\": \"key " + R"(s3?>~cr3t \"v\")" + "\"}\n";
  for (std::size_t i = 0; i < prefixes.size(); ++i) log += "out auth " + encode(i, prefixes[i] + value) + "\n";
  std::vector<BundleMember> members = {
      {"containers/a/inspect.json", json{{"Config", {{"Env", {"SECRET_KEY=" + value}}}}}.dump()},
      {"containers/a/log.txt", log}};
  const std::vector<Redaction> found = app::redact_bundle(members);
  const std::string& out = members[1].content;
  EXPECT_NE(std::string::npos, out.find("out the key is ***REDACTED***\nout {\"msg\": \"key ***REDACTED***\"}\n"))
      << out;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // Every stretch of the encoding that carries the value's bits is gone:
    // those that differ from the encoding of the value with its bits flipped.
    const std::string e = encode(i, prefixes[i] + value), f = encode(i, prefixes[i] + flipped);
    for (std::size_t at = 0; at + 6 <= e.size(); ++at) {
      std::size_t differ = 0;
      for (std::size_t k = at; k < at + 6; ++k) differ += e[k] != f[k] ? 1 : 0;
      if (differ > 1) {
        EXPECT_EQ(std::string::npos, out.find(e.substr(at, 6))) << e << " in\n" << out;
      }
    }
  }
  EXPECT_EQ("Config.Env|SECRET_KEY; anywhere, Base64|SECRET_KEY; anywhere, JSON-escaped|SECRET_KEY; "
            "anywhere|SECRET_KEY",
            records(found));
}

}  // namespace
}  // namespace bootstrap::testing
