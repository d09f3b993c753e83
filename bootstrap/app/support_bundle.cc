#include "bootstrap/app/support_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "bootstrap/app/privileges.h"
#include "bootstrap/app/status.h"
#include "bootstrap/app/build_info.h"
#include "bootstrap/base/base64.h"
#include "bootstrap/base/text.h"
#include "bootstrap/docker/config.h"
#include "bootstrap/docker/docker_client.h"
#include "bootstrap/docker/errors.h"
#include "bootstrap/host/map_count.h"
#include "bootstrap/installer/layout.h"
#include "bootstrap/installer/lumadex/lumadex_installer.h"

namespace bootstrap::app {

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

// Enough of a container's log to see how it got where it is, small enough
// that thirteen of them make a bundle one can mail.
constexpr int kLogLines = 1000;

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

  void member(BundleMember& m) {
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
  void hunt(BundleMember& m) {
    for (const Form& form : forms()) {
      std::size_t at = m.content.find(form.text);
      if (at == std::string::npos) continue;
      while (at != std::string::npos) {
        m.content.replace(at, form.text.size(), kRedacted);
        at = m.content.find(form.text, at + std::strlen(kRedacted));
      }
      note(m.name, form.where, form.name);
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
    Redaction r{member, where, name};
    if (std::find(found_.begin(), found_.end(), r) == found_.end()) found_.push_back(r);
  }

  void learn(std::string_view value, const std::string& name) {
    value = base::trim(value);
    if (value.size() >= kShortestHuntedValue && value.find(kRedacted) == std::string_view::npos)
      values_.emplace(value, name);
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
        at = from;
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
        if (to - from >= lf.size() && std::string_view(text).substr(from, to - from).ends_with(lf)) {
          to -= lf.size();
          break;
        }
      }
      const std::string_view body = std::string_view(text).substr(from, to - from);
      if (!body.empty() && body != kRedacted) {
        // Each line of the body, so a copy written differently is found.
        std::string lines(body);
        for (std::size_t e; (e = lines.find("\\n")) != std::string::npos;) lines.replace(e, 2, "\n");
        for (const std::string& l : base::split_lines(lines)) learn(l, label);
        const std::string here =
            where.empty() ? "line " + std::to_string(1 + std::count(text.begin(), text.begin() +
                                                                    static_cast<std::ptrdiff_t>(at), '\n'))
                          : where;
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
      if (quote_at(text, from - std::min<std::size_t>(from, 1)) == "\"") learn(unescaped(value), name);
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
      while (scheme > 0 && (is_alnum(text[scheme - 1]) || std::strchr("+.-", text[scheme - 1]) != nullptr))
        --scheme;
      const std::size_t authority = at + 3;
      const std::size_t end = std::min(text.find_first_of("/?#\"'\\ \t\r\n<>", authority), text.size());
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
  std::map<std::string, std::string> values_;  // secret value -> its name
};

// --- Gathering ---------------------------------------------------------------

// Collects members; a step that throws costs only its own members, and the
// reason goes to errors.txt.
class Collector {
 public:
  void add(std::string name, std::string content) {
    members_.push_back(BundleMember{std::move(name), std::move(content)});
  }
  template <typename Step>
  bool attempt(const std::string& what, Step step) {
    try {
      step();
      return true;
    } catch (const std::exception& e) {
      errors_.push_back(what + ": " + e.what());
      return false;
    }
  }
  void error(const std::string& line) { errors_.push_back(line); }

  std::vector<BundleMember> finish() {
    if (!errors_.empty()) {
      std::string text;
      for (const std::string& e : errors_) text += e + "\n";
      add("errors.txt", text);
    }
    return std::move(members_);
  }

 private:
  std::vector<BundleMember> members_;
  std::vector<std::string> errors_;
};

std::string gib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

// The lines of `text` that start with one of `keys`.
std::string lines_starting(const std::string& text, const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& l : base::split_lines(text))
    for (const std::string& k : keys)
      if (l.rfind(k, 0) == 0) out += l + "\n";
  return out;
}

std::string host_facts(BundleSources& sources, const std::string& data_root) {
  host::Host& host = sources.host;
  std::string text;
  text += "kernel: " + host.system.system_name() + " " + host.system.kernel_release() + "\n";
  text += "cpus usable: " + std::to_string(host.system.cpu_count()) + "\n";
  if (std::optional<std::string> cpuinfo = host.files.read_if_present("/proc/cpuinfo")) {
    std::string model = lines_starting(*cpuinfo, {"model name"});
    model = model.substr(0, model.find('\n'));
    text += "cpu: " + std::string(base::trim(model.substr(model.find(':') + 1))) + "\n";
  }
  if (std::optional<std::string> meminfo = host.files.read_if_present("/proc/meminfo"))
    text += lines_starting(*meminfo, {"MemTotal:", "MemAvailable:", "SwapTotal:", "SwapFree:"});
  if (!sources.engine_is_local)
    text += "disk under " + data_root + ": the engine is on another machine\n";
  else if (std::optional<DiskSpace> disk = sources.probes.disk_space(data_root))
    text += "disk under " + data_root + ": " + gib(disk->available) + " free of " +
            gib(disk->total) + "\n";
  else
    text += "disk under " + data_root + ": not visible from here\n";
  long map_count = host::max_map_count(host);
  text += "vm.max_map_count: " + (map_count > 0 ? std::to_string(map_count) : "unreadable") + "\n";
  MemlockLimit memlock = sources.probes.memlock_limit();
  text += "memlock hard limit: " +
          (memlock.unlimited ? std::string("unlimited")
                             : std::to_string(memlock.hard_bytes) + " bytes") +
          (memlock.can_raise ? " (this process may raise it)" : "") + "\n";
  return text;
}

// The lines of the kernel settings files that set vm.max_map_count, each
// after its file and line number, in the order sysctl reads the files.
std::string map_count_settings(host::Host& host) {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"/usr/lib/sysctl.d", "/lib/sysctl.d", "/run/sysctl.d", "/etc/sysctl.d"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".conf") found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  files.push_back(host.sysctl_conf);
  std::string text;
  for (const std::filesystem::path& file : files) {
    std::optional<std::string> content = host.files.read_if_present(file);
    if (!content) continue;
    int number = 0;
    for (const std::string& l : base::split_lines(*content)) {
      ++number;
      if (l.find("max_map_count") != std::string::npos)
        text += file.string() + ":" + std::to_string(number) + ": " + l + "\n";
    }
  }
  return text.empty() ? "no settings file sets vm.max_map_count\n" : text;
}

void gather_engine(Collector& c, docker::Client& engine, std::string& data_root) {
  using installer::lumadex::LumadexInstaller;
  c.attempt("engine/info.json", [&] {
    std::string info = engine.info_document();
    json parsed = json::parse(info, nullptr, false);
    if (parsed.is_object() && parsed.contains("DockerRootDir") &&
        parsed["DockerRootDir"].is_string())
      data_root = parsed["DockerRootDir"].get<std::string>();
    c.add("engine/info.json", info);
  });
  c.attempt("status.json", [&] {
    c.add("status.json",
          render_status_json(gather_status(engine, LumadexInstaller::application_name,
                                           LumadexInstaller::lumadex_services)));
  });

  installer::Layout layout(LumadexInstaller::application_name, LumadexInstaller::lumadex_services);
  auto ours = [&](const std::string& container) {
    for (const installer::ServiceDescription& s : layout.services())
      if (layout.belongs_to(s.name, container)) return true;
    return false;
  };
  c.attempt("containers", [&] {
    for (const docker::ContainerRef& ref : engine.list_containers(true)) {
      if (!ours(ref.name)) continue;
      const std::string folder = "containers/" + ref.name + "/";
      c.attempt(folder + "inspect.json",
                [&] { c.add(folder + "inspect.json", engine.container_document(ref.id)); });
      c.attempt(folder + "log.txt", [&] {
        docker::LogOptions options;
        options.tail = kLogLines;
        options.timestamps = true;
        std::string log;
        engine.container_logs(ref.id, options, [&](docker::LogStream stream, std::string_view l) {
          log += stream == docker::LogStream::kStderr ? "err " : "out ";
          log.append(l);
          log += '\n';
        });
        c.add(folder + "log.txt", log);
      });
    }
  });
  auto named = [](const std::vector<installer::LayoutObject>& objects, const std::string& name) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const installer::LayoutObject& o) { return o.name == name; });
  };
  c.attempt("networks", [&] {
    for (const docker::NetworkRef& n : engine.list_networks()) {
      if (!named(layout.networks(), n.name)) continue;
      const std::string member = "networks/" + n.name + ".json";
      c.attempt(member, [&] { c.add(member, engine.network_document(n.id)); });
    }
  });
  c.attempt("volumes", [&] {
    for (const docker::VolumeRef& v : engine.list_volumes()) {
      if (!named(layout.volumes(), v.name)) continue;
      const std::string member = "volumes/" + v.name + ".json";
      c.attempt(member, [&] { c.add(member, engine.volume_document(v.name)); });
    }
  });
}

