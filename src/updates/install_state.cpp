#include "updates/install_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::updates {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* jsonKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeError(const nlohmann::ordered_json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), field, type));
}

// Reads a whole file; errors carry the errno.
Status readWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path, errno);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return systemError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string formatStateTime(const std::optional<TimePoint>& t) {
  if (!t) return timefmt::FormatRFC3339Nano(timefmt::ZeroTime);
  return timefmt::FormatRFC3339Nano(*t, timefmt::LocalOffset(*t));
}

Result<std::optional<TimePoint>> parseStateTime(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  if (!t) return t.error();
  if (timefmt::IsZero(*t)) return std::optional<TimePoint>();
  return std::optional<TimePoint>(*t);
}

bool InstallState::NeedsReboot(std::string_view bootID) const {
  return !pending && !bootID.empty() && bootID == bootId && installedAt.has_value();
}

nlohmann::ordered_json InstallState::toJson() const {
  nlohmann::ordered_json j;
  j["sequence"] = sequence;
  j["pending"] = pending;
  if (!bootId.empty()) j["bootId"] = bootId;
  j["installedAt"] = formatStateTime(installedAt);
  return j;
}

Status ReadInstallState(const std::string& path, InstallState& state) {
  state = InstallState{};
  std::string text;
  if (auto st = readWhole(path, text); !st) {
    if (st.error().errnum() == ENOENT) return {};
    return st;
  }
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error("decode install state", Error(e.what()));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error("decode install state", typeError(doc, "InstallState", "object"));
  // Like the state's original writer: keys match without regard to case, unknown keys are
  // ignored, null leaves a field alone, and a type mismatch is reported after the rest decoded.
  std::optional<Error> first;
  auto keep = [&](Error e) {
    if (!first) first = std::move(e);
  };
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) continue;
    if (equalFold(key, "sequence")) {
      if (v.is_number_unsigned()) state.sequence = v.get<uint64_t>();
      else if (v.is_number_integer() && v.get<int64_t>() >= 0) state.sequence = v.get<uint64_t>();
      else keep(typeError(v, "sequence", "uint64"));
    } else if (equalFold(key, "pending")) {
      if (v.is_boolean()) state.pending = v.get<bool>();
      else keep(typeError(v, "pending", "bool"));
    } else if (equalFold(key, "bootId")) {
      if (v.is_string()) state.bootId = v.get<std::string>();
      else keep(typeError(v, "bootId", "string"));
    } else if (equalFold(key, "installedAt")) {
      if (!v.is_string()) return Error("decode install state", typeError(v, "installedAt", "time"));
      auto t = parseStateTime(v.get_ref<const std::string&>());
      if (!t) return Error("decode install state", t.error());
      state.installedAt = *t;
    }
  }
  if (first) return Error("decode install state", *first);
  return {};
}

std::string BootID(const platform::System& sys) {
  std::string s;
  if (!readWhole(sys.path(platform::paths::BootIdFile), s)) return "";
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Status syncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path, errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return systemError("sync " + path, e);
  return {};
}

namespace {

// Compact JSON as the state files have always been written: <, > and & escaped.
std::string encodeCompact(const nlohmann::ordered_json& value) {
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Outside strings JSON has none of these, so every occurrence is inside a string.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  out += '\n';
  return out;
}

}  // namespace

Status saveJSON(const std::string& directory, const std::string& path, const nlohmann::ordered_json& value) {
  std::string tmpl = directory + "/.vorn-state-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create temporary state file in " + directory, errno);
  auto fail = [&](std::string step, int e, bool open) -> Status {
    if (open) ::close(fd);
    ::unlink(tmpl.c_str());
    return systemError(std::move(step), e);
  };
  const std::string data = encodeCompact(value);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl, errno, true);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + tmpl, errno, true);
  if (::fsync(fd) != 0) return fail("sync " + tmpl, errno, true);
  if (::close(fd) != 0) return fail("close " + tmpl, errno, false);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename " + tmpl, errno, false);
  return syncDir(directory);
}

Status writeState(const std::string& path, const InstallState& state) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return saveJSON(dir, path, state.toJson());
}

}  // namespace vorn::updates
