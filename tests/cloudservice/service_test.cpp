#include "cloudservice/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cloudservice/answers.hpp"
#include "cloudservice/paced_reader.hpp"
#include "cloudservice/upload_address.hpp"
#include "crypto/sha256.hpp"
#include "files/unique_fd.hpp"
#include "support/cloud_standin.hpp"
#include "support/temp_root.hpp"

namespace vorn::cloudservice {
namespace {

using testing::CloudStandIn;
// Code and Token have the same length but different letters, so a mix-up of the two shows in a
// comparison.
const std::string Code(43, 'a');
const std::string Token(43, 'T');

// The deadline makes a call that hangs fail instead of blocking the test run.
tasks::Context soon() { return tasks::Context().withTimeout(std::chrono::seconds(30)); }

// The token is sent along by the caller at enrolment; the same Token then authorizes the later
// calls.
json::Value enrollBody(const std::string& code) {
  return json::Value{{"code", code}, {"fingerprint", "ab:cd"}, {"token", Token}};
}

TEST(CloudService, EnrollsAndReadsTheAccountWithTheToken) {
  CloudStandIn cloud;
  cloud.addCode(Code, {.license = "lic-1", .name = "Plan", .uploadMbps = 20, .quotaBytes = "5000"});
  Service service(cloud.settings());
  EnrollAnswer enrolled;
  const json::Value body = enrollBody(Code);
  // A body makes the call a POST and a null body makes it a GET, as the recorded calls below show.
  // The empty token leaves the Authorization header out.
  ASSERT_TRUE(service.call(soon(), "enroll", "", &body, &enrolled).ok());
  EXPECT_EQ(enrolled.licenseId, "lic-1");
  AccountStatus status;
  ASSERT_TRUE(service.call(soon(), "backup", Token, nullptr, &status).ok());
  EXPECT_EQ(status.licenseId, "lic-1");
  EXPECT_EQ(status.uploadMbps, 20);
  EXPECT_EQ(QuotaText(status.quotaBytes), "5000");

  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].host, "cloud.korvelvorn.com");
  EXPECT_EQ(calls[0].path, "/api/v1/vorn-cloud/enroll");
  EXPECT_EQ(calls[0].authorization, "");
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].authorization, "Bearer " + Token);
  EXPECT_EQ(calls[1].body, "");
}

TEST(CloudService, RefusalsCarryTheirStatusAndRedirectsAreNotFollowed) {
  CloudStandIn cloud;
  Service service(cloud.settings());
  struct Case {
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{{409, ""}, {302, "https://cloud.korvelvorn.com/api/v1/vorn-cloud/status"},
                                         {307, "https://cloud.korvelvorn.com/api/v1/vorn-cloud/status"}, {500, ""}}) {
    // c is captured by value so that the handler does not depend on the loop's reference. Only the
    // backup path gets the prepared answer.
    cloud.intercept([c](const CloudStandIn::Call& call) -> std::optional<CloudStandIn::Answer> {
      if (call.path.ends_with("/backup")) return CloudStandIn::Answer{c.status, "{}", c.location};
      return std::nullopt;
    });
    const int before = cloud.count("GET", "/api/v1/vorn-cloud/status");
    AccountStatus status;
    Status got = service.call(soon(), "backup", Token, nullptr, &status);
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_TRUE(got.error().is(ServiceRefused));
    EXPECT_EQ(got.error().message(), "Vorn cloud request failed");
    // The message is the same for each refusal; the HTTP status has to be taken from the error
    // itself.
    EXPECT_EQ(RefusedStatus(got.error()), c.status);
    EXPECT_EQ(cloud.count("GET", "/api/v1/vorn-cloud/status"), before) << "followed a redirect";
  }
}

TEST(CloudService, AnswersAreReadCaseBlindFromTheFirst32KiB) {
  AccountStatus s;
  // The key's case differs from the field's, extra is unknown and ignored, and the quota is a
  // number here but a string in the enrolment test. The missing uploadMbps leaves 50 in place.
  ASSERT_TRUE(ReadAnswerInto(R"({"LICENSEID":"x","Active":true,"extra":[1,2],"quotaBytes":12})", s).ok());
  EXPECT_EQ(s.licenseId, "x");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.uploadMbps, 50);
  EXPECT_EQ(QuotaText(s.quotaBytes), "12");
  // A quota that is not made of digits alone, or is negative, gives an empty text.
  EXPECT_EQ(QuotaText(json::Value("12a")), "");
  EXPECT_EQ(QuotaText(json::Value(-1)), "");

  // The string alone fills the limit, so the cut falls inside it and what is left is not complete
  // JSON.
  std::string padded = "{\"licenseId\":\"" + std::string(AnswerLimit, 'x') + "\"}";
  EXPECT_FALSE(ReadAnswerInto(padded, s).ok()) << "read past the limit";
  // The object is 14 characters long and starts 20 before the limit, so it ends 6 before it and is
  // still read whole.
  std::string spaced = std::string(AnswerLimit - 20, ' ') + R"({"ready":true})";
  Reservation r;
  ASSERT_TRUE(ReadAnswerInto(spaced, r).ok());
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(ReadAnswerInto(R"({"ready":"yes"})", r).ok());
}