// RAII owners for libarchive's handles.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// A file made beside the target and removed unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside) {
    std::string pattern = (beside.parent_path() / ("." + beside.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // Flushes the file to disk and renames it to `target`.
  void keep_as(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw std::runtime_error(std::strerror(errno));
    }
    fd_ = -1;
    if (::rename(path_.c_str(), target.c_str()) != 0) throw std::runtime_error(std::strerror(errno));
    kept_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

std::string utc_stamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string operation_log_path() {
  const char* moved = std::getenv("KESTRO_LOG_FILE");
  return moved != nullptr && *moved != '\0' ? moved : "/var/log/kestro/bootstrap.log";
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static const std::set<std::string> kWords = {"PASS",   "PASSWD",        "PASSWORD", "PASSPHRASE",
                                               "SECRET", "TOKEN",         "AUTH",     "AUTHORIZATION",
                                               "KEY",    "APIKEY",        "CREDENTIAL", "PRIVATE"};
  static const std::set<std::string> kKinds = {
      "FILE", "PATH",   "DIR",  "TYPE",     "METHOD", "MODE",    "ENABLED",   "URL",
      "URI",  "HOST",   "PORT", "SERVER",   "USER",   "USERNAME", "NAME",     "TTL",
      "TIMEOUT", "LENGTH", "SIZE", "ALGORITHM", "VERSION"};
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

std::vector<Redaction> redact_bundle(std::vector<BundleMember>& members) {
  std::vector<Redaction> found;
  Redactor redactor(found);
  // Values are learnt across all members before they are hunted anywhere,
  // so the order of members does not decide what leaks.
  for (BundleMember& m : members) redactor.member(m);
  for (BundleMember& m : members) redactor.hunt(m);
  return found;
}

std::vector<BundleMember> gather_bundle(BundleSources& sources) {
  Collector c;
  c.add("version.txt", sources.version_line + "\n");
  c.attempt("host/os-release", [&] {
    std::optional<std::string> os = sources.host.files.read_if_present(sources.host.os_release);
    if (!os) throw std::runtime_error(sources.host.os_release.string() + " does not exist");
    c.add("host/os-release", *os);
  });

  std::unique_ptr<docker::Client> engine;
  c.attempt("engine", [&] { engine = sources.connect(); });
  std::string data_root = "/var/lib/docker";
  // The version document doubles as the reachability test: when the engine
  // cannot be reached, one line says so instead of one per member.
  if (engine && c.attempt("engine/version.json", [&] {
        c.add("engine/version.json", engine->version_document());
      }))
    gather_engine(c, *engine, data_root);

  c.attempt("host/facts.txt", [&] { c.add("host/facts.txt", host_facts(sources, data_root)); });
  c.attempt("host/sysctl.txt",
            [&] { c.add("host/sysctl.txt", map_count_settings(sources.host)); });
  if (engine) {
    c.attempt("preflight.txt", [&] {
      docker::ClientConfig config = docker::ClientConfig::from_environment();
      PreflightFacts facts{*engine, sources.host, sources.probes, config.local};
      std::vector<CheckResult> results =
          run_preflight(facts, installer::lumadex::LumadexInstaller::application_name,
                        installer::lumadex::LumadexInstaller::lumadex_services);
      results.push_back(check_privileges(config));
      c.add("preflight.txt", render_preflight_text(results));
    });
  }

  for (const std::string suffix : {"", ".1", ".2", ".3"}) {
    std::filesystem::path file = sources.operation_log.string() + suffix;
    c.attempt("log/" + file.filename().string(), [&] {
      if (std::optional<std::string> text = sources.host.files.read_if_present(file))
        c.add("log/" + file.filename().string(), *text);
    });
  }
  return c.finish();
}

void write_bundle(const std::vector<BundleMember>& members, const std::string& top,
                  const std::filesystem::path& path) {
  const std::string context = "write " + path.string();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) throw std::runtime_error(context + ": the file exists");
  std::unique_ptr<TemporaryFile> file;
  try {
    file = std::make_unique<TemporaryFile>(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(context + ": " + e.what());
  }
  std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
  auto check = [&](int status) {
    if (status != ARCHIVE_OK)
      throw std::runtime_error(context + ": " + archive_error_string(writer.get()));
  };
  check(archive_write_add_filter_gzip(writer.get()));
  check(archive_write_set_format_pax_restricted(writer.get()));
  check(archive_write_open_fd(writer.get(), file->fd()));
  const std::time_t now = std::time(nullptr);
  for (const BundleMember& m : members) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), (top + "/" + m.name).c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Unpacked by root, a member keeps this mode: the redacted texts still
    // describe the host, so they are no more readable than the archive.
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_mtime(entry.get(), now, 0);
    check(archive_write_header(writer.get(), entry.get()));
    if (archive_write_data(writer.get(), m.content.data(), m.content.size()) !=
        static_cast<la_ssize_t>(m.content.size()))
      throw std::runtime_error(context + ": " + archive_error_string(writer.get()));
  }
  check(archive_write_close(writer.get()));
  try {
    file->keep_as(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(context + ": " + e.what());
  }
}

std::string default_bundle_name() {
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "host");
  return "kestro-support-" + std::string(host) + "-" + utc_stamp("%Y%m%dT%H%M%SZ") + ".tar.gz";
}

void support_bundle_command(const std::string& output, std::ostream& out) {
  std::filesystem::path path = output.empty() ? default_bundle_name() : output;
  BundleSources sources{[]() -> std::unique_ptr<docker::Client> {
                          return docker::DockerClient::from_environment();
                        },
                        host::real_host(), real_probes(), operation_log_path(), version_line()};
  try {
    sources.engine_is_local = docker::ClientConfig::from_environment().local;
  } catch (const docker::ConfigError&) {
    // The bundle names the unusable environment in errors.txt when it
    // connects; the disk is looked at here meanwhile.
  }
  std::vector<BundleMember> members = gather_bundle(sources);
  std::vector<Redaction> redactions = redact_bundle(members);
  std::string listed = "# What was replaced by " + std::string(kRedacted) +
                       ": member, place, name (values are never listed)\n";
  for (const Redaction& r : redactions) listed += r.member + "\t" + r.where + "\t" + r.name + "\n";
  members.push_back(BundleMember{"redactions.txt", listed});

  std::string top = path.filename().string();
  for (const char* suffix : {".tar.gz", ".tgz"})
    if (top.size() > std::strlen(suffix) && top.ends_with(suffix))
      top.resize(top.size() - std::strlen(suffix));
  write_bundle(members, top, path);

  auto errors = std::find_if(members.begin(), members.end(),
                             [](const BundleMember& m) { return m.name == "errors.txt"; });
  if (errors != members.end()) {
    std::size_t count = base::split_lines(errors->content).size();
    out << "could not collect everything: " << count << (count == 1 ? " item" : " items")
        << ", listed in errors.txt\n";
  }
  std::error_code ec;
  out << "wrote " << std::filesystem::absolute(path, ec).string() << " ("
      << std::filesystem::file_size(path, ec) << " bytes)" << std::endl;
}

}  // namespace bootstrap::app
