/*
 * Gives a test its own directory tree, into which path() maps absolute paths of the real machine,
 * and deletes it on destruction. Fake programs are shell scripts inside that tree, each logging to
 * a ".calls" file beside itself. The script text and the parser in calls() share one format, a tab
 * between arguments and a line feed after each call, so they have to change together.
 */
#include "support/temp_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {
namespace fs = std::filesystem;

TempRoot::TempRoot() {
  // mkdtemp replaces the X characters in place, so the string must be writable and dir_ is taken
  // from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TempRoot::~TempRoot() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the symlink check the chmod could change a folder
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(dir_, ec);
}

std::string TempRoot::write(std::string_view absolute, std::string_view content, int mode) const {
  std::string p = path(absolute);
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner scope closes the stream, so the content is flushed before the mode changes and the
    // path is returned.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
  }
  ::chmod(p.c_str(), mode_t(mode));
  return p;
}

std::string TempRoot::read(std::string_view absolute) const {
  std::ifstream in(path(absolute), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::exists(std::string_view absolute) const {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st;
  return ::lstat(path(absolute).c_str(), &st) == 0;
}

namespace {
// A call with the arguments a and "b c" logs a, a tab, then b c. The `first` flag, rather than a
// test for an empty line, keeps an empty first argument: "" and x log as a tab followed by x.
std::string script(const std::string& log, std::string_view body) {
  std::string s = "#!/bin/sh\n";
  // The line is written at once, so calls running at the same time do not interleave.
  s += "tab=$(printf '\\t'); line=''; first=1; for a in \"$@\"; do if [ $first = 1 ]; then first=0; line=\"$a\"; "
       "else line=\"$line$tab$a\"; fi; done; printf '%s\\n' \"$line\" >> '" + log + "'\n";
  s += body;
  s += "\n";
  return s;
}
}  // namespace

FakeProgram::FakeProgram(const TempRoot& root, std::string_view absolute, std::string_view body) {
  path_ = root.path(absolute);
  log_ = path_ + ".calls";
  root.write(std::string(absolute) + ".calls", "");
  root.write(absolute, script(log_, body), 0755);
}

void FakeProgram::setBody(std::string_view body) {
  // The new script is written beside the old one and renamed over it, so a call meets either the
  // old or the new text in full, and a shell still running the old one keeps its file.
  std::string tmp = path_ + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << script(log_, body);
  }
  ::chmod(tmp.c_str(), 0755);
  ::rename(tmp.c_str(), path_.c_str());
}

std::vector<std::vector<std::string>> FakeProgram::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line) {
      if (c == '\t') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    // The last argument has no tab after it and is added here. An empty line, as from a call
    // without arguments, gives an empty list.
    if (!line.empty()) args.push_back(cur);
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::string> FakeProgram::callLines() const {
  std::vector<std::string> out;
  for (auto& c : calls()) {
    std::string l;
    for (size_t i = 0; i < c.size(); ++i) {
      if (i) l += ' ';
      l += c[i];
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace vorn::testing
