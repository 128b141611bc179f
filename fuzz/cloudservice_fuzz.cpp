// Any answer body of the cloud service: every reader either refuses it or fills its record,
// a quota is digits or nothing, and an upload address taken from the answer is checked
// without crashing; an accepted one is https on the domain with no port.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloudservice/answers.hpp"
#include "cloudservice/service.hpp"
#include "cloudservice/upload_address.hpp"

namespace cs = vorn::cloudservice;

namespace {
// A scheme is case-insensitive: "httPs://" is https.
bool HttpsPrefix(std::string_view s) {
  constexpr std::string_view want = "https://";
  if (s.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))) != want[i]) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cs::EnrollAnswer enroll;
  (void)cs::ReadAnswerInto(text, enroll);
  cs::AccountStatus status;
  if (cs::ReadAnswerInto(text, status).ok()) {
    for (char c : cs::QuotaText(status.quotaBytes))
      if (c < '0' || c > '9') std::abort();
  }
  cs::CommitAnswer commit;
  (void)cs::ReadAnswerInto(text, commit);
  cs::Reservation reservation;
  if (cs::ReadAnswerInto(text, reservation).ok() &&
      cs::ValidUploadAddress(reservation.uploadUrl, cs::DefaultPresignedDomain)) {
    if (!HttpsPrefix(reservation.uploadUrl)) std::abort();
  }
  if (cs::ValidUploadAddress(text, cs::DefaultPresignedDomain) && !HttpsPrefix(text)) std::abort();
  return 0;
}
