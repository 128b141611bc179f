/*
 * Drives the pairing store against a real SQLite file: offers are made, approved where their role
 * needs it, redeemed into devices, then authenticated, listed or revoked. Time comes from a
 * counter in the fixture, so a test moves the clock instead of waiting. Some tests open the same
 * file through a second connection to look at what the store wrote; those that change it release
 * the store first.
 */
#include "pairing/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/temp_root.hpp"

namespace vorn::pairing {
namespace {

using testing::TempRoot;

// Members are destroyed in reverse order, so store_ is released before now_, which the store's
// clock reads through the captured this. Keep store_ last.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (root_.dir() / "devices.sqlite").string();
    auto s = Store::Open(path_, [this] { return now_.load(); });
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = *s;
  }
  // Uses EXPECT, since the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  Redeemed pairPhone(const std::string& name = "Pixel") {
    auto o = store_->offer("phone", "");
    EXPECT_TRUE(o.ok());
    auto r = store_->redeem(o->token, name, "phone");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return *r;
  }

  TempRoot root_;
  std::string path_;
  // Atomic because the clock may be read from both threads of the concurrent redeem test.
  std::atomic<std::int64_t> now_{1'800'000'000};
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, PhoneOfferRedeemsOnceAndSetsRegistered) {
  EXPECT_FALSE(*store_->registered());
  auto o = store_->offer("phone", "");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->token.size(), 43u);
  EXPECT_TRUE(o->exchange.empty());
  auto r = store_->redeem(o->token, "Pixel", "phone");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device.role, "phone");
  EXPECT_EQ(r->device.name, "Pixel");
  EXPECT_EQ(r->device.id.size(), 26u);
  EXPECT_EQ(r->device.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(r->credential.size(), 43u);
  EXPECT_TRUE(*store_->registered());
  EXPECT_TRUE(*store_->HasPhone());

  // A used token gives the same NoRows as an unknown one.
  auto again = store_->redeem(o->token, "Pixel", "phone");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(NoRows));

  EXPECT_EQ(*store_->authenticate(r->credential), r->device);
  EXPECT_EQ(*store_->Device(r->device.id), r->device);
  EXPECT_TRUE(store_->authenticate(std::string(43, 'A')).error().is(NoRows));
  EXPECT_TRUE(store_->Device("NOSUCHDEVICE").error().is(NoRows));
}

TEST_F(StoreTest, OfferRedeemedOnlyForItsOwnRole) {
  auto o = store_->offer("desktop", "");
  ASSERT_TRUE(o.ok());
  // A redeem under the wrong role fails without using up the offer: the same token works on the
  // next line.
  EXPECT_TRUE(store_->redeem(o->token, "PC", "phone").error().is(NoRows));
  auto r = store_->redeem(o->token, "PC", "desktop");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device.role, "desktop");
  // Pairing a desktop leaves the flag unset; a phone sets it.
  EXPECT_FALSE(*store_->registered());
}

TEST_F(StoreTest, OfferExpiresAtItsLastSecondAndIsPruned) {
  auto o = store_->offer("phone", "");
  now_ += OfferLifetimeSeconds;  // expires == now: no longer usable
  EXPECT_TRUE(store_->redeem(o->token, "Pixel", "phone").error().is(NoRows));
  ASSERT_TRUE(store_->offer("tv", "TV").ok());
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  // Making the tv offer removed the expired phone offer; otherwise the count would be 2.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM offers").getInt(), 1);
}

TEST_F(StoreTest, QueueOfSixtyFourPerRole) {
  for (int i = 0; i < OffersPerRole; ++i) ASSERT_TRUE(store_->offer("tv", "TV").ok()) << i;
  // The limit counts each role by itself, so tv is full here while a phone offer still goes in.
  // Once the clock passes the lifetime, the expired tv offers no longer take up room.
  auto full = store_->offer("tv", "TV");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(QueueFull));
  EXPECT_EQ(full.error().text(), "pairing queue full");
  EXPECT_TRUE(store_->offer("phone", "").ok());
  now_ += OfferLifetimeSeconds;
  EXPECT_TRUE(store_->offer("tv", "TV").ok());
}

// The two secrets have separate uses: the token names the offer for pendingName and approve, the
// exchange serves exchangePending and redeem. Before approval even the right exchange gets NoRows,
// and that early try leaves the offer pending.
TEST_F(StoreTest, TvOfferNeedsApprovalAndRedeemsByExchange) {
  auto o = store_->offer("tv", "Living room");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->exchange.size(), 43u);
  EXPECT_TRUE(store_->redeem(o->exchange, "x", "tv").error().is(NoRows));
  EXPECT_TRUE(*store_->exchangePending(o->exchange, "tv"));
  EXPECT_EQ(*store_->pendingName(o->token, "tv"), "Living room");
  EXPECT_TRUE(store_->approve(o->token, "desktop-request").error().is(NoRows));
  ASSERT_TRUE(store_->approve(o->token, "tv").ok());
  EXPECT_TRUE(store_->approve(o->token, "tv").error().is(NoRows));
  EXPECT_TRUE(store_->pendingName(o->token, "tv").error().is(NoRows));  // approved: no details
  EXPECT_TRUE(store_->redeem(o->token, "x", "tv").error().is(NoRows));  // the token is not the exchange
  // The name given with the offer wins over the one passed to redeem.
  auto r = store_->redeem(o->exchange, "ignored", "tv");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device.name, "Living room");
  EXPECT_EQ(r->device.role, "tv");
  EXPECT_FALSE(*store_->exchangePending(o->exchange, "tv"));
}

