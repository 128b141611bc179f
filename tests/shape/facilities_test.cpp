// Heavy libraries and raw waits stay inside the facility made for them: a use anywhere
// else in src/ fails here, so the next piece of code lands on the facility instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* text;                   // what may not appear
  std::vector<const char*> allowed;   // folders under src/ where it may
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"RE2::", {"patterns"}},
      {"<re2/", {"patterns"}},
      {"nlohmann::", {"json"}},
      {"<nlohmann/", {"json"}},
      {"curl_", {"http"}},
      {"<curl/", {"http"}},
      // The net facility waits for application code; http and process run their own loops.
      // XML from outside is read by xml::Load, which refuses document type declarations.
      {"load_buffer(", {"xml"}},
      {"load_string(", {"xml"}},
      {"::poll(", {"net", "http", "process"}},
      {"<poll.h>", {"net", "http", "process"}},
  };
  return r;
}

// "path:line: text" for every use outside its facilities, in the sources under `src`.
std::vector<std::string> violations(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string folder = fs::relative(entry.path(), src).begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      for (const Rule& rule : rules()) {
        if (line.find(rule.text) == std::string::npos) continue;
        bool ok = false;
        for (const char* a : rule.allowed) ok = ok || folder == a;
        if (!ok) out.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  return out;
}

TEST(Facilities, HeavyLibrariesAndRawWaitsStayInTheirFacilities) {
  const auto found = violations(fs::path(VORN_SOURCE_DIR) / "src");
  std::ostringstream list;
  for (const auto& v : found) list << "\n  " << v;
  EXPECT_TRUE(found.empty()) << "used outside its facility:" << list.str();
}

TEST(Facilities, TheCheckFindsAUseOutside) {
  testing::TempRoot root;
  const fs::path src = root.dir() / "src";
  fs::create_directories(src / "json");
  fs::create_directories(src / "backend" / "deep");
  std::ofstream(src / "json" / "value.hpp") << "using Value = nlohmann::ordered_json;\n";
  std::ofstream(src / "backend" / "deep" / "x.cpp") << "int a;\nint n = ::poll(fds, 1, -1);\n";
  std::ofstream(src / "backend" / "notes.txt") << "curl_easy_init\n";
  const auto found = violations(src);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "backend/deep/x.cpp:2: int n = ::poll(fds, 1, -1);");
}

// The facilities' free functions are PascalCase; these are the camelCase names they had.
// A declaration or call of one in code (not in a string or comment) fails here, so a
// branch written against the old names can't bring them back.
struct OldName {
  const char* name;
  const char* facility;  // its namespace: `facility::name` is always it
  const char* scope;     // unqualified it is the facility's only inside this namespace
                         // (nullptr: everywhere, for names in vorn itself)
  bool anyUse;           // no other thing carries the name: any unqualified use counts
};

const std::vector<OldName>& oldNames() {
  static const std::vector<OldName> n = {
      {"error", "http", "http", false},        // now http::WriteError
      {"writeJson", "http", "http", true},     // http::WriteJson
      {"serveFile", "http", "http", true},     // http::ServeFile
      {"upgrade", "http", "http", false},      // http::Upgrade
      {"notFound", "http", "http", false},
      {"redirect", "http", "http", false},
      {"htmlEscape", "http", "http", true},
      {"serveContent", "http", "http", true},
      {"contentTypeFor", "http", "http", true},
      {"fileServer", "http", "http", true},
      {"isWebSocketUpgrade", "http", "http", true},
      {"originAbsentOrSameHost", "http", "http", true},
      {"cookie", "http", "http", false},
      {"setCookie", "http", "http", false},    // http::AddSetCookie
      {"validFieldName", "http", "http", true},
      {"headerHasToken", "http", "http", true},
      {"formatHttpTime", "http", "http", true},
      {"parseHttpTime", "http", "http", true},
      {"stripPrefix", "http", "http", false},
      {"statusText", "http", "http", false},
      {"inUse", "exportusb", "exportusb", false},
      {"volumesFrom", "exportusb", "exportusb", true},
      {"uploadFormat", "images", "images", true},
      {"saveJSON", "updates", "updates", true},  // updates::SaveJson
      {"writeState", "updates", "updates", false},
      {"syncDir", "updates", "updates", true},
      {"formatStateTime", "updates", "updates", true},
      {"parseStateTime", "updates", "updates", true},
      {"readRebootPolicy", "updates", "updates", true},
      {"readUpdateStatus", "updates", "updates", true},
      {"decodeUpdateStatus", "updates", "updates", true},
      {"printf", "log", "log", false},         // log::Printf
      {"line", "log", "log", false},           // log::Line
      {"setSinkForTesting", "log", "log", true},
      {"systemError", "vorn", nullptr, true},  // SystemError
      {"wrap", "vorn", nullptr, false},        // Wrap
  };
  return n;
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The line with string and character literals and comments blanked; `inComment` carries
// a block comment across lines.
std::string codeOnly(const std::string& line, bool& inComment) {
  std::string out = line;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (inComment) {
      if (out.compare(i, 2, "*/") == 0) {
        out[i] = out[i + 1] = ' ';
        ++i;
        inComment = false;
      } else {
        out[i] = ' ';
      }
      continue;
    }
    if (out.compare(i, 2, "//") == 0) {
      out.erase(i);
      break;
    }
    if (out.compare(i, 2, "/*") == 0) {
      out[i] = out[i + 1] = ' ';
      ++i;
      inComment = true;
      continue;
    }
    const char q = out[i];
    if (q != '"' && !(q == '\'' && (i == 0 || !wordChar(out[i - 1])))) continue;
    std::size_t j = i + 1;
    if (q == '"' && i > 0 && out[i - 1] == 'R') {  // R"d( ... )d" on one line
      const std::size_t open = out.find('(', j);
      const std::string close = open == std::string::npos ? "\"" : ")" + out.substr(j, open - j) + "\"";
      const std::size_t end = out.find(close, j);
      j = end == std::string::npos ? out.size() : end + close.size();
    } else {
      while (j < out.size() && out[j] != q) j += out[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, out.size());
    }
    for (std::size_t k = i; k < j; ++k) out[k] = ' ';
    i = j - 1;
  }
  return out;
}

