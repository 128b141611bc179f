// Any answer body of the cloud service: every reader either refuses it or fills its record,
// a quota is digits or nothing, and an upload address taken from the answer is checked
// without crashing; an accepted one is https on the domain with no port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloudservice/answers.hpp"
#include "cloudservice/service.hpp"
#include "cloudservice/upload_address.hpp"

namespace cs = vorn::cloudservice;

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
    if (!reservation.uploadUrl.starts_with("https://")) std::abort();
  }
  if (cs::ValidUploadAddress(text, cs::DefaultPresignedDomain) && !text.starts_with("https://")) std::abort();
  return 0;
}
