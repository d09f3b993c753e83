// `bootstrap support-bundle`: one compressed tar of what a support engineer
// needs to see of this host, its engine and the product, with secrets taken
// out before anything is written.
//
// gather_bundle() collects named members in memory: the program's version,
// host facts, the engine's version and info documents, the output of status
// and preflight, each product container's inspection and the last 1000 lines of its log
// ("out " or "err " and the engine's time before each line),
// the product's networks and volumes, and the operation log with its rotated
// files. It reads the engine (lists, inspections, logs) and never changes
// it, and never reads a volume's contents. A failure costs only its member:
// what could not be collected is listed in the member errors.txt, so a host
// whose engine is down still yields its host facts. redact_bundle() then
// replaces secrets in every member, and write_bundle() writes the members as
// a gzip-compressed tar (libarchive) under a temporary name that is renamed
// into place only once complete.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/app/preflight.h"
#include "bootstrap/docker/client.h"
#include "bootstrap/host/host.h"

namespace bootstrap::app {

// What a secret is replaced by.
inline constexpr const char* kRedacted = "***REDACTED***";

// One file of the bundle: its path inside the archive and its text.
struct BundleMember {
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
std::vector<Redaction> redact_bundle(std::vector<BundleMember>& members);

// Where gather_bundle() reads from.
struct BundleSources {
  // The engine the environment names; it may throw docker::ConfigError for
  // an unusable DOCKER_HOST, which leaves the engine's members out.
  std::function<std::unique_ptr<docker::Client>()> connect;
  host::Host& host;
  HostProbes probes;
  // The operation log; its rotated files are this path with ".1" to ".3".
  std::filesystem::path operation_log;
  std::string version_line;
  // False when the engine is reached over TCP at another machine's address:
  // its data root is then not this machine's disk.
  bool engine_is_local = true;
};

// Collects every member it can, in a fixed order, ending with errors.txt
// when something could not be collected (one line each: the member and why).
// Secrets are still in: redact before writing. Never throws for a failure to
// read the engine or the host.
std::vector<BundleMember> gather_bundle(BundleSources& sources);

// Writes `members` (each mode 0600) under the folder `top` as a
// gzip-compressed tar at `path`, through a temporary file beside it (mode
// 0600) renamed to `path` at the end.
// Throws std::runtime_error "write PATH: reason" when `path` exists or the
// archive cannot be written; a failed write leaves nothing behind.
void write_bundle(const std::vector<BundleMember>& members, const std::string& top,
                  const std::filesystem::path& path);

// "kestro-support-<host>-<UTC time as 20261208T210300Z>.tar.gz".
std::string default_bundle_name();

// `bootstrap support-bundle [-o FILE]`: gathers, redacts (adding
// redactions.txt) and writes the bundle to `output` (default_bundle_name() in
// the current folder when empty), then prints its path and size on `out`.
// Throws as write_bundle() does.
void support_bundle_command(const std::string& output, std::ostream& out);

}  // namespace bootstrap::app