// The identifier just before a "::" that ends at `at`, or "" when there is none.
std::string qualifierBefore(const std::string& code, std::size_t at) {
  if (at < 2 || code.compare(at - 2, 2, "::") != 0) return "";
  std::size_t b = at - 2;
  while (b > 0 && wordChar(code[b - 1])) --b;
  return code.substr(b, at - 2 - b);
}

bool opensNamespace(const std::string& text, const std::string& ns) {
  for (const std::string& form : {"namespace vorn::" + ns, "namespace " + ns + " {", "namespace " + ns + ";"}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
      const std::size_t after = at + form.size();
      if (after >= text.size() || !wordChar(text[after])) return true;
    }
  }
  return false;
}

// "path:line: text" for every declaration or call of an old name in C++ files under the
// given folders of `root`.
std::vector<std::string> oldNameUses(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* top : {"src", "tests", "fuzz", "bench"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::istringstream lines(text);
      std::string line;
      bool inComment = false;
      for (int n = 1; std::getline(lines, line); ++n) {
        const std::string code = codeOnly(line, inComment);
        bool hit = false;
        for (const OldName& old : oldNames()) {
          const std::string name = old.name;
          for (std::size_t at = code.find(name); !hit && at != std::string::npos; at = code.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            if ((at > 0 && wordChar(code[at - 1])) || (end < code.size() && wordChar(code[end]))) continue;
            if (code.compare(end, 2, "::") == 0) continue;
            const std::string qual = qualifierBefore(code, at);
            if (!qual.empty()) {
              hit = qual == old.facility;
              continue;
            }
            if (at >= 2 && code.compare(at - 2, 2, "::") == 0) continue;  // ::printf
            if (at > 0 && (code[at - 1] == '.' || code[at - 1] == '>' || code[at - 1] == '~')) continue;
            if (old.scope && !opensNamespace(text, old.scope)) continue;
            std::size_t next = end;
            while (next < code.size() && code[next] == ' ') ++next;
            hit = old.anyUse || (next < code.size() && code[next] == '(');
          }
        }
        if (hit) out.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  return out;
}

TEST(Facilities, OldFunctionNamesAreNotUsedAgain) {
  const auto found = oldNameUses(fs::path(VORN_SOURCE_DIR));
  std::ostringstream list;
  for (const auto& v : found) list << "\n  " << v;
  EXPECT_TRUE(found.empty()) << "an old camelCase facility name (rename with the renames script):" << list.str();
}

TEST(Facilities, TheNameCheckFindsOldCallsAndLeavesOtherThingsAlone) {
  testing::TempRoot root;
  const fs::path dir = root.dir();
  fs::create_directories(dir / "src" / "http");
  fs::create_directories(dir / "tests" / "backend");
  std::ofstream(dir / "src" / "http" / "writers.cpp")
      << "namespace vorn::http {\n"
         "void error(ResponseWriter& w, int status, std::string_view text);\n"
         "void f() { if (!r.error()) return; auto e = res->error(); }\n"
         "void g() { WriteError(w, 400, \"error(w)\"); }  // was error(w, ...)\n"
         "bool upgrade = false;\n"
         "}  // namespace vorn::http\n";
  std::ofstream(dir / "tests" / "backend" / "x_test.cpp")
      << "namespace vorn::backend {\n"
         "void h() { vorn::http::writeJson(w, 200, body); }\n"
         "void i() { error(); std::error_code ec; log::Printf(\"{}\", 1); ::printf(\"x\"); }\n"
         "/* wrap(\n"
         "   systemError */ Status j() { return wrap(\"step\", e); }\n"
         "Status k() { return Result<int>::error(); text::wrap(s); sqlschema::Upgrade(db); }\n"
         "const char* s = R\"(log::line(\"x\"))\";\n"
         "void l() { if (n.inUse) p.addons.writeState(\"a\", \"b\"); updates::saveJSON(d, f, v); }\n"
         "}\n";
  auto found = oldNameUses(dir);
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], "src/http/writers.cpp:2: void error(ResponseWriter& w, int status, std::string_view text);");
  EXPECT_EQ(found[1], "tests/backend/x_test.cpp:2: void h() { vorn::http::writeJson(w, 200, body); }");
  EXPECT_EQ(found[2], "tests/backend/x_test.cpp:5:    systemError */ Status j() { return wrap(\"step\", e); }");
  EXPECT_EQ(found[3],
            "tests/backend/x_test.cpp:8: void l() { if (n.inUse) p.addons.writeState(\"a\", \"b\"); "
            "updates::saveJSON(d, f, v); }");
}

}  // namespace
}  // namespace vorn
