#include "bootstrap/support/redaction.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "bootstrap/base/base64.h"
#include "bootstrap/base/text.h"

namespace bootstrap::support {

namespace {

using nlohmann::json;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

// Values this short are too likely to occur by chance ("true", "1000") to be
// hunted for elsewhere.
constexpr std::size_t kShortestHuntedValue = 6;

// The quotes a value may stand in: plain ones, and the escaped double quote
// of JSON written inside another JSON string (a JSON log line that quotes a
// document).
constexpr std::string_view kQuotes[] = {"\\\"", "\"", "'"};

std::string_view quote_at(std::string_view text, std::size_t at) {
  for (std::string_view q : kQuotes)
    if (text.substr(at).starts_with(q)) return q;
  return {};
}

std::string_view quote_before(std::string_view text, std::size_t at) {
  for (std::string_view q : kQuotes)
    if (at >= q.size() && text.substr(at - q.size(), q.size()) == q) return q;
  return {};
}

std::size_t line_end(std::string_view text, std::size_t from) {
  std::size_t end = text.find_first_of("\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// Where the string opened by `quote` closes, on this line: a quote character
// behind backslashes that escape it does not close it. One level of nesting
// doubles the escapes, so `\"` closes after 1, 5, 9... backslashes and `"`
// after 0, 2, 4... Unclosed, the value runs to the end of the line.
std::size_t closing_quote(std::string_view text, std::size_t from, std::string_view quote) {
  const std::size_t end = line_end(text, from);
  const char mark = quote.back();
  for (std::size_t i = from; i < end; ++i) {
    if (text[i] != mark) continue;
    std::size_t run = 0;
    while (i - run > from && text[i - run - 1] == '\\') ++run;
    if (quote.size() == 1 ? run % 2 == 0 : run % 4 == 1) return i - (quote.size() - 1);
  }
  return end;
}

// The value that starts at `at`: inside its quotes, or, unquoted, to the end
// of the line, of the string that encloses the whole entry, or (for a word)
// of the word.
std::pair<std::size_t, std::size_t> value_extent(std::string_view text, std::size_t at,
                                                 std::string_view enclosing, bool word) {
  if (std::string_view q = quote_at(text, at); !q.empty())
    return {at + q.size(), closing_quote(text, at + q.size(), q)};
  std::size_t end = line_end(text, at);
  if (word) end = std::min(end, std::min(text.find_first_of(" \t", at), text.size()));
  if (!enclosing.empty()) end = std::min(end, closing_quote(text, at, enclosing));
  while (end > at && is_blank(text[end - 1])) --end;
  return {at, end};
}

// A quoted value as the program that reads it sees it.
std::string unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// Replaces, in place, every secret of one member and learns their values;
// hunt() then replaces the learnt values wherever they are left.
class Redactor {
 public:
  explicit Redactor(std::vector<Redaction>& found) : found_(found) {}

  void member(SupportFile& m) {
    if (m.name.ends_with(".json")) {
      json document = json::parse(m.content, nullptr, /*allow_exceptions=*/false);
      if (!document.is_discarded()) {
        walk(document, m.name, "", false);
        m.content = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        return;
      }
    }
    // A key's body spans lines, so it goes before the text is cut into them.
    std::string content = pem_bodies(m.content, m.name, "");
    std::string out;
    std::size_t start = 0;
    int number = 1;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      std::size_t stop = end == std::string::npos ? content.size() : end + 1;
      out += text(std::string_view(content).substr(start, stop - start), m.name,
                  "line " + std::to_string(number++));
      start = stop;
    }
    m.content = std::move(out);
  }

  // Replaces the values found so far wherever they are left: as they are, as
  // JSON writes them inside a string, and in Base64 (both alphabets, at each
  // of the three alignments a value can have inside a longer encoding, so
  // "user:password" encoded whole is found by its password).
  void hunt(std::vector<SupportFile>& members) {
    const std::vector<Form> all = forms();
    for (SupportFile& m : members) {
      for (const Form& form : all) {
        std::size_t at = m.content.find(form.text);
        if (at == std::string::npos) continue;
        while (at != std::string::npos) {
          m.content.replace(at, form.text.size(), kRedacted);
          at = m.content.find(form.text, at + std::strlen(kRedacted));
        }
        note(m.name, form.where, form.name);
      }
    }
  }

 private:
  struct Form {
    std::string text;
    std::string where;
    std::string name;
  };

  std::vector<Form> forms() const {
    std::vector<Form> out;
    auto add = [&](std::string text, const char* where, const std::string& name) {
      const std::string_view redacted(kRedacted);
      if (text.size() >= kShortestHuntedValue && redacted.find(text) == std::string::npos)
        out.push_back(Form{std::move(text), where, name});
    };
    for (const auto& [value, name] : values_) {
      add(value, "anywhere", name);
      std::string escaped = json(value).dump(-1, ' ', false, json::error_handler_t::replace);
      escaped = escaped.substr(1, escaped.size() - 2);
      if (escaped != value) add(escaped, "anywhere, JSON-escaped", name);
      for (std::size_t shift = 0; shift < 3; ++shift) {
        std::string encoded = base::base64_encode(std::string(shift, '\0') + value);
        // Only the characters every bit of which comes from the value.
        const std::size_t first = (8 * shift + 5) / 6;
        const std::size_t last = 8 * (shift + value.size()) / 6;
        encoded = encoded.substr(first, last - first);
        std::string url = encoded;
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        if (url != encoded) add(url, "anywhere, Base64", name);
        add(std::move(encoded), "anywhere, Base64", name);
      }
    }
    // Longest first, so a value that holds another goes whole.
    std::stable_sort(out.begin(), out.end(),
                     [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
    return out;
  }

  void note(const std::string& member, const std::string& where, const std::string& name) {
    if (quiet_) return;
    if (noted_.insert(member + '\0' + where + '\0' + name).second)
      found_.push_back(Redaction{member, where, name});
  }

  void learn(std::string_view value, const std::string& name) {
    value = base::trim(value);
    if (value.size() < kShortestHuntedValue || value.find(kRedacted) != std::string_view::npos)
      return;
    values_.emplace(value, name);
    // An Authorization header's credentials turn up without their scheme.
    const std::size_t blank = value.find(' ');
    static const std::set<std::string> kSchemes = {"basic", "bearer", "token", "digest"};
    if (blank != std::string_view::npos && kSchemes.count(lower(value.substr(0, blank))) > 0)
      learn(value.substr(blank + 1), name);
  }

  // Replaces [from, to) of `text` and records it.
  void replace(std::string& text, std::size_t from, std::size_t to, const std::string& member,
               const std::string& where, const std::string& name) {
    learn(std::string_view(text).substr(from, to - from), name);
    text.replace(from, to - from, kRedacted);
    note(member, where, name);
  }

  // One line of text, or one string of a document.
  std::string text(std::string_view in, const std::string& member, const std::string& where) {
    std::string out = pem_bodies(std::string(in), member, where);
    out = assignments(out, member, where);
    return url_passwords(std::move(out), member, where);
  }

  // The body of every PEM private key, from its BEGIN line to its END line
  // (or to the end of the text), keeping the line breaks around it, real or
  // JSON-escaped. `where` empty: the line the key starts on.
  std::string pem_bodies(std::string text, const std::string& member, const std::string& where) {
    static const std::string kBegin = "-----BEGIN ", kDashes = "-----", kEnd = "-----END ";
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string::npos) {
      const std::size_t label_end = text.find(kDashes, at + kBegin.size());
      if (label_end == std::string::npos) break;
      const std::string label = text.substr(at + kBegin.size(), label_end - at - kBegin.size());
      std::size_t from = label_end + kDashes.size();
      if (label.find("PRIVATE KEY") == std::string::npos || label.find('\n') != std::string::npos) {
        // The dashes that end a false label may start the next real one.
        at += kBegin.size();
        continue;
      }
      std::size_t to = std::min(text.find(kEnd, from), text.size());
      for (std::string_view lf : {"\r\n", "\n", "\\r\\n", "\\n"}) {
        if (std::string_view(text).substr(from, to - from).starts_with(lf)) {
          from += lf.size();
          break;
        }
      }
      for (std::string_view lf : {"\r\n", "\n", "\\r\\n", "\\n"}) {
        if (std::string_view(text).substr(from, to - from).ends_with(lf)) {
          to -= lf.size();
          break;
        }
      }
      const std::string_view body = std::string_view(text).substr(from, to - from);
      if (!body.empty() && body != kRedacted) {
        // Each line of the body, so a copy written differently is found.
        std::string lines(body);
        for (std::size_t e; (e = lines.find("\\n")) != std::string::npos;)
          lines.replace(e, 2, "\n");
        learn(body, label);
        for (const std::string& l : base::split_lines(lines)) learn(l, label);
        const auto before = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at),
                                       '\n');
        const std::string here = where.empty() ? "line " + std::to_string(before + 1) : where;
        // A key whose END line is missing runs to the end of the text and
        // may swallow lines that hold secrets of their own (PASSWORD=...):
        // their values are learnt too, so their copies elsewhere are found.
        // The key's redaction is the one recorded.
        quiet_ = true;
        for (const std::string& l : base::split_lines(lines))
          url_passwords(assignments(l, member, here), member, here);
        quiet_ = false;
        replace(text, from, to, member, here, label);
      }
      at = from;
    }
    return text;
  }

  // NAME=value, NAME: value, NAME = value, "NAME": "value" and --NAME value
  // with a secret NAME; -u USER:PASSWORD and --user=USER:PASSWORD.
  std::string assignments(std::string text, const std::string& member, const std::string& where) {
    // Whether a position is inside a double-quoted string, found by reading
    // the line up to it once, left to right.
    std::size_t scanned = 0;
    bool inside = false;
    auto in_string = [&](std::size_t at) {
      for (; scanned < at; ++scanned) {
        if (text[scanned] == '\n' || text[scanned] == '\r')
          inside = false;
        else if (text[scanned] == '\\' && inside)
          ++scanned;
        else if (text[scanned] == '"')
          inside = !inside;
      }
      return inside;
    };
    for (std::size_t i = 0; i < text.size();) {
      if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      const std::string_view run = std::string_view(text).substr(start, i - start);
      const std::size_t dashes = std::min(run.find_first_not_of('-'), run.size());
      const std::string name(run.substr(dashes));
      if (name.empty()) continue;
      // A quote just before the name either closes right after it (a quoted
      // key) or holds the whole entry ("DB_PASS=x y" in a JSON log line).
      const std::string_view open = quote_before(text, start);
      const bool quoted_key = !open.empty() && std::string_view(text).substr(i).starts_with(open);
      std::size_t at = quoted_key ? i + open.size() : i;
      while (at < text.size() && is_blank(text[at])) ++at;
      const bool spaced = at > (quoted_key ? i + open.size() : i);
      if (at < text.size() && (text[at] == '=' || text[at] == ':')) {
        // "/run/secrets/db_password: no such file" is a path, not a setting.
        if (text[at] == ':' && start > 0 && text[start - 1] == '/') continue;
        for (++at; at < text.size() && is_blank(text[at]);) ++at;
      } else if (!(dashes > 0 && spaced && !quoted_key)) {
        continue;
      }
      const bool user_option = (dashes == 1 && name == "u") || (dashes == 2 && name == "user");
      if (!user_option && !is_secret_name(name)) continue;
      std::string_view enclosing = quoted_key ? "" : open;
      if (!quoted_key && enclosing.empty() && in_string(start)) enclosing = "\"";
      auto [from, to] = value_extent(text, at, enclosing, user_option);
      if (user_option) {
        const std::size_t colon = text.find(':', from);
        if (colon >= to) continue;
        from = colon + 1;
      }
      const std::string_view value = std::string_view(text).substr(from, to - from);
      if (value.empty() || value == kRedacted) continue;
      if (from > 0 && (text[from - 1] == '"' || text[from - 1] == '\''))
        learn(unescaped(value), name);
      replace(text, from, to, member, where, user_option ? std::string(run) : name);
      i = from + std::strlen(kRedacted);
    }
    return text;
  }

  // The password of SCHEME://USER:PASSWORD@HOST; the rest stays, and the
  // record names SCHEME://USER.
  std::string url_passwords(std::string text, const std::string& member, const std::string& where) {
    for (std::size_t at = 0; (at = text.find("://", at)) != std::string::npos; at += 3) {
      std::size_t scheme = at;
      while (scheme > 0 && (is_alnum(text[scheme - 1]) || std::strchr("+.-", text[scheme - 1])))
        --scheme;
      const std::size_t authority = at + 3;
      const std::size_t end =
          std::min(text.find_first_of("/?#\"'\\ \t\r\n<>", authority), text.size());
      const std::size_t sign = text.rfind('@', end);
      if (scheme == at || sign == std::string::npos || sign < authority || sign >= end) continue;
      const std::size_t colon = text.find(':', authority);
      if (colon + 1 >= sign || text.compare(colon + 1, sign - colon - 1, kRedacted) == 0) continue;
      replace(text, colon + 1, sign, member, where, text.substr(scheme, colon - scheme));
    }
    return text;
  }

  void redact_value(json& value, const std::string& member, const std::string& where,
                    const std::string& name) {
    if (value.is_number()) value = value.dump();
    if (!value.is_string() || value.get<std::string>().empty() || value == kRedacted) return;
    learn(value.get<std::string>(), name);
    value = kRedacted;
    note(member, where, name);
  }

  // An element of an array, knowing the one before it: the arguments of a
  // command ("--password", "x"; "-u", "user:pw") and environment entries,
  // whose value runs to the end of the string even over line breaks.
  void element(json& node, const std::string& previous, const std::string& member,
               const std::string& where) {
    std::string s = node.get<std::string>();
    const std::size_t dashes = std::min(previous.find_first_not_of('-'), previous.size());
    if (dashes > 0 && previous.find('=') == std::string::npos &&
        is_secret_name(previous.substr(dashes))) {
      redact_value(node, member, where, previous.substr(dashes));
      return;
    }
    if ((previous == "-u" || previous == "--user") && s.find(':') != std::string::npos &&
        s.substr(s.find(':') + 1) != kRedacted) {
      replace(s, s.find(':') + 1, s.size(), member, where, previous);
      node = s;
      return;
    }
    const std::size_t equals = s.find('=');
    if (equals != std::string::npos && equals > 0 &&
        std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(equals), is_name_char) &&
        is_secret_name(s.substr(0, equals))) {
      if (equals + 1 < s.size() && s.compare(equals + 1, std::string::npos, kRedacted) != 0)
        replace(s, equals + 1, s.size(), member, where, s.substr(0, equals));
      node = s;
      return;
    }
    node = text(s, member, where);
  }

