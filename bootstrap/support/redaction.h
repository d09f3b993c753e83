// What the support bundle takes out of what it gathers: secrets, found by
// their names and by the forms they take in documents, logs and commands, and
// then wherever else their values turn up. Kept apart from the gathering so
// that it can be tried on any text alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bootstrap::support {

// What a secret is replaced by.
inline constexpr const char* kRedacted = "***REDACTED***";

// One file of the bundle: its path inside the archive and its text.
struct SupportFile {
  std::string name;  // "containers/lumadex-api/inspect.json"
  std::string content;
};

// One secret taken out: the member, the place in it, and the secret's name,
// never its value.
struct Redaction {
  std::string member;  // "containers/lumadex-api/inspect.json"
  std::string where;   // "Config.Env" in a JSON document, "line 12" in text
  std::string name;    // "SECRET_KEY", "Authorization"
  bool operator==(const Redaction&) const = default;
};

// Whether a variable, label, key or option of this name holds a secret. The
// name is cut into parts at every character that is not a letter or digit
// and where a lower-case letter meets an upper-case one ("dbPassword",
// "com.example.api-key", "X-Registry-Auth"). It is a secret's name when a
// part, in any case and with or without a plural "s", is PASS, PASSWD,
// PASSWORD, PASSPHRASE, SECRET, TOKEN, AUTH, AUTHORIZATION, KEY, APIKEY,
// CREDENTIAL or PRIVATE, or ends in PASSWORD, PASSWD, SECRET or TOKEN
// ("DBPASSWORD", "apitokens") - unless its last part names a property of the
// secret rather than the secret: FILE, PATH, DIR, TYPE, METHOD, MODE,
// ENABLED, URL, URI, HOST, PORT, SERVER, USER, USERNAME, NAME, TTL, TIMEOUT,
// LENGTH, SIZE, ALGORITHM or VERSION. So "DB_PASS" and "REGISTRY_AUTH" are
// secrets, and "KEYBOARD", "TOKENIZERS_PARALLELISM", "AUTHOR", "PASSENGER"
// and "DB_PASSWORD_FILE" are not.
bool is_secret_name(std::string_view name);

// Replaces, in place, every secret of every member with kRedacted and returns
// what was replaced. A secret's value goes whole, to the end of its entry:
// inside quotes, to the closing quote that no backslash escapes; unquoted, to
// the end of its line (or of the quoted string holding the whole entry, as in
// "DB_PASS=a b" inside a JSON log line). Members named "*.json" are read as
// JSON documents: a string or number under a key with a secret name, every
// string under "auths" (registry credentials), a "NAME=value" array element
// with a secret NAME (environment lists; to the end of the string), and in
// argument arrays the element after "--NAME" with a secret NAME and the
// password of the element after "-u" or "--user". Every other string of a
// document, and every line of any other member (or of a document that is not
// JSON), loses:
//   - the value of NAME=value, NAME = value, NAME: value (YAML, HTTP headers
//     such as Authorization), "NAME": "value" (JSON, also escaped inside
//     another JSON string) and --NAME value, for a secret NAME;
//   - the password of -u USER:PASSWORD and --user=USER:PASSWORD;
//   - the password of a URL, SCHEME://USER:PASSWORD@HOST (the rest stays);
//   - the body of a PEM private key ("-----BEGIN ... PRIVATE KEY-----"), to
//     its END line, also when its line breaks are JSON-escaped.
// Finally each secret value so found (of 6 characters or more) is replaced
// wherever else it appears, as it is, JSON-escaped and in Base64 (also
// inside a longer encoding, such as that of "user:password"), so a container
// that prints its own secret does not leak it through its log. A pure
// function of the members; never throws.
std::vector<Redaction> redact_support_files(std::vector<SupportFile>& members);

}  // namespace bootstrap::support
