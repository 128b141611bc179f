/*
 * Checks how errors gain context on the way up and how a result carries either a value or an
 * error. Wrapping puts a step in front of the text, while the kind and errno of the root cause
 * stay reachable from the outermost error.
 */
#include "errors/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Kinds are matched by address, so each must be one long-lived object.
const ErrorKind NotMounted{"not mounted"};
const ErrorKind Other{"other"};

TEST(Error, WrappingReadsStepColonCause) {
  Error root("device is gone");
  Error mid = Wrap("open volume", root);
  Error top = Wrap("check recordings", mid);
  EXPECT_EQ(top.text(), "check recordings: open volume: device is gone");
  EXPECT_EQ(root.text(), "device is gone");
}

TEST(Error, KindIsFoundThroughTheChain) {
  Error root("recordings volume is not mounted", &NotMounted);
  Error top = Wrap("record", root);
  EXPECT_TRUE(top.is(NotMounted));
  EXPECT_FALSE(top.is(Other));
  // Same sentence, no kind: identity, not text, decides.
  EXPECT_FALSE(Error("recordings volume is not mounted").is(NotMounted));
}

// An error that came from no system call reports errno 0.
TEST(Error, SystemErrorCarriesErrnoAndText) {
  Error e = Wrap("remove clip", SystemError("unlink", ENOENT));
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_EQ(e.text(), "remove clip: unlink: No such file or directory");
  EXPECT_EQ(Error("plain").errnum(), 0);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
  EXPECT_EQ(bad.valueOr(3), 3);
  // A default Status means success.
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace vorn
