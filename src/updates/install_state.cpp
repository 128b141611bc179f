#include "updates/install_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::updates {
namespace {

// backend.json holds a few numbers; anything near this is not ours.
constexpr std::size_t MaxStateBytes = 1 << 20;

}  // namespace

std::string FormatStateTime(const std::optional<TimePoint>& t) {
  if (!t) return timefmt::FormatRFC3339Nano(timefmt::ZeroTime);
  return timefmt::FormatRFC3339Nano(*t, timefmt::LocalOffset(*t));
}

Result<std::optional<TimePoint>> ParseStateTime(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  if (!t) return t.error();
  if (timefmt::IsZero(*t)) return std::optional<TimePoint>();
  return std::optional<TimePoint>(*t);
}

bool InstallState::NeedsReboot(std::string_view bootID) const {
  return !pending && !bootID.empty() && bootID == bootId && installedAt.has_value();
}

json::Object InstallState::toJson() const {
  return json::Object()
      .always("sequence", sequence)
      .always("pending", pending)
      .whenNotEmpty("bootId", bootId)
      .always("installedAt", FormatStateTime(installedAt));
}

Status ReadInstallState(const std::string& path, InstallState& state) {
  state = InstallState{};
  auto text = files::ReadFile(path, MaxStateBytes);
  if (!text) {
    if (text.error().is(files::NotFound)) return {};
    return text.error();
  }
  auto parsed = json::Parse(*text);
  if (!parsed) return Error("decode install state", parsed.error());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) {
    // null decodes to nothing; anything else is the decoder's type error.
    json::Fields whole(doc, json::Mode::Lenient);
    if (auto st = whole.finish(); !st) return Error("decode install state", st.error());
    return {};
  }
  // Keys are decoded one at a time, in the file's order, because the time is special, as
  // with the state's original writer: a time that is not a valid time text stops decoding
  // at its key, while a type mismatch elsewhere is reported after the rest decoded.
  std::optional<Error> first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    json::Value one = json::Value::object();
    one[it.key()] = it.value();
    std::optional<std::string> time;  // set by a non-null installedAt, even of the wrong type
    json::Fields f(one, json::Mode::Lenient);
    f.get("sequence", state.sequence).get("pending", state.pending).get("bootId", state.bootId).get("installedAt", time);
    const Status st = f.finish();
    if (time) {
      if (!st) return Error("decode install state", st.error());
      auto t = ParseStateTime(*time);
      if (!t) return Error("decode install state", t.error());
      state.installedAt = *t;
    } else if (!st && !first) {
      first = st.error();
    }
  }
  if (first) return Error("decode install state", *first);
  return {};
}

std::string BootID(const platform::System& sys) {
  auto text = files::ReadFile(sys.path(platform::paths::BootIdFile), 4096);
  return text ? std::string(text::Trim(*text)) : std::string();
}

Status SyncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return SystemError("sync " + path, e);
  return {};
}

Status SaveJson(const std::string& directory, const std::string& path, const json::Value& value) {
  std::string tmpl = directory + "/.vorn-state-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create temporary state file in " + directory, errno);
  auto fail = [&](std::string step, int e, bool open) -> Status {
    if (open) ::close(fd);
    ::unlink(tmpl.c_str());
    return SystemError(std::move(step), e);
  };
  // Compact as the state files have always been written: <, > and & escaped.
  const std::string data = json::EncodeLine(value);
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
  return SyncDir(directory);
}

Status WriteState(const std::string& path, const InstallState& state) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return SaveJson(dir, path, state.toJson().value());
}

}  // namespace vorn::updates
