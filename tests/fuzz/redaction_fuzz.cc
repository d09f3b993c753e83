// The support bundle's redaction over text from outside: it never throws, and a secret planted
// in any form it knows is gone from every member afterwards (where it was planted, and raw or
// in Base64 where the input echoes it), whatever other text surrounds it.
#include <nlohmann/json.hpp>

#include "bootstrap/support/redaction.h"
#include "bootstrap/base/base64.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::vector<std::string> parts = bootstrap::fuzz::parts_of(bootstrap::fuzz::text_of(data, size), 3);
  const std::string &control = parts[0], &noise = parts[2];
  static const char* const kNames[] = {"DB_PASS", "REGISTRY_AUTH", "password", "apiKey", "SECRET_KEY",
                                       "client-secret", "X-Registry-Auth", "AccessToken", "credentials"};
  const std::string name = kNames[control.size() > 1 ? static_cast<unsigned char>(control[1]) % 9 : 0];
  // Long enough to be hunted, printable, and with no quote or blank at either
  // end that would move where it starts or ends.
  std::string value = "Vq7";
  for (unsigned char c : parts[1]) value += static_cast<char>(32 + c % 95);
  value += "k9W";
  if (value.find(bootstrap::support::kRedacted) != std::string::npos) return 0;
  auto without = [&](std::string_view chars) {
    std::string out = value;
    for (char& c : out) c = chars.find(c) == std::string_view::npos ? c : '_';
    return out;
  };
  // As a JSON string holds it (for printable text, `"` and `\` escaped).
  const std::string escaped = json(value).dump().substr(1, json(value).dump().size() - 2);

  std::string secret = value, shown, line, document;  // a document is read as JSON, not as a line
  switch (control.empty() ? 0 : static_cast<unsigned char>(control[0]) % 14) {
    case 0: line = name + "=" + value; break;
    case 1: line = "export " + name + " = " + value; break;
    case 2: line = "  " + name + ": " + value; break;
    case 3: shown = escaped, line = "{\"" + name + "\": \"" + escaped + "\", \"n\": 1}"; break;
    case 4: line = "run --" + name + " " + value; break;
    case 5: shown = escaped, line = "run --" + name + "=\"" + escaped + "\" now"; break;
    case 6: secret = without("\"\\"), line = "{\"log\": \"" + name + "=" + secret + "\", \"n\": 1}"; break;
    case 7: secret = without(" "), line = "curl -u user:" + secret + " http://api"; break;
    case 8: secret = without("/?#\"'\\ <>"), line = "URL=postgres://u:" + secret + "@db:5432/x"; break;
    case 9: line = "Authorization: Bearer " + value; break;
    case 10: secret = without("-"), line = "-----BEGIN PRIVATE KEY-----\n" + secret + "\n-----END PRIVATE KEY-----"; break;
    case 11: document = json{{"Config", {{"Env", {"PATH=/bin", name + "=" + value}}}}}.dump(); break;
    case 12: document = json{{"Config", {{"Cmd", {"x", "--" + name, value}}}}}.dump(); break;
    default: document = json{{"Config", {{"Labels", {{name, value}, {"n", "1"}}}}}}.dump(); break;
  }
  shown = !document.empty() ? escaped : shown.empty() ? secret : shown;
  const std::string encoded = bootstrap::base::base64_encode(secret);
  std::vector<bootstrap::support::SupportFile> members = {
      {"log/a.log", noise + "\n" + line + "\n" + noise},
      {"containers/a/inspect.json", document.empty() ? noise : document},
      {"containers/a/log.txt", noise + " " + secret + "\n" + encoded + " " + noise}};
  bootstrap::support::redact_support_files(members);  // an exception escaping ends the run as a finding
  for (const bootstrap::support::SupportFile& m : members)
    for (const std::string& left : {secret, shown, encoded})
      if (m.content.find(left) != std::string::npos)
        bootstrap::fuzz::finding("\"" + left + "\" survived in " + m.name + ":\n" + m.content);
  return 0;
}
