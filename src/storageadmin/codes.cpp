/*
 * Issues and redeems a single approval code kept in one file. IssueCode writes the code with its
 * expiry to a temporary file and renames it into place, which replaces an earlier code;
 * consumeCode checks a given code and deletes the file. Both run inside locked, so issuing and
 * redeeming cannot overlap.
 */
#include "storageadmin/codes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/hmac.hpp"
#include "crypto/random.hpp"
#include "files/atomic_file.hpp"
#include "files/read_file.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "updates/install_state.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;

}  // namespace

Status locked(const platform::System& sys, const std::function<Status()>& action) {
  const std::string path = sys.path(paths::CodeLock);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open code lock", errno);
  // The kernel drops the lock when the descriptor closes, so a crashed holder blocks nobody.
  // `action` must not call locked again: the second open would wait for the first one forever.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return SystemError("lock code lock", e);
  }
  Status st = action();
  ::close(fd);
  return st;
}

Status IssueCode(const platform::System& sys, std::string_view label, std::ostream& out) {
  return locked(sys, [&]() -> Status {
    // 12 random bytes become 24 hex characters.
    const std::string code = crypto::HexEncode(crypto::RandomBytes(12));
    const auto expires = sys.now() + CodeLifetime;
    const std::string text =
        json::Object().always("Code", code).always("Expires", updates::FormatStateTime(expires)).text();

    std::string tmp = sys.path(paths::RunDir) + "/.korvel-vorn-approval-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return SystemError("create approval file", errno);
    Status written = files::WriteAll(fd, text);
    const int closed = ::close(fd);
    // Saved at once, because the unlink below may change errno.
    const int closeErr = errno;
    if (!written || closed != 0) {
      ::unlink(tmp.c_str());
      if (!written && closed != 0)
        return Error(written.error().text() + "\n" + SystemError("close approval file", closeErr).text());
      if (!written) return Wrap("write approval file", written.error());
      return SystemError("close approval file", closeErr);
    }
    // Readers find either the old record or the whole new one. The code is printed only after this
    // succeeds.
    if (::rename(tmp.c_str(), sys.path(paths::CodeFile).c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return SystemError("publish approval code", e);
    }
    out << fmt::format("{} approval code (one use, expires in five minutes): {}", label, code) << "\n";
    out.flush();
    return {};
  });
}

bool consumeCode(const platform::System& sys, std::string_view given) {
  bool accepted = false;
  const Status st = locked(sys, [&]() -> Status {
    const std::string path = sys.path(paths::CodeFile);
    // The code file is a few dozen bytes; anything much larger is not ours.
    auto text = files::ReadFile(path, 65536);
    // Refusals return an ok status and leave `accepted` false, so the caller cannot tell a wrong
    // code from an expired or absent one.
    if (!text) return {};
    auto doc = json::Parse(*text);
    if (!doc) return {};
    std::string code, expiresText;
    json::Fields f(*doc, json::Mode::Lenient);
    if (!f.get("Code", code).get("Expires", expiresText).finish()) return {};
    // A record without an expiry holds the zero time, which has always passed.
    std::optional<updates::TimePoint> expires;
    if (!expiresText.empty()) {
      auto parsed = updates::ParseStateTime(expiresText);
      if (!parsed) return {};
      expires = *parsed;
    }
    // The expiry moment itself is too late: a code issued at 12:00:00 passes at 12:04:59 but not
    // at 12:05:00.
    if (!expires || !(sys.now() < *expires)) return {};
    // A wrong code leaves the file in place, so the right one still works until it expires.
    if (!crypto::ConstantTimeEqual(given, code)) return {};
    // The deletion decides: if the file cannot be removed, the code is refused, since it could
    // otherwise be used twice.
    accepted = ::unlink(path.c_str()) == 0;
    return {};
  });
  return st.ok() && accepted;
}

}  // namespace vorn::storageadmin