TEST(CloudService, UploadAddresses) {
  const std::string domain = "objects.korvelvorn.com";
  struct Case {
    std::string address;
    bool valid;
  };
  // The host is compared without regard to case, but the name of the signature parameter is not. A
  // host must be the domain itself or end in a dot and the domain.
  const std::vector<Case> cases = {
      {"https://clips.objects.korvelvorn.com/a/b.mp4?X-Amz-Signature=abc", true},
      {"https://objects.korvelvorn.com/a?X-Amz-Date=1&X-Amz-Signature=abc", true},
      {"https://CLIPS.Objects.KorvelVorn.com/a?X-Amz-Signature=abc", true},
      {"https://clips.objects.korvelvorn.com:443/a?X-Amz-Signature=abc", false},    // explicit port
      {"https://clips.objects.korvelvorn.com:/a?X-Amz-Signature=abc", false},       // empty port
      {"https://user@clips.objects.korvelvorn.com/a?X-Amz-Signature=abc", false},  // user information
      {"https://u:p@clips.objects.korvelvorn.com/a?X-Amz-Signature=abc", false},
      {"http://clips.objects.korvelvorn.com/a?X-Amz-Signature=abc", false},        // plain HTTP
      {"https://evil.example/a?X-Amz-Signature=abc", false},                       // another host
      {"https://evilobjects.korvelvorn.com/a?X-Amz-Signature=abc", false},         // no label boundary
      {"https://objects.korvelvorn.com.evil.example/a?X-Amz-Signature=abc", false},
      {"https://clips.objects.korvelvorn.com/a", false},                           // no signature
      {"https://clips.objects.korvelvorn.com/a?X-Amz-Signature=", false},
      {"https://clips.objects.korvelvorn.com/a?x-amz-signature=abc", false},
      {"https://clips.objects.korvelvorn.com/a?X-Amz-Signature=abc#frag", false},  // fragment
      {"https://127.0.0.1/a?X-Amz-Signature=abc", false},
      {"https://[::1]/a?X-Amz-Signature=abc", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUploadAddress(c.address, domain), c.valid) << c.address;
  // Every host ends in an empty string, so an empty domain has to be refused explicitly.
  EXPECT_FALSE(ValidUploadAddress("https://objects.korvelvorn.com/a?X-Amz-Signature=abc", ""));
}

TEST(CloudService, PutsCreateOnlyObjects) {
  CloudStandIn cloud;
  Service service(cloud.settings());
  testing::TempRoot root;
  const std::string data(100'000, 'v');
  const std::string path = root.write("/clip.mp4", data);
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Each call makes a new reader on the same descriptor, which fd keeps open for both uploads. At
  // this rate 100,000 bytes take 0.1 ms, so the pacing does not slow the test.
  auto opener = [&]() -> Result<std::unique_ptr<http::RequestBodyReader>> {
    return std::unique_ptr<http::RequestBodyReader>(std::make_unique<PacedReader>(soon(), fd.get(), 1'000'000'000));
  };
  const std::string address = "https://clips.objects.korvelvorn.com/l/cam/a.mp4?X-Amz-Signature=s";
  auto first = service.putObject(soon(), address, opener, data.size());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 200);
  // The object is stored under the path alone, without the signature query.
  EXPECT_EQ(cloud.objects()["/l/cam/a.mp4"].bytes, data.size());
  EXPECT_EQ(cloud.objects()["/l/cam/a.mp4"].sha256, crypto::Sha256Hex(data));
  auto again = service.putObject(soon(), address, opener, data.size());
  // The second upload to the same address still gives a result, not an error: the refusal is the
  // status 412, which the caller has to check.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 412);
}

TEST(CloudService, PushesAlertsWithTheTokenWhenOneIsKnown) {
  CloudStandIn cloud;
  const json::Value alert{{"kind", "incident"}};
  Service service(cloud.settings());
  ASSERT_TRUE(service.push(soon(), Token, alert).ok());
  ASSERT_TRUE(service.push(soon(), "", alert).ok());
  Settings elsewhere = cloud.settings();
  elsewhere.pushURL = "https://www.korvelvorn.com/api/v1/vorn-guard/events";
  ASSERT_TRUE(Service(elsewhere).push(soon(), Token, alert).ok());
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/api/v1/vorn-cloud/push");
  EXPECT_EQ(calls[0].authorization, "Bearer " + Token);
  EXPECT_EQ(calls[0].body, R"({"kind":"incident"})");
  EXPECT_EQ(calls[1].authorization, "");
  EXPECT_EQ(calls[2].host, "www.korvelvorn.com");
  EXPECT_EQ(calls[2].path, "/api/v1/vorn-guard/events");
}

TEST(PacedReader, NeverRunsAheadOfItsRateAndStopsWithItsContext) {
  testing::TempRoot root;
  const std::string path = root.write("/clip", std::string(200'000, 'x'));
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Taken before the reader exists, so the time measured here is never shorter than the reader's
  // own.
  const auto start = tasks::Clock::now();
  PacedReader reader(tasks::Context(), fd.get(), 1'000'000);  // 200 ms for the file
  std::string buf(100'000, '\0');
  std::size_t total = 0;
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    // A read of zero bytes means the end of the file.
    if (*n == 0) break;
    EXPECT_LE(*n, PacedReadMax);
    total += *n;
    // At 1,000,000 bytes a second one byte is worth one microsecond, so the byte count serves as
    // the least time that must have passed: 50,000 bytes need at least 50 ms.
    EXPECT_GE(tasks::Clock::now() - start, std::chrono::microseconds(total));
  }
  EXPECT_EQ(total, 200'000u);

  auto [ctx, stop] = tasks::Context().withCancel();
  // At one byte a second the read has to wait, so the stop after 50 ms arrives while it is
  // waiting.
  PacedReader slow(ctx, fd.get(), 1);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto n = slow.read(buf.data(), buf.size());
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(tasks::Canceled));
  // The deadline has passed by the time of the read, and it must be reported as a different error
  // from a cancellation.
  auto late = PacedReader(tasks::Context().withTimeout(std::chrono::nanoseconds(1)), fd.get(), 1).read(buf.data(), 10);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(tasks::DeadlineExceeded));
}

}  // namespace
}  // namespace vorn::cloudservice
