// The support bundle's redaction over text from containers and logs: it never
// throws, and a secret planted in any of the forms it knows is gone from every
// member afterwards - where it was planted, and as it is or in Base64 where the
// input echoes it - whatever other text surrounds it.
#include <nlohmann/json.hpp>

#include "bootstrap/app/redaction.h"
#include "bootstrap/base/base64.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using nlohmann::json;

// `value` with each of `chars` replaced by `by` ("_") or escaped (by empty).
std::string sanitized(std::string value, std::string_view chars, std::string_view by) {
  std::string out;
  for (char c : value) {
    if (chars.find(c) == std::string_view::npos) out += c;
    else out += by.empty() ? std::string{'\\', c} : std::string(by);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bootstrap::fuzz::finding;
  const std::vector<std::string> parts = bootstrap::fuzz::parts_of(bootstrap::fuzz::text_of(data, size), 3);
  const std::string& control = parts[0];
  const std::string& noise = parts[2];
  static const char* const kNames[] = {"DB_PASS", "REGISTRY_AUTH", "password", "apiKey", "SECRET_KEY",
                                       "client-secret", "X-Registry-Auth", "AccessToken", "credentials"};
  const std::string name = kNames[control.size() > 1 ? static_cast<unsigned char>(control[1]) % 9 : 0];
  // A value long enough to be hunted, printable, starting and ending with
  // no quote or blank that would change where it starts or ends.
  std::string value = "Vq7";
  for (unsigned char c : parts[1]) value += static_cast<char>(32 + c % 95);
  value += "k9W";
  if (value.find(bootstrap::app::kRedacted) != std::string::npos) return 0;

  std::string secret = value, shown, line;
  std::string document;  // a member read as JSON instead of a line of text
  switch (control.empty() ? 0 : static_cast<unsigned char>(control[0]) % 15) {
    case 0: line = name + "=" + value; break;
    case 1: line = "export " + name + " = " + value; break;
    case 2: line = "  " + name + ": " + value; break;
    case 3: shown = sanitized(value, "\"\\", ""), line = "{\"" + name + "\": \"" + shown + "\", \"n\": 1}"; break;
    case 4: shown = sanitized(value, "'\\", ""), line = "{'" + name + "': '" + shown + "'}"; break;
    case 5: line = "run --" + name + " " + value; break;
    case 6: shown = sanitized(value, "\"\\", ""), line = "run --" + name + "=\"" + shown + "\" now"; break;
    case 7: secret = sanitized(value, "\"\\", "_"), line = "{\"log\": \"" + name + "=" + secret + "\", \"n\": 1}"; break;
    case 8: secret = sanitized(value, " ", "_"), line = "curl -u user:" + secret + " http://api"; break;
    case 9: secret = sanitized(value, "/?#\"'\\ <>", "_"), line = "URL=postgres://u:" + secret + "@db:5432/x"; break;
    case 10: line = "Authorization: Bearer " + value; break;
    case 11: secret = sanitized(value, "-", "_"), line = "-----BEGIN PRIVATE KEY-----\n" + secret + "\n-----END PRIVATE KEY-----"; break;
    case 12: document = json{{"Config", {{"Env", {"PATH=/bin", name + "=" + value}}}}}.dump(); break;
    case 13: document = json{{"Config", {{"Cmd", {"x", "--" + name, value}}}}}.dump(); break;
    default: document = json{{"Config", {{"Labels", {{name, value}, {"n", "1"}}}}}}.dump(); break;
  }
  if (!document.empty()) shown = json(value).dump().substr(1, json(value).dump().size() - 2);
  if (shown.empty()) shown = secret;
  const std::string encoded = bootstrap::base::base64_encode(secret);
  std::vector<bootstrap::app::BundleMember> members = {
      {"log/a.log", noise + "\n" + line + "\n" + noise},
      {"containers/a/inspect.json", document.empty() ? noise : document},
      {"containers/a/log.txt", noise + " " + secret + "\n" + encoded + " " + noise}};
  try {
    bootstrap::app::redact_bundle(members);
  } catch (const std::exception& e) {
    finding(std::string("redaction threw: ") + e.what());
  }
  for (const bootstrap::app::BundleMember& m : members) {
    for (const std::string& left : {secret, shown, encoded})
      if (m.content.find(left) != std::string::npos)
        finding("\"" + left + "\" survived in " + m.name + ":\n" + m.content);
  }
  return 0;
}