TEST_F(StoreTest, DesktopRequestBecomesDesktopWithItsOwnName) {
  auto o = store_->offer("desktop-request", "Office PC");
  ASSERT_TRUE(store_->approve(o->token, "desktop-request").ok());
  // Redeem still takes the role of the offer, desktop-request; the resulting device is stored as
  // desktop.
  auto r = store_->redeem(o->exchange, "Something else", "desktop-request");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device.role, "desktop");
  EXPECT_EQ(r->device.name, "Office PC");
}

TEST_F(StoreTest, RevokingTheLastPhoneKeepsRegistered) {
  Redeemed phone = pairPhone();
  // Revoke returns how many devices it removed, so repeating it yields 0, not an error. The
  // registered flag outlives the phone, while HasPhone follows the present devices.
  EXPECT_EQ(*store_->revoke(phone.device.id), 1);
  EXPECT_EQ(*store_->revoke(phone.device.id), 0);
  EXPECT_TRUE(*store_->registered());
  EXPECT_FALSE(*store_->HasPhone());
  EXPECT_TRUE(store_->authenticate(phone.credential).error().is(NoRows));
}

TEST_F(StoreTest, DevicesInPairingOrderThenById) {
  EXPECT_TRUE(store_->devices()->empty());
  // a and b pair in the same second, so their ids decide the order; minmax works out which comes
  // first. c is one second later and comes last whatever its id.
  Redeemed a = pairPhone("a"), b = pairPhone("b");
  now_ += 1;
  Redeemed c = pairPhone("c");
  auto list = store_->devices();
  ASSERT_EQ(list->size(), 3u);
  auto [first, second] = std::minmax(a.device.id, b.device.id);
  EXPECT_EQ((*list)[0].id, first);
  EXPECT_EQ((*list)[1].id, second);
  EXPECT_EQ((*list)[2].id, c.device.id);
}

// A file from before the store kept a schema version, without the setup table: the first
// step keeps its devices and derives the flag from them.
TEST_F(StoreTest, OpenAddsTheSetupRowForAnOlderDatabase) {
  auto phone = pairPhone();
  store_.reset();
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), int(StoreSchemaSteps().size()));
    // Without the table and with version 0 the file looks like one from before the schema was
    // versioned, but its devices remain.
    db.exec("DROP TABLE setup");
    db.exec("PRAGMA user_version = 0");
  }
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(*(*reopened)->registered());
  EXPECT_EQ((*reopened)->authenticate(phone.credential)->id, phone.device.id);
  (*reopened)->Close();
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);
}

TEST_F(StoreTest, AFileOfANewerProgramIsNotOpened) {
  store_.reset();
  {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA user_version = " + std::to_string(StoreSchemaSteps().size() + 1));
  }
  auto reopened = Store::Open(path_);
  ASSERT_FALSE(reopened.ok());
  EXPECT_TRUE(reopened.error().is(DatabaseFailed));
  // The numbers follow from a single schema step: 1 + 1 = 2 against 1. Another step changes this
  // text and the version expected in the test above.
  EXPECT_EQ(reopened.error().text(), "database schema 2 is newer than this program's 1");
}

TEST_F(StoreTest, TwoThreadsRedeemingOneOfferOneWins) {
  // Repeated because a single round may run the threads one after the other and never make them
  // compete.
  for (int round = 0; round < 20; ++round) {
    auto o = store_->offer("phone", "");
    std::atomic<int> wins{0}, misses{0};
    auto redeem = [&] {
      auto r = store_->redeem(o->token, "Pixel", "phone");
      (r.ok() ? wins : misses)++;
      if (!r.ok()) {
        EXPECT_TRUE(r.error().is(NoRows));
      }
    };
    std::thread t1(redeem), t2(redeem);
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(misses.load(), 1);
  }
}

TEST_F(StoreTest, NoSecretTextInTheDatabaseFile) {
  std::set<std::string> secrets;
  Redeemed phone = pairPhone();
  secrets.insert(phone.credential);
  auto pending = store_->offer("tv", "TV");
  secrets.insert(pending->token);
  secrets.insert(pending->exchange);
  auto open = store_->offer("phone", "");
  // A phone offer has an empty exchange, which must stay out of the set: searching for an empty
  // string succeeds at position 0 and would fail the check below.
  secrets.insert(open->token);
  store_.reset();  // closes the connection, so every page is in the file
  std::ifstream in(path_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // An unreadable file would give no bytes, and the search would then pass without having checked
  // anything.
  ASSERT_FALSE(bytes.empty());
  for (const std::string& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos);
}

TEST_F(StoreTest, ClosedStoreAnswersErrors) {
  // The object outlives its connection: calls after Close return DatabaseFailed.
  ASSERT_TRUE(store_->Close().ok());
  auto r = store_->devices();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(DatabaseFailed));
  EXPECT_FALSE(store_->registered().ok());
}

}  // namespace
}  // namespace vorn::pairing