  void walk(json& node, const std::string& member, const std::string& path, bool in_auths) {
    if (node.is_object()) {
      for (auto& [key, value] : node.items()) {
        std::string where = path.empty() ? key : path + "." + key;
        if (value.is_primitive() && (in_auths || is_secret_name(key)))
          redact_value(value, member, path.empty() ? key : path, key);
        else if (value.is_string())
          value = text(value.get<std::string>(), member, where);
        else
          walk(value, member, where, in_auths || lower(key) == "auths");
      }
    } else if (node.is_array()) {
      std::string previous;
      for (json& e : node) {
        if (e.is_string()) {
          std::string original = e.get<std::string>();
          element(e, previous, member, path);
          previous = std::move(original);
        } else {
          walk(e, member, path, in_auths);
          previous.clear();
        }
      }
    }
  }

  std::vector<Redaction>& found_;
  bool quiet_ = false;                         // learn without recording (inside a key's body)
  std::set<std::string> noted_;                // member, where and name of each of found_
  std::map<std::string, std::string> values_;  // secret value -> its name
};

}  // namespace

bool is_secret_name(std::string_view name) {
  static const std::set<std::string> kWords = {"PASS",   "PASSWD", "PASSWORD",      "PASSPHRASE",
                                               "SECRET", "TOKEN",  "AUTH",          "AUTHORIZATION",
                                               "KEY",    "APIKEY", "CREDENTIAL",    "PRIVATE"};
  // Last parts that describe a secret without holding it.
  static const std::set<std::string> kKinds = {
      "FILE",   "PATH", "DIR",      "TYPE", "METHOD", "MODE",    "ENABLED", "URL",  "URI",
      "HOST",   "PORT", "SERVER",   "USER", "USERNAME", "NAME",  "TTL",     "TIMEOUT",
      "LENGTH", "SIZE", "ALGORITHM", "VERSION"};
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool starts_word = std::isupper(static_cast<unsigned char>(c)) && i > 0 &&
                             std::islower(static_cast<unsigned char>(name[i - 1]));
    if ((!is_alnum(c) || starts_word) && !parts.back().empty()) parts.emplace_back();
    if (is_alnum(c)) parts.back() += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (parts.back().empty()) parts.pop_back();
  if (parts.empty() || kKinds.count(parts.back()) > 0) return false;
  for (const std::string& part : parts) {
    const std::string singular = part.ends_with('S') ? part.substr(0, part.size() - 1) : part;
    if (kWords.count(part) > 0 || kWords.count(singular) > 0) return true;
    for (const char* ending : {"PASSWORD", "PASSWD", "SECRET", "TOKEN"})
      if (singular.ends_with(ending)) return true;
  }
  return false;
}

std::vector<Redaction> redact_support_files(std::vector<SupportFile>& members) {
  std::vector<Redaction> found;
  Redactor redactor(found);
  // Values are learnt across all members before they are hunted anywhere,
  // so the order of members does not decide what leaks.
  for (SupportFile& m : members) redactor.member(m);
  redactor.hunt(members);
  return found;
}

}  // namespace bootstrap::support
