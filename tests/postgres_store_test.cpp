// The PostgreSQL engine against a real server: the throwaway server that
// every test shares (scripts/with-postgres), each test in databases of its
// own; a test that stops the server takes one of its own first.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "postgres_test_support.h"
#include "store/postgresql/pg_batch.h"
#include "store/postgresql/pg_restore.h"
#include "store/postgresql/pg_store.h"
#include "store/postgresql/pg_user_store.h"
#include "store/store.h"
#include "store_sql.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using postgresql::AliasLink;
using postgresql::Options;
using store::Status;
using store::StatusCode;
using postgresql::Store;
using postgresql::StoreState;
using postgresql::Walk;
using postgresql::Write;
using postgresql::WriteKind;
using testing::CreateDatabase;
using testing::MakeRecord;
using testing::OwnName;
using testing::QuerySuperuser;
using testing::RunSuperuserSql;
using testing::ScopedStore;

constexpr char kLabel[] = "test store";

// The running test's database, which the fixture makes.
std::string TestDatabase() { return OwnName("qira"); }

Options StoreOptions(const std::string& conninfo = "dbname=" + TestDatabase()) {
  Options options;
  options.conninfo = conninfo;
  options.label = kLabel;
  return options;
}

// A store in a new database of its own.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QIRA_REQUIRE_POSTGRES();
    ASSERT_EQ(CreateDatabase(TestDatabase()), "");
  }

  std::unique_ptr<Store> OpenStore(const Options& options = StoreOptions()) {
    std::unique_ptr<Store> store;
    Status status = Store::Open(options, &store);
    EXPECT_TRUE(status.ok()) << status.reason();
    return store;
  }

  // Applies `writes` as one committed transaction.
  static void Commit(Store& store, const std::vector<Write>& writes) {
    Status status = store.Begin();
    ASSERT_TRUE(status.ok()) << status.reason();
    std::vector<bool> changed;
    status = store.Apply(writes, &changed);
    ASSERT_TRUE(status.ok()) << status.reason();
    status = store.Commit();
    ASSERT_TRUE(status.ok()) << status.reason();
  }

  static Write PutUser(const UserRecord& record) {
    Write write;
    write.kind = WriteKind::kPutUser;
    write.record = &record;
    return write;
  }
  static Write PutAlias(const char* alias, const char* phone) {
    Write write;
    write.kind = WriteKind::kPutAlias;
    write.key = alias;
    write.phone = phone;
    return write;
  }
  static Write Delete(WriteKind kind, const char* key) {
    Write write;
    write.kind = kind;
    write.key = key;
    return write;
  }

  static std::vector<std::string> WalkPhones(Store& store) {
    std::unique_ptr<Walk> walk;
    Status status = store.OpenWalk(&walk);
    EXPECT_TRUE(status.ok()) << status.reason();
    std::vector<std::string> phones;
    if (!walk) return phones;
    for (; walk->Valid(); walk->Next()) phones.emplace_back(walk->record().phone);
    EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
    return phones;
  }
};

TEST_F(PostgresStoreTest, ReadingAnEmptyDatabaseFindsNothingAndCreatesNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord record;
  bool found = true;
  ASSERT_TRUE(store->FindUser("5551234", &record, &found).ok());
  EXPECT_FALSE(found);
  char owner[QIRA_OWNER_SIZE];
  ASSERT_TRUE(store->FindAlias("bob", owner, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_TRUE(WalkPhones(*store).empty());
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n"
                           " ON n.oid = c.relnamespace WHERE n.nspname = 'public'",
                           TestDatabase()),
            "0");
}

TEST_F(PostgresStoreTest, FirstWriteCreatesTheStoreWithItsMark) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord record = MakeRecord("5551234", "bob", "x", "y", 7, 4294967295u);
  Commit(*store, {PutUser(record), PutAlias("bob", "5551234")});
  EXPECT_EQ(QuerySuperuser("SELECT application || ' ' || version FROM qira_store", TestDatabase()),
            "qiractl user store 1");
  StoreState state;
  ASSERT_TRUE(store->CheckIdentity(&state).ok());
  EXPECT_EQ(state, StoreState::kReady);
  UserRecord stored;
  bool found = false;
  ASSERT_TRUE(store->FindUser("5551234", &stored, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(std::memcmp(&stored, &record, sizeof(record)), 0);
}

// A record of every byte a text may hold, the largest values and reserved
// areas full of bytes, in each encoding the store accepts.
TEST_F(PostgresStoreTest, RecordsKeepEveryByteInEveryAcceptedEncoding) {
  for (const char* encoding : {"UTF8", "LATIN1", "SQL_ASCII"}) {
    SCOPED_TRACE(encoding);
    std::string database =
        OwnName(std::string("qira_") + (encoding[0] == 'S' ? "ascii" : encoding));
    for (char& c : database) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(CreateDatabase(database, encoding), "");
    auto store = OpenStore(StoreOptions("dbname=" + database));
    ASSERT_TRUE(store);
    std::vector<UserRecord> records;
    // Bytes 1..255 spread over the texts of six records.
    for (int first = 1; first < 256; first += 50) {
      UserRecord record = MakeRecord("", "", "", "", 0xFFFFFFFFu, 0);
      char* texts[] = {record.alias, record.attr1, record.attr2};
      for (char* text : texts) {
        for (int i = 0; i < 50 && first + i < 256; ++i) {
          text[i] = static_cast<char>(first + i);
        }
      }
      std::snprintf(record.phone, sizeof(record.phone), "555%c\xC9%d", 'A' + first % 26, first);
      // Reserved areas of every byte, of zeros (first 51), and of zeros
      // but the last byte (first 101).
      if (first == 101) {
        record.reserved1[sizeof(record.reserved1) - 1] = 1;
        record.reserved2[sizeof(record.reserved2) - 1] = 1;
      } else if (first != 51) {
        for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
          record.reserved1[i] = static_cast<unsigned char>(first + i);
        }
        for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
          record.reserved2[i] = static_cast<unsigned char>(i * 7 + first);
        }
      }
      records.push_back(record);
    }
    // Half as adds (copied in), half as puts (statements over arrays).
    std::vector<Write> writes;
    for (const UserRecord& record : records) {
      writes.push_back(PutUser(record));
      if (writes.size() % 2 == 0) writes.back().kind = WriteKind::kAddUser;
    }
    Commit(*store, writes);
    for (const UserRecord& record : records) {
      UserRecord stored;
      bool found = false;
      ASSERT_TRUE(store->FindUser(record.phone, &stored, &found).ok());
      ASSERT_TRUE(found) << record.phone;
      EXPECT_EQ(std::memcmp(&stored, &record, sizeof(record)), 0) << record.phone;
    }
    // The reads of many users: a lookup and the walk.
    std::vector<const char*> phones;
    std::map<std::string, const UserRecord*> by_phone;
    for (const UserRecord& record : records) {
      phones.push_back(record.phone);
      by_phone[record.phone] = &record;
    }
    std::vector<UserRecord> found;
    ASSERT_TRUE(store->FindUsers(phones, &found).ok());
    std::unique_ptr<Walk> walk;
    ASSERT_TRUE(store->OpenWalk(&walk).ok());
    for (; walk->Valid(); walk->Next()) found.push_back(walk->record());
    EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
    ASSERT_EQ(found.size(), 2 * records.size());
    for (const UserRecord& stored : found) {
      ASSERT_EQ(by_phone.count(stored.phone), 1u) << stored.phone;
      EXPECT_EQ(std::memcmp(&stored, by_phone[stored.phone], sizeof(stored)), 0) << stored.phone;
    }
  }
}

TEST_F(PostgresStoreTest, RefusesADatabaseWhoseEncodingLosesBytes) {
  const std::string database = OwnName("qira_japanese");
  ASSERT_EQ(CreateDatabase(database, "EUC_JP"), "");
  std::unique_ptr<Store> store;
  Status status = Store::Open(StoreOptions("dbname=" + database), &store);
  EXPECT_EQ(status.code(), StatusCode::kUnusable);
  EXPECT_NE(status.reason().find("EUC_JP"), std::string::npos) << status.reason();
  EXPECT_FALSE(store);
}

// Keys compare as the embedded store's: ASCII letters without regard to
// case, every other byte as it is.
TEST_F(PostgresStoreTest, KeysFoldAsciiLettersOnly) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord latin = MakeRecord("5551\xC9", "\xC9lise");
  UserRecord ascii = MakeRecord("5551abc", "Bob");
  Commit(*store, {PutUser(latin), PutUser(ascii), PutAlias("\xC9lise", "5551\xC9"),
                  PutAlias("Bob", "5551abc")});
  struct Case {
    const char* key;
    bool user_found;
    bool alias_found;
  };
  const Case cases[] = {
      {"5551ABC", true, false}, {"5551aBc", true, false}, {"5551\xC9", true, false},
      {"5551\xE9", false, false}, {"5551abc ", false, false}, {"BOB", false, true},
      {"bob", false, true},     {"\xE9lise", false, false}, {"\xC9LISE", false, true},
  };
  for (const Case& c : cases) {
    UserRecord record;
    char owner[QIRA_OWNER_SIZE];
    bool found = false;
    ASSERT_TRUE(store->FindUser(c.key, &record, &found).ok());
    EXPECT_EQ(found, c.user_found) << c.key;
    ASSERT_TRUE(store->FindAlias(c.key, owner, &found).ok());
    EXPECT_EQ(found, c.alias_found) << c.key;
  }
  // A put under another case of the key replaces the record, spelling too.
  UserRecord upper = MakeRecord("5551ABC", "", "new");
  Commit(*store, {PutUser(upper)});
  UserRecord stored;
  bool found = false;
  ASSERT_TRUE(store->FindUser("5551abc", &stored, &found).ok());
  EXPECT_STREQ(stored.phone, "5551ABC");
  EXPECT_STREQ(stored.attr1, "new");
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", TestDatabase()), "2");
}

TEST_F(PostgresStoreTest, LooksUpManyKeysInOneCall) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001", "ann");
  UserRecord b = MakeRecord("5550002X", "bea");
  Commit(*store, {PutUser(a), PutUser(b), PutAlias("ann", "5550001"),
                  PutAlias("bea", "5550002X")});
  const char* phones[] = {"5550001", "5550002x", "5550003", "5550001"};
  std::vector<UserRecord> users;
  ASSERT_TRUE(store->FindUsers(phones, &users).ok());
  std::vector<std::string> found;
  for (const UserRecord& user : users) found.emplace_back(user.phone);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"5550001", "5550002X"}));
  const char* aliases[] = {"ANN", "carl", "it's \"quoted\", {braced}\\"};
  std::vector<AliasLink> links;
  ASSERT_TRUE(store->FindAliases(aliases, &links).ok());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_STREQ(links[0].alias, "ann");
  EXPECT_STREQ(links[0].phone, "5550001");
}

TEST_F(PostgresStoreTest, BatchTellsWhatEachWriteChanged) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001");
  ASSERT_TRUE(store->Begin().ok());
  std::vector<Write> writes = {PutUser(a),
                               Delete(WriteKind::kDeleteUser, "5559999"),
                               Delete(WriteKind::kDeleteAlias, "nobody"),
                               PutAlias("ann", "5550001"),
                               Delete(WriteKind::kDeleteAlias, "ANN"),
                               Delete(WriteKind::kDeleteUser, "5550001"),
                               PutUser(a)};
  std::vector<bool> changed;
  Status status = store->Apply(writes, &changed);
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false, true, true, true, true}));
  ASSERT_TRUE(store->Commit().ok());
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", TestDatabase()), "1");
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM aliases", TestDatabase()), "0");
}

// Batches larger than one pipeline's worth of writes, read back in the
// walk's chunks.
TEST_F(PostgresStoreTest, LargeBatchIsStoredWholeAndWalkedInOrder) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<UserRecord> records;
  for (int i = 0; i < 2500; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof(phone), "%07d", (i * 7919) % 2500);
    records.push_back(MakeRecord(phone));
  }
  std::vector<Write> writes;
  for (const UserRecord& record : records) writes.push_back(PutUser(record));
  Commit(*store, writes);
  std::vector<std::string> phones = WalkPhones(*store);
  ASSERT_EQ(phones.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(phones.begin(), phones.end()));
  EXPECT_EQ(phones.front(), "0000000");
  EXPECT_EQ(phones.back(), "0002499");
}

TEST_F(PostgresStoreTest, AFailedWriteStoresNothingOfItsTransaction) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001");
  std::string too_long(60, 'x');
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  Status status =
      store->Apply(std::vector<Write>{PutUser(a), PutAlias(too_long.c_str(), "5550001"),
                                      Delete(WriteKind::kDeleteUser, "5550001")},
                   &changed);
  EXPECT_EQ(status.code(), StatusCode::kRefused) << status.reason();
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false}));
  // The transaction takes nothing more and commits nothing.
  EXPECT_EQ(store->Apply(std::vector<Write>{PutUser(a)}, &changed).code(), StatusCode::kRefused);
  EXPECT_EQ(store->Commit().code(), StatusCode::kRefused);
  UserRecord stored;
  bool found = true;
  ASSERT_TRUE(store->FindUser("5550001", &stored, &found).ok());
  EXPECT_FALSE(found);
  // The store is created by a committed write only.
  StoreState state;
  ASSERT_TRUE(store->CheckIdentity(&state).ok());
  EXPECT_EQ(state, StoreState::kMissing);
  // And the next transaction works.
  Commit(*store, {PutUser(a)});
  ASSERT_TRUE(store->FindUser("5550001", &stored, &found).ok());
  EXPECT_TRUE(found);
}

// The walk's order is the embedded store's, byte for byte: ASCII letters
// folded to lower case (so "_" comes before "A"), then bytes unsigned, a
// prefix before what it starts.
TEST_F(PostgresStoreTest, WalkOrderIsTheEmbeddedStoresOrder) {
  const char* phones[] = {"Z9",  "_1",  "a1",   "B2",   "[3",   "`4",  "{5",   "~6",
                          "555", "55",  "5551", "\xC9", "\xE9", "a\xC9", "A\x7F", "\x01",
                          "0",   "9Z",  "9a",   "@",    "5b",   "5C",  "\xFF", "\x80"};
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ScopedStore embedded;
  std::vector<UserRecord> records;
  for (const char* phone : phones) records.push_back(MakeRecord(phone));
  std::vector<Write> writes;
  for (const UserRecord& record : records) {
    writes.push_back(PutUser(record));
    ASSERT_TRUE(QIRAAddUser(&record));
  }
  Commit(*store, writes);
  std::vector<std::string> expected;
  for (const UserRecord& user : testing::AllUsers()) expected.emplace_back(user.phone);
  ASSERT_EQ(expected.size(), std::size(phones));
  EXPECT_EQ(WalkPhones(*store), expected);
}

// A walk sees the users of the moment it opened, whatever is written
// meanwhile, a restore's DELETE of every user included.
TEST_F(PostgresStoreTest, WalkSeesOneSnapshot) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<UserRecord> records;
  for (int i = 0; i < 1500; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof(phone), "555%04d", i);
    records.push_back(MakeRecord(phone));
  }
  std::vector<Write> writes;
  for (const UserRecord& record : records) writes.push_back(PutUser(record));
  Commit(*store, writes);

  std::unique_ptr<Walk> walk;
  ASSERT_TRUE(store->OpenWalk(&walk).ok());
  std::uint64_t count = 0;
  EXPECT_TRUE(walk->Count(&count).ok());
  EXPECT_EQ(count, 1500u);
  UserRecord added = MakeRecord("0000000");
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->DeleteEverything().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(added)}, &changed).ok());
  ASSERT_TRUE(store->Commit().ok());
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", TestDatabase()), "1");

  std::size_t seen = 0;
  for (; walk->Valid(); walk->Next()) {
    ASSERT_STREQ(walk->record().phone, records[seen].phone);
    ++seen;
  }
  EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
  EXPECT_EQ(seen, records.size());
}

// A copy of the whole store reads the aliases of the walk's snapshot too.
TEST_F(PostgresStoreTest, AliasesAreReadFromTheWalksSnapshot) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<std::string> aliases;
  std::vector<Write> writes;
  for (int i = 0; i < 2100; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof(alias), "alias%04d", i);
    aliases.emplace_back(alias);
  }
  for (const std::string& alias : aliases) writes.push_back(PutAlias(alias.c_str(), "5550001"));
  Commit(*store, writes);
  std::unique_ptr<Walk> walk;
  ASSERT_TRUE(store->OpenWalk(&walk).ok());
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->DeleteEverything().ok());
  ASSERT_TRUE(store->Commit().ok());
  std::vector<std::string> read;
  std::vector<AliasLink> chunk;
  do {
    Status status = walk->NextAliases(&chunk);
    ASSERT_TRUE(status.ok()) << status.reason();
    ASSERT_LE(chunk.size(), static_cast<std::size_t>(postgresql::kWalkChunkRows));
    for (const AliasLink& link : chunk) {
      read.emplace_back(link.alias);
      EXPECT_STREQ(link.phone, "5550001");
    }
  } while (!chunk.empty());
  EXPECT_EQ(read, aliases);
}

// Two writers on a missing store: the second waits for the writers' lock,
// then finds the store that the first created.
TEST_F(PostgresStoreTest, WritersStartingTogetherShareOneNewStore) {
  auto first = OpenStore();
  auto second = OpenStore();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Begin().ok());
  UserRecord a = MakeRecord("5550001");
  UserRecord b = MakeRecord("5550002");
  std::vector<bool> changed;
  ASSERT_TRUE(first->Apply(std::vector<Write>{PutUser(a)}, &changed).ok());
  Status second_status;
  std::thread waiter([&] {
    second_status = second->Begin();
    if (second_status.ok()) second_status = second->Apply(std::vector<Write>{PutUser(b)}, &changed);
    if (second_status.ok()) second_status = second->Commit();
  });
  ASSERT_TRUE(first->Commit().ok());
  waiter.join();
  EXPECT_TRUE(second_status.ok()) << second_status.reason();
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", TestDatabase()), "2");
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM qira_store", TestDatabase()), "1");
}

TEST_F(PostgresStoreTest, LockHeldPastTheWaitIsBusy) {
  auto holder = OpenStore();
  Options impatient = StoreOptions();
  impatient.lock_wait = std::chrono::milliseconds(200);
  auto waiter = OpenStore(impatient);
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(holder->Begin().ok());
  Status status = waiter->Begin();
  EXPECT_EQ(status.code(), StatusCode::kBusy) << status.reason();
  EXPECT_NE(status.reason().find("cannot lock: canceling statement due to lock timeout (held by "),
            std::string::npos)
      << status.reason();
  EXPECT_FALSE(waiter->InTransaction());
  holder->Rollback();
  // The same connection, out of the opening's pipeline, starts the next.
  status = waiter->Begin();
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_TRUE(waiter->InTransaction());
  waiter->Rollback();
}

// The wait for the writers' lock is not time spent holding it: a batch
// that waited past its deadline for another writer is still decided whole
// in one transaction, not one line per transaction with the rest of the
// batch looked up again each time.
TEST_F(PostgresStoreTest, ABatchThatWaitedForTheLockIsNotEndedByTheWait) {
  auto users = std::make_unique<postgresql::PostgresUserStore>(StoreOptions());
  std::vector<store::Change> changes;
  for (const char* phone : {"100", "200", "300", "400"}) {
    changes.push_back({store::ChangeKind::kAdd, MakeRecord(phone)});
  }
  std::vector<store::ChangeOutcome> outcomes;
  ASSERT_TRUE(users->Apply(std::span(changes).first(1), store::ApplyLimits(), &outcomes).ok());
  auto other = std::make_unique<testing::WritersLockHolder>(TestDatabase());
  ASSERT_EQ(other->error(), "");
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.reset();
  });
  store::ApplyLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  store::Status status = users->Apply(std::span(changes).subspan(1), limits, &outcomes);
  release.join();
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(outcomes.size(), 3u);
}

// A wait for the writers' lock that lasts past the long-wait mark is told
// once, while it goes on, and the lock is still had when the other writer
// lets go, within the one wait; a wait that runs out is told once, then
// busy, no later than the whole wait allows; no wait, and a wait with
// nobody to tell, tell nothing.
TEST_F(PostgresStoreTest, ALongWaitForTheWritersLockIsToldOnceWhileItGoesOn) {
  int told = 0;
  Options options = StoreOptions();
  options.lock_wait = std::chrono::milliseconds(5000);
  options.long_lock_wait_after = std::chrono::milliseconds(300);
  options.long_lock_wait = [&told] { ++told; };
  auto waiter = OpenStore(options);
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(waiter->Begin().ok());
  waiter->Rollback();
  EXPECT_EQ(told, 0);

  auto holder = std::make_unique<testing::WritersLockHolder>(TestDatabase());
  ASSERT_EQ(holder->error(), "");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    holder.reset();
  });
  Status status = waiter->Begin();
  release.join();
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(told, 1);
  waiter->Rollback();

  options.lock_wait = std::chrono::milliseconds(700);
  auto impatient = OpenStore(options);
  ASSERT_TRUE(impatient);
  holder = std::make_unique<testing::WritersLockHolder>(TestDatabase());
  ASSERT_EQ(holder->error(), "");
  const auto started = std::chrono::steady_clock::now();
  status = impatient->Begin();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status.code(), StatusCode::kBusy) << status.reason();
  EXPECT_FALSE(impatient->InTransaction());
  EXPECT_EQ(told, 2);
  EXPECT_GE(waited, std::chrono::milliseconds(650));
  EXPECT_LT(waited, std::chrono::milliseconds(700 + 2000));  // one wait, not two

  options.long_lock_wait = nullptr;
  auto untold = OpenStore(options);
  ASSERT_TRUE(untold);
  EXPECT_EQ(untold->Begin().code(), StatusCode::kBusy);
  EXPECT_EQ(told, 2);
}

TEST_F(PostgresStoreTest, RoleWithoutTheRightToCreateTablesIsUnusable) {
  ASSERT_EQ(RunSuperuserSql("DROP ROLE IF EXISTS qira_plain; CREATE ROLE qira_plain LOGIN"), "");
  auto store = OpenStore(StoreOptions("dbname=" + TestDatabase() + " user=qira_plain"));
  ASSERT_TRUE(store);
  // Reading works: there is no store yet.
  UserRecord record;
  bool found = true;
  ASSERT_TRUE(store->FindUser("5550001", &record, &found).ok());
  EXPECT_FALSE(found);
  // The store is made by the first write, which fails and loses the
  // transaction; a transaction that only deletes needs no store.
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(std::vector<Write>{Delete(WriteKind::kDeleteUser, "5550001")},
                           &changed)
                  .ok());
  UserRecord a = MakeRecord("5550001");
  Status status = store->Apply(std::vector<Write>{PutUser(a)}, &changed);
  EXPECT_EQ(status.code(), StatusCode::kUnusable);
  EXPECT_EQ(status.reason(),
            "user store test store: cannot create the store's tables: the role qira_plain "
            "lacks the CREATE right on schema public; an administrator gives it with "
            "GRANT CREATE ON SCHEMA public TO qira_plain");
  EXPECT_EQ(store->Commit().code(), StatusCode::kUnusable);
  EXPECT_FALSE(store->InTransaction());
  // With the right given, the same role creates the store.
  ASSERT_EQ(RunSuperuserSql("GRANT CREATE ON SCHEMA public TO qira_plain", TestDatabase()), "");
  Commit(*store, {PutUser(a)});
}

// The GRANT that the reason suggests spells a role that is no plain name
// as the server reads it, and a "%s" in the name stays as it is.
TEST_F(PostgresStoreTest, TheSuggestedGrantQuotesARoleThatNeedsIt) {
  ASSERT_EQ(RunSuperuserSql("DROP ROLE IF EXISTS \"Qira %s\"; CREATE ROLE \"Qira %s\" LOGIN"), "");
  auto store = OpenStore(StoreOptions("dbname=" + TestDatabase() + " user='Qira %s'"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  Status status = store->Apply(std::vector<Write>{PutUser(MakeRecord("5550001"))}, &changed);
  EXPECT_EQ(status.code(), StatusCode::kUnusable);
  EXPECT_EQ(status.reason(),
            "user store test store: cannot create the store's tables: the role \"Qira %s\" "
            "lacks the CREATE right on schema public; an administrator gives it with "
            "GRANT CREATE ON SCHEMA public TO \"Qira %s\"");
  store->Rollback();
}

TEST_F(PostgresStoreTest, SchemasThatAreNoUserStoreAreRefused) {
  struct Case {
    const char* sql;
    const char* reason;
  };
  const Case cases[] = {
      {"CREATE TABLE users (id integer)", "not a user store"},
      {"CREATE VIEW accounts AS SELECT 1 AS id", "not a user store"},
      {"CREATE TABLE qira_store (application text, version integer);"
       "INSERT INTO qira_store VALUES ('another tool', 1)",
       "not a user store"},
      {"CREATE TABLE qira_store (application text, version integer);"
       "INSERT INTO qira_store VALUES ('qiractl user store', 2)",
       "unknown schema version 2"},
      {"CREATE TABLE qira_store (application text, version integer);"
       "INSERT INTO qira_store VALUES ('qiractl user store', 1);"
       "CREATE TABLE users (phone text); CREATE TABLE aliases (alias text, phone text)",
       "differ from a user store's"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string database = OwnName("qira_other" + std::to_string(n++));
    ASSERT_EQ(CreateDatabase(database), "");
    ASSERT_EQ(RunSuperuserSql(c.sql, database), "");
    std::unique_ptr<Store> store;
    Status status = Store::Open(StoreOptions("dbname=" + database), &store);
    EXPECT_EQ(status.code(), StatusCode::kUnusable);
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
    EXPECT_FALSE(store);
  }
}

// What acts on a store's tables besides the store makes it someone else's:
// a trigger or a rule would run on the tool's writes, a row policy would
// hide users, an index of another shape would decide what clashes.
TEST_F(PostgresStoreTest, WhatActsOnTheStoresTablesIsRefused) {
  struct Case {
    const char* sql;
    const char* reason;
  };
  const Case cases[] = {
      {"CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$;"
       "CREATE TRIGGER keep BEFORE DELETE ON users FOR EACH ROW EXECUTE FUNCTION keep()",
       "foreign trigger keep"},
      {"CREATE RULE keep AS ON DELETE TO aliases DO INSTEAD NOTHING", "foreign rule keep"},
      {"CREATE POLICY hide ON users USING (false)", "foreign policy hide"},
      // No policy at all: every row hidden from roles that do not own the table.
      {"ALTER TABLE users ENABLE ROW LEVEL SECURITY", "foreign row security on users"},
      // Its rows would be read, and a restore's DELETE would remove them.
      {"CREATE SCHEMA elsewhere; CREATE TABLE elsewhere.more () INHERITS (aliases)",
       "foreign child table elsewhere.more"},
      {"CREATE INDEX by_alias ON users (alias)", "foreign index by_alias"},
      {"DROP INDEX aliases_alias_key", "lack their unique key indexes"},
      {"DROP INDEX users_phone_key; CREATE UNIQUE INDEX users_phone_key ON users (phone)",
       "foreign index users_phone_key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string database = OwnName("qira_acted" + std::to_string(n++));
    ASSERT_EQ(CreateDatabase(database), "");
    {
      auto store = OpenStore(StoreOptions("dbname=" + database));
      ASSERT_TRUE(store);
      Commit(*store, {PutUser(MakeRecord("5550001"))});
    }
    ASSERT_EQ(RunSuperuserSql(c.sql, database), "");
    std::unique_ptr<Store> store;
    Status status = Store::Open(StoreOptions("dbname=" + database), &store);
    EXPECT_EQ(status.code(), StatusCode::kUnusable);
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
    EXPECT_FALSE(store);
  }
}

TEST_F(PostgresStoreTest, UnreachableServerOrRefusedLoginIsUnusable) {
  ASSERT_EQ(RunSuperuserSql("DROP ROLE IF EXISTS qira_password;"
                            "CREATE ROLE qira_password LOGIN PASSWORD 'right'"),
            "");
  struct Case {
    std::string conninfo;
    const char* reason;
  };
  const Case cases[] = {
      {"host=/nonexistent/qira dbname=" + TestDatabase(), "cannot connect"},
      {"host=127.0.0.1 port=1 dbname=" + TestDatabase(), "Connection refused"},
      {"dbname=" + TestDatabase() + " user=qira_password password=wrong",
       "password authentication failed"},
      {"dbname=" + TestDatabase() + " user=qira_nobody", "qira_nobody"},
      {"dbname=qira_missing", "qira_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::unique_ptr<Store> store;
    Status status = Store::Open(StoreOptions(c.conninfo), &store);
    EXPECT_EQ(status.code(), StatusCode::kUnusable);
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
    EXPECT_NE(status.reason().find(kLabel), std::string::npos) << status.reason();
    EXPECT_FALSE(store);
  }
  std::unique_ptr<Store> store;
  Status status = Store::Open(
      StoreOptions("dbname=" + TestDatabase() + " user=qira_password password=right"), &store);
  EXPECT_TRUE(status.ok()) << status.reason();
}

// The server stopped at once while a transaction is open: nothing of it is
// stored, and the store says so; the next transaction works once the
// server is back.
TEST_F(PostgresStoreTest, ServerStoppedInTheMiddleOfABatchStoresNothing) {
  QIRA_USE_PRIVATE_POSTGRES();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord before = MakeRecord("5550000");
  Commit(*store, {PutUser(before)});
  UserRecord a = MakeRecord("5550001");
  UserRecord b = MakeRecord("5550002");
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(a)}, &changed).ok());
  ASSERT_TRUE(testing::StopServerImmediately());
  Status status = store->Apply(std::vector<Write>{PutUser(b)}, &changed);
  EXPECT_EQ(status.code(), StatusCode::kIoError) << status.reason();
  status = store->Commit();
  EXPECT_EQ(status.code(), StatusCode::kIoError) << status.reason();
  ASSERT_TRUE(testing::StartServer());
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone, ',') FROM users", TestDatabase()), "5550000");
  Commit(*store, {PutUser(b)});
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone, ',' ORDER BY phone) FROM users",
                           TestDatabase()),
            "5550000,5550002");
}

// The server stopped while a batch's statement runs (held here by a row
// lock of another session): the batch fails as not stored, and is not.
TEST_F(PostgresStoreTest, ServerStoppedWhileABatchRunsStoresNothing) {
  QIRA_USE_PRIVATE_POSTGRES();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord before = MakeRecord("5550000", "", "before");
  Commit(*store, {PutUser(before)});
  const char* keywords[] = {"dbname", nullptr};
  const std::string database = TestDatabase();
  const char* values[] = {database.c_str(), nullptr};
  std::unique_ptr<PGconn, postgresql::ConnectionCloser> other(
      PQconnectdbParams(keywords, values, 0));
  postgresql::Result held(
      PQexec(other.get(), "BEGIN; SELECT * FROM users WHERE phone = '5550000' FOR UPDATE"));
  ASSERT_EQ(PQresultStatus(held.get()), PGRES_TUPLES_OK);
  UserRecord added = MakeRecord("5550001");
  UserRecord changed_user = MakeRecord("5550000", "", "after");
  ASSERT_TRUE(store->Begin().ok());
  Status status;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<bool> changed;
    status = store->Apply(std::vector<Write>{PutUser(added), PutUser(changed_user)}, &changed);
    done = true;
  });
  while (!done && QuerySuperuser("SELECT count(*) FROM pg_stat_activity"
                                 " WHERE wait_event_type = 'Lock'",
                                 "postgres") != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testing::StopServerImmediately());
  writer.join();
  EXPECT_EQ(status.code(), StatusCode::kIoError) << status.reason();
  status = store->Commit();
  EXPECT_EQ(status.code(), StatusCode::kIoError) << status.reason();
  EXPECT_NE(status.reason().find("nothing of the transaction is stored"), std::string::npos)
      << status.reason();
  ASSERT_TRUE(testing::StartServer());
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone || ' ' || attr1, ',') FROM users",
                           TestDatabase()),
            "5550000 before");
}

// The server stopped while it waits to make a COMMIT durable (here for a
// synchronous standby that never comes): the outcome is unknown, never an
// OK nor a "nothing stored".
TEST_F(PostgresStoreTest, ServerStoppedDuringTheCommitIsAnUnknownOutcome) {
  QIRA_USE_PRIVATE_POSTGRES();
  {
    auto creator = OpenStore();
    ASSERT_TRUE(creator);
    UserRecord a = MakeRecord("5550001");
    Commit(*creator, {PutUser(a)});
  }
  ASSERT_EQ(RunSuperuserSql("ALTER SYSTEM SET synchronous_standby_names = 'qira_nobody'"), "");
  ASSERT_EQ(RunSuperuserSql("SELECT pg_reload_conf()"), "");
  // New connections start with the server's new setting once it has it.
  while (QuerySuperuser("SHOW synchronous_standby_names", "postgres") != "qira_nobody") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord b = MakeRecord("5550002");
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(b)}, &changed).ok());
  Status status;
  std::atomic<bool> done{false};
  std::thread committer([&] {
    status = store->Commit();
    done = true;
  });
  // The stop waits until the commit is waiting for its standby (a commit
  // that does not wait ends the loop and fails below).
  while (!done && QuerySuperuser("SELECT count(*) FROM pg_stat_activity"
                                 " WHERE wait_event = 'SyncRep'",
                                 "postgres") != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testing::StopServerImmediately());
  committer.join();
  EXPECT_EQ(status.code(), StatusCode::kUnknown) << status.reason();
  EXPECT_NE(status.reason().find("may be stored"), std::string::npos) << status.reason();
  // The server as it was, for any test after this one.
  ASSERT_TRUE(testing::StartServer());
  ASSERT_EQ(RunSuperuserSql("ALTER SYSTEM RESET synchronous_standby_names"), "");
  ASSERT_EQ(RunSuperuserSql("SELECT pg_reload_conf()"), "");
}

// Inserts leave a taken key alone and say so, whatever its case.
TEST_F(PostgresStoreTest, InsertsLeaveTakenKeysAlone) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord first = MakeRecord("5550001a", "", "first");
  UserRecord again = MakeRecord("5550001A", "", "again");
  std::vector<Write> writes;
  writes.push_back(PutUser(first));
  Write insert_user;
  insert_user.kind = WriteKind::kInsertUser;
  insert_user.record = &again;
  writes.push_back(insert_user);
  Write insert_alias;
  insert_alias.kind = WriteKind::kInsertAlias;
  insert_alias.key = "ann";
  insert_alias.phone = "5550001a";
  writes.push_back(insert_alias);
  Write insert_alias_again = insert_alias;
  insert_alias_again.key = "ANN";
  insert_alias_again.phone = "5559999";
  writes.push_back(insert_alias_again);
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(writes, &changed).ok());
  EXPECT_EQ(changed, (std::vector<bool>{true, false, true, false}));
  ASSERT_TRUE(store->Commit().ok());
  EXPECT_EQ(QuerySuperuser("SELECT phone || ' ' || attr1 FROM users", TestDatabase()),
            "5550001a first");
  EXPECT_EQ(QuerySuperuser("SELECT alias || ' ' || phone FROM aliases", TestDatabase()),
            "ann 5550001a");
}

// Adds take keys known to be free; a taken one (in any case) is refused
// and its transaction stores nothing.
TEST_F(PostgresStoreTest, AddsOfTakenKeysAreRefused) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001a");
  UserRecord b = MakeRecord("5550002");
  UserRecord a_upper = MakeRecord("5550001A");
  auto add_user = [](const UserRecord& record) {
    Write write;
    write.kind = WriteKind::kAddUser;
    write.record = &record;
    return write;
  };
  auto add_alias = [](const char* alias, const char* phone) {
    Write write;
    write.kind = WriteKind::kAddAlias;
    write.key = alias;
    write.phone = phone;
    return write;
  };
  Commit(*store, {add_user(a), add_alias("ann", "5550001a")});
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"a taken phone", {add_user(b), add_user(a_upper)}},
      {"a taken alias", {add_user(b), add_alias("ANN", "5550002")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->Begin().ok());
    std::vector<bool> changed;
    Status status = store->Apply(c.writes, &changed);
    EXPECT_EQ(status.code(), StatusCode::kRefused) << status.reason();
    EXPECT_EQ(store->Commit().code(), StatusCode::kRefused);
    EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone, ',') FROM users", TestDatabase()),
              "5550001a");
  }
}

// A write refused after a mark is undone alone: the writes before the mark
// and after the undo are committed.
TEST_F(PostgresStoreTest, AWriteUndoneToItsMarkLeavesTheOthersCommitted) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001");
  UserRecord b = MakeRecord("5550002");
  UserRecord c = MakeRecord("5550003");
  std::string too_long(60, 'x');
  std::vector<bool> changed;
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(a)}, &changed).ok());
  ASSERT_TRUE(store->Mark().ok());
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(b)}, &changed).ok());
  EXPECT_EQ(store->Apply(std::vector<Write>{PutAlias(too_long.c_str(), "5550002")}, &changed)
                .code(),
            StatusCode::kRefused);
  Status status = store->UndoToMark();
  ASSERT_TRUE(status.ok()) << status.reason();
  ASSERT_TRUE(store->Mark().ok());
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(c)}, &changed).ok());
  ASSERT_TRUE(store->ReleaseMark().ok());
  status = store->Commit();
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone, ',' ORDER BY phone) FROM users",
                           TestDatabase()),
            "5550001,5550003");
}

TEST_F(PostgresStoreTest, RewoundWalkStartsOverInTheSameSnapshot) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<UserRecord> records;
  for (int i = 0; i < 1200; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof(phone), "555%04d", i);
    records.push_back(MakeRecord(phone));
  }
  std::vector<Write> writes;
  for (const UserRecord& record : records) writes.push_back(PutUser(record));
  Commit(*store, writes);
  std::unique_ptr<Walk> walk;
  ASSERT_TRUE(store->OpenWalk(&walk).ok());
  for (int i = 0; i < 1100; ++i) walk->Next();
  ASSERT_TRUE(walk->Valid());
  EXPECT_STREQ(walk->record().phone, "5551100");
  UserRecord first = MakeRecord("0000000");
  Commit(*store, {PutUser(first)});
  walk->Rewind();
  std::size_t seen = 0;
  for (; walk->Valid(); walk->Next()) {
    ASSERT_STREQ(walk->record().phone, records[seen].phone);
    ++seen;
  }
  EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
  EXPECT_EQ(seen, records.size());
}

// The count, the aliases and the check read the walk's snapshot while
// its users are still coming, whatever is written meanwhile, and the users
// come whole after them.
TEST_F(PostgresStoreTest, ReadsBesideAWalkShareItsSnapshot) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<UserRecord> records;
  std::vector<std::string> aliases;
  for (int i = 0; i < 1500; ++i) {
    char phone[16];
    char alias[16];
    std::snprintf(phone, sizeof(phone), "555%04d", i);
    std::snprintf(alias, sizeof(alias), "alias%04d", i);
    records.push_back(MakeRecord(phone, alias));
    aliases.emplace_back(alias);
  }
  std::vector<Write> writes;
  for (std::size_t i = 0; i < records.size(); ++i) {
    writes.push_back(PutUser(records[i]));
    writes.push_back(PutAlias(aliases[i].c_str(), records[i].phone));
  }
  Commit(*store, writes);

  std::unique_ptr<Walk> walk;
  ASSERT_TRUE(store->OpenWalk(&walk).ok());
  std::size_t seen = 0;
  for (; seen < 700 && walk->Valid(); walk->Next()) {
    ASSERT_STREQ(walk->record().phone, records[seen].phone);
    ++seen;
  }
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->DeleteEverything().ok());
  ASSERT_TRUE(store->Commit().ok());

  std::uint64_t count = 0;
  EXPECT_TRUE(walk->Count(&count).ok());
  EXPECT_EQ(count, records.size());
  std::vector<std::string> problems;
  Status status = walk->Check([&](std::string_view line) { problems.emplace_back(line); });
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::vector<std::string> read;
  std::vector<AliasLink> chunk;
  do {
    status = walk->NextAliases(&chunk);
    ASSERT_TRUE(status.ok()) << status.reason();
    for (const AliasLink& link : chunk) read.emplace_back(link.alias);
    // Users and aliases in turn.
    if (walk->Valid()) {
      ASSERT_STREQ(walk->record().phone, records[seen].phone);
      ++seen;
      walk->Next();
    }
  } while (!chunk.empty());
  EXPECT_EQ(read, aliases);
  for (; walk->Valid(); walk->Next()) {
    ASSERT_STREQ(walk->record().phone, records[seen].phone);
    ++seen;
  }
  EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
  EXPECT_EQ(seen, records.size());
}

// A walk cut off by the server's stop ends as a failure, never as the end
// of the users.
TEST_F(PostgresStoreTest, ServerStoppedInTheMiddleOfAWalkIsAFailure) {
  QIRA_USE_PRIVATE_POSTGRES();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // More rows than the connection's buffers hold, so that the stop cuts
  // the stream.
  constexpr int kUsers = 20000;
  std::vector<UserRecord> records;
  for (int i = 0; i < kUsers; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof(phone), "555%05d", i);
    records.push_back(MakeRecord(phone));
  }
  std::vector<Write> writes;
  for (const UserRecord& record : records) writes.push_back(PutUser(record));
  Commit(*store, writes);

  std::unique_ptr<Walk> walk;
  ASSERT_TRUE(store->OpenWalk(&walk).ok());
  ASSERT_TRUE(walk->Valid());
  ASSERT_TRUE(testing::StopServerImmediately());
  int seen = 0;
  for (; walk->Valid(); walk->Next()) ++seen;
  EXPECT_LT(seen, kUsers);
  EXPECT_EQ(walk->status().code(), StatusCode::kIoError) << walk->status().reason();
  walk->Rewind();
  EXPECT_FALSE(walk->Valid());
  EXPECT_EQ(walk->status().code(), StatusCode::kIoError);
  std::uint64_t count = 99;
  EXPECT_FALSE(walk->Count(&count).ok());
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(testing::StartServer());
}

// A count that cannot be taken (the server gone before the count's
// connection is made) is a failure, never a snapshot of no users, for the
// engine's walk and for the C interface's enumeration alike.
TEST_F(PostgresStoreTest, ACountThatCannotBeTakenIsAFailure) {
  QIRA_USE_PRIVATE_POSTGRES();
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    Commit(*store, {PutUser(MakeRecord("5550001")), PutUser(MakeRecord("5550002"))});
  }
  postgresql::PostgresUserStore users(StoreOptions());
  std::unique_ptr<store::UserWalk> walk;
  ASSERT_TRUE(users.NewWalk(&walk).ok());
  ASSERT_TRUE(walk->Valid());
  testing::TempDir dir;
  testing::ChoosePostgres(dir, "dbname=" + TestDatabase());
  ASSERT_TRUE(QIRAUseStoreDirectory((dir.path() + platform::kPathSeparator).c_str()));
  UserFileContext context;
  ASSERT_TRUE(QIRAOpenUserFile(&context, QIRA_GENERIC_READ));

  ASSERT_TRUE(testing::StopServerImmediately());
  std::uint64_t count = 99;
  store::Status status = walk->Count(&count);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(count, 0u);
  std::uint32_t library_count = 99;
  EXPECT_FALSE(QIRACountUsers(&context, &library_count));
  EXPECT_EQ(library_count, 0u);
  EXPECT_NE(QIRALastStatus(), QIRA_OK);
  EXPECT_NE(std::string(QIRALastError()), "");
  QIRACloseUserFile(&context);
  QIRAUseStoreFile(nullptr);
  ASSERT_TRUE(testing::StartServer());
}

TEST_F(PostgresStoreTest, WriteAccessIsCheckedWithoutWriting) {
  ASSERT_EQ(RunSuperuserSql("DROP ROLE IF EXISTS qira_reader; CREATE ROLE qira_reader LOGIN"),
            "");
  auto reader = OpenStore(StoreOptions("dbname=" + TestDatabase() + " user=qira_reader"));
  ASSERT_TRUE(reader);
  // No store yet: nothing to write unless one must be created.
  EXPECT_TRUE(reader->CheckWriteAccess(false).ok());
  Status status = reader->CheckWriteAccess(true);
  EXPECT_EQ(status.code(), StatusCode::kUnusable);
  EXPECT_NE(status.reason().find("CREATE right"), std::string::npos) << status.reason();
  auto owner = OpenStore();
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->CheckWriteAccess(true).ok());
  UserRecord a = MakeRecord("5550001");
  Commit(*owner, {PutUser(a)});
  ASSERT_EQ(RunSuperuserSql("GRANT SELECT ON users, aliases, qira_store TO qira_reader;"
                            "GRANT INSERT, UPDATE ON users, aliases TO qira_reader",
                            TestDatabase()),
            "");
  status = reader->CheckWriteAccess(false);
  EXPECT_EQ(status.code(), StatusCode::kUnusable);
  EXPECT_NE(status.reason().find("qira_reader"), std::string::npos) << status.reason();
  EXPECT_NE(status.reason().find("DELETE"), std::string::npos) << status.reason();
  ASSERT_EQ(RunSuperuserSql("GRANT DELETE ON users, aliases TO qira_reader", TestDatabase()), "");
  status = reader->CheckWriteAccess(false);
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", TestDatabase()), "1");
}

// A database (or role) that turns synchronous_commit off does not make the
// store's commits return before they are durable: here a commit waits for
// a synchronous standby, as a durable one must, and returns once released.
TEST_F(PostgresStoreTest, CommitsStayDurableWhereTheDatabaseSaysOtherwise) {
  QIRA_USE_PRIVATE_POSTGRES();
  ASSERT_EQ(
      RunSuperuserSql("ALTER DATABASE " + TestDatabase() + " SET synchronous_commit = off"), "");
  ASSERT_EQ(RunSuperuserSql("ALTER SYSTEM SET synchronous_standby_names = 'qira_nobody'"), "");
  ASSERT_EQ(RunSuperuserSql("SELECT pg_reload_conf()"), "");
  while (QuerySuperuser("SHOW synchronous_standby_names", "postgres") != "qira_nobody") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001");
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  ASSERT_TRUE(store->Apply(std::vector<Write>{PutUser(a)}, &changed).ok());
  Status status;
  std::atomic<bool> done{false};
  std::thread committer([&] {
    status = store->Commit();
    done = true;
  });
  bool waited = false;
  while (!done) {
    if (QuerySuperuser("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'",
                       "postgres") == "1") {
      waited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(RunSuperuserSql("ALTER SYSTEM RESET synchronous_standby_names"), "");
  ASSERT_EQ(RunSuperuserSql("SELECT pg_reload_conf()"), "");
  committer.join();
  EXPECT_TRUE(waited) << "the commit returned before it was durable";
  EXPECT_TRUE(status.ok()) << status.reason();
}

// A store kept open across a restart of the server (as the messaging
// server's library keeps it) reconnects at its next call.
TEST_F(PostgresStoreTest, AConnectionLostWhileIdleIsMadeAnew) {
  QIRA_USE_PRIVATE_POSTGRES();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord a = MakeRecord("5550001", "ann");
  Commit(*store, {PutUser(a), PutAlias("ann", "5550001")});
  const char* phones[] = {"5550001"};
  struct Call {
    const char* name;
    std::function<Status()> run;
  };
  UserRecord record;
  char owner[QIRA_OWNER_SIZE];
  bool found = false;
  std::vector<UserRecord> users;
  StoreState state;
  const Call calls[] = {
      {"FindUser", [&] { return store->FindUser("5550001", &record, &found); }},
      {"FindAlias", [&] { return store->FindAlias("ann", owner, &found); }},
      {"FindUsers", [&] { return store->FindUsers(phones, &users); }},
      {"CheckIdentity", [&] { return store->CheckIdentity(&state); }},
      {"Begin", [&] {
         Status status = store->Begin();
         if (status.ok()) store->Rollback();
         return status;
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    ASSERT_TRUE(testing::StopServerImmediately());
    ASSERT_TRUE(testing::StartServer());
    Status status = call.run();
    EXPECT_TRUE(status.ok()) << status.reason();
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(users.size(), 1u);
}

// Writes of one key keep their order within a batch, whatever the writes
// of other keys between them.
TEST_F(PostgresStoreTest, WritesOfOneKeyKeepTheirOrderInABatch) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord first = MakeRecord("5550001", "", "first");
  UserRecord second = MakeRecord("5550001", "", "second");
  UserRecord last = MakeRecord("5550001", "", "last");
  UserRecord other = MakeRecord("5550002", "", "other");
  Write insert_first = PutUser(first);
  insert_first.kind = WriteKind::kInsertUser;
  Write insert_last = PutUser(last);
  insert_last.kind = WriteKind::kInsertUser;
  Write insert_alias = PutAlias("ann", "5550001");
  insert_alias.kind = WriteKind::kInsertAlias;
  Write insert_alias_late = PutAlias("ANN", "5550003");
  insert_alias_late.kind = WriteKind::kInsertAlias;
  std::vector<Write> writes = {insert_first,
                               PutUser(other),
                               insert_alias,
                               PutUser(second),
                               PutAlias("Ann", "5550002"),
                               Delete(WriteKind::kDeleteUser, "5550001"),
                               Delete(WriteKind::kDeleteAlias, "aNN"),
                               insert_last,
                               insert_alias_late,
                               Delete(WriteKind::kDeleteUser, "5550002")};
  ASSERT_TRUE(store->Begin().ok());
  std::vector<bool> changed;
  Status status = store->Apply(writes, &changed);
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(changed,
            (std::vector<bool>{true, true, true, true, true, true, true, true, true, true}));
  ASSERT_TRUE(store->Commit().ok());
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(phone || ' ' || attr1, ',') FROM users",
                           TestDatabase()),
            "5550001 last");
  EXPECT_EQ(QuerySuperuser("SELECT string_agg(alias || ' ' || phone, ',') FROM aliases",
                           TestDatabase()),
            "ANN 5550003");
}

// A key longer than a field never finds the user its first 50 bytes name.
TEST_F(PostgresStoreTest, KeysLongerThanAFieldFindNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::string phone(50, '5');
  UserRecord record = MakeRecord(phone.c_str(), phone.c_str());
  Commit(*store, {PutUser(record), PutAlias(phone.c_str(), phone.c_str())});
  std::string longer = phone + "5";
  const char* keys[] = {longer.c_str()};
  std::vector<UserRecord> users;
  ASSERT_TRUE(store->FindUsers(keys, &users).ok());
  EXPECT_TRUE(users.empty());
  std::vector<AliasLink> links;
  ASSERT_TRUE(store->FindAliases(keys, &links).ok());
  EXPECT_TRUE(links.empty());
  bool found = true;
  UserRecord stored;
  ASSERT_TRUE(store->FindUser(longer.c_str(), &stored, &found).ok());
  EXPECT_FALSE(found);
}

TEST(PostgresWriteGroupsTest, GroupsKeepEachKeysOrder) {
  UserRecord a = MakeRecord("5550001a");
  UserRecord a_upper = MakeRecord("5550001A");
  UserRecord b = MakeRecord("5550002");
  auto put = [](const UserRecord& record) {
    Write write;
    write.kind = WriteKind::kPutUser;
    write.record = &record;
    return write;
  };
  auto keyed = [](WriteKind kind, const char* key) {
    Write write;
    write.kind = kind;
    write.key = key;
    write.phone = "5550001";
    return write;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::vector<std::size_t>> groups;
  };
  const Case cases[] = {
      {"distinct keys, one kind", {put(a), put(b)}, {{0, 1}}},
      {"one key again, any case", {put(a), put(a_upper)}, {{0}, {1}}},
      {"users and aliases apart",
       {put(a), keyed(WriteKind::kPutAlias, "ann"), put(b), keyed(WriteKind::kPutAlias, "bea")},
       {{0, 2}, {1, 3}}},
      {"a modify's alias moves",
       {put(a), keyed(WriteKind::kDeleteAlias, "old1"), keyed(WriteKind::kPutAlias, "new1"),
        put(b), keyed(WriteKind::kDeleteAlias, "old2"), keyed(WriteKind::kPutAlias, "new2")},
       {{0, 3}, {1, 4}, {2, 5}}},
      {"delete then add of one user",
       {keyed(WriteKind::kDeleteUser, "5550001A"), put(b), put(a)},
       {{0}, {1, 2}}},
      {"an alias freed then taken",
       {keyed(WriteKind::kDeleteAlias, "x"), keyed(WriteKind::kInsertAlias, "X"),
        keyed(WriteKind::kDeleteAlias, "y")},
       {{0, 2}, {1}}},
  };
  for (const Case& c : cases) {
    std::vector<postgresql::WriteGroup> groups = postgresql::GroupWrites(c.writes);
    std::vector<std::vector<std::size_t>> indexes;
    for (const auto& group : groups) {
      indexes.push_back(group.writes);
      for (std::size_t index : group.writes) {
        EXPECT_EQ(c.writes[index].kind, group.kind) << c.name;
      }
    }
    EXPECT_EQ(indexes, c.groups) << c.name;
  }
}

// The store's primitives carried out one at a time in a transaction, as a
// reference for the overlay that decides a batch in memory.
class DirectWrites {
 public:
  explicit DirectWrites(Store& store) : store_(store) {}
  bool One(const Write& write) {
    std::vector<bool> changed;
    Status status = store_.Apply(std::vector<Write>{write}, &changed);
    EXPECT_TRUE(status.ok()) << status.reason();
    return status.ok() && changed[0];
  }

 private:
  Store& store_;
};

std::string Dump(const std::string& database) {
  return QuerySuperuser("SELECT coalesce(string_agg(phone || '|' || alias || '|' || attr1, ','"
                        " ORDER BY phone COLLATE \"C\"), '') FROM users",
                        database) +
         " / " +
         QuerySuperuser("SELECT coalesce(string_agg(alias || '>' || phone, ','"
                        " ORDER BY alias COLLATE \"C\"), '') FROM aliases",
                        database);
}

// Random runs of the primitives, decided in memory and applied as one
// batch, leave the same store and give the same answers as the same
// primitives run one by one.
TEST_F(PostgresStoreTest, BatchDecidedInMemoryEqualsWritesOneByOne) {
  const char* phones[] = {"555a", "555A", "555b", "556", "55\xC9", "55\xE9"};
  const char* aliases[] = {"ann", "ANN", "bea", "cy", "\xC9va", "\xE9va"};
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string overlay_db = OwnName("qira_overlay");
    std::string direct_db = OwnName("qira_direct");
    ASSERT_EQ(CreateDatabase(overlay_db), "");
    ASSERT_EQ(CreateDatabase(direct_db), "");
    auto overlay_store = OpenStore(StoreOptions("dbname=" + overlay_db));
    auto direct_store = OpenStore(StoreOptions("dbname=" + direct_db));
    ASSERT_TRUE(overlay_store && direct_store);
    // The same users and aliases in both to start with.
    UserRecord first = MakeRecord("555a", "ann", "start");
    UserRecord second = MakeRecord("556", "cy", "start");
    for (Store* store : {overlay_store.get(), direct_store.get()}) {
      Commit(*store, {PutUser(first), PutUser(second), PutAlias("ann", "555a"),
                      PutAlias("cy", "556"), PutAlias("bea", "556")});
    }
    std::mt19937 random(seed);
    auto pick = [&](const char* const* texts) { return texts[random() % 6]; };
    ASSERT_TRUE(overlay_store->Begin().ok());
    ASSERT_TRUE(direct_store->Begin().ok());
    store::MemoryOverlay overlay(true);
    ASSERT_TRUE(postgresql::LoadBatchKeys(*overlay_store, phones, aliases, &overlay).ok());
    DirectWrites direct(*direct_store);
    std::deque<UserRecord> records;
    for (int op = 0; op < 120; ++op) {
      SCOPED_TRACE("operation " + std::to_string(op));
      const char* phone = pick(phones);
      const char* alias = pick(aliases);
      records.push_back(MakeRecord(phone, alias, std::to_string(op).c_str()));
      const UserRecord& record = records.back();
      bool by_overlay = false;
      bool by_store = false;
      switch (random() % 8) {
        case 0: {
          UserRecord a, b;
          ASSERT_TRUE(overlay.FindUser(phone, &a, &by_overlay).ok());
          ASSERT_TRUE(direct_store->FindUser(phone, &b, &by_store).ok());
          if (by_overlay && by_store) {
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
          }
          break;
        }
        case 1: {
          std::string a;
          char b[QIRA_OWNER_SIZE] = {};
          ASSERT_TRUE(overlay.FindAlias(alias, &a, &by_overlay).ok());
          ASSERT_TRUE(direct_store->FindAlias(alias, b, &by_store).ok());
          EXPECT_STREQ(a.c_str(), b);
          break;
        }
        case 2: {
          ASSERT_TRUE(overlay.InsertUser(record, &by_overlay).ok());
          Write write = PutUser(record);
          write.kind = WriteKind::kInsertUser;
          by_store = direct.One(write);
          break;
        }
        case 3:
          ASSERT_TRUE(overlay.PutUser(record).ok());
          direct.One(PutUser(record));
          break;
        case 4:
          ASSERT_TRUE(overlay.RemoveUser(phone, &by_overlay).ok());
          by_store = direct.One(Delete(WriteKind::kDeleteUser, phone));
          break;
        case 5: {
          ASSERT_TRUE(overlay.InsertAlias(alias, phone, &by_overlay).ok());
          Write write = PutAlias(alias, phone);
          write.kind = WriteKind::kInsertAlias;
          by_store = direct.One(write);
          break;
        }
        case 6:
          ASSERT_TRUE(overlay.PutAlias(alias, phone, nullptr).ok());
          direct.One(PutAlias(alias, phone));
          break;
        default:
          ASSERT_TRUE(overlay.RemoveAlias(alias).ok());
          direct.One(Delete(WriteKind::kDeleteAlias, alias));
          break;
      }
      EXPECT_EQ(by_overlay, by_store);
    }
    std::vector<bool> changed;
    Status status = overlay_store->Apply(postgresql::EngineWrites(overlay.writes()), &changed);
    ASSERT_TRUE(status.ok()) << status.reason();
    ASSERT_TRUE(overlay_store->Commit().ok());
    ASSERT_TRUE(direct_store->Commit().ok());
    EXPECT_EQ(Dump(overlay_db), Dump(direct_db));
  }
}

TEST_F(PostgresStoreTest, ABatchTouchesOnlyKeysItLookedUp) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Begin().ok());
  store::MemoryOverlay overlay(true);
  const char* phones[] = {"5550001"};
  const char* aliases[] = {"ann"};
  ASSERT_TRUE(postgresql::LoadBatchKeys(*store, phones, aliases, &overlay).ok());
  UserRecord record = MakeRecord("5550002");
  bool inserted = false;
  Status status = overlay.InsertUser(record, &inserted);
  EXPECT_EQ(status.code(), StatusCode::kIoError);
  EXPECT_NE(status.reason().find("5550002"), std::string::npos) << status.reason();
  EXPECT_EQ(overlay.RemoveAlias("bea").code(), StatusCode::kIoError);
  EXPECT_TRUE(overlay.RemoveAlias("ANN").ok());
  EXPECT_TRUE(overlay.writes().empty());
}

// Restores onto the PostgreSQL engine of backups that the embedded engine
// wrote, through the store's interface as the -restore mode calls it.
class PostgresRestoreTest : public PostgresStoreTest {
 protected:
  // The PostgreSQL store of the fixture's database, waiting `lock_wait`
  // for the writers' lock.
  static std::unique_ptr<store::UserStore> SharedStore(
      std::chrono::milliseconds lock_wait = postgresql::kLockWait) {
    Options options = StoreOptions();
    options.lock_wait = lock_wait;
    return std::make_unique<postgresql::PostgresUserStore>(std::move(options));
  }

  // Stores `records` (each with its alias linked) in the embedded store
  // of the fixture's directory and backs it up into `backup`.
  void MakeBackup(const std::vector<UserRecord>& records, const std::string& backup) {
    auto embedded = testing::OpenStoreAt(embedded_path());
    std::vector<store::Change> changes;
    for (const UserRecord& record : records) {
      changes.push_back(store::Change{store::ChangeKind::kModify, record});
    }
    std::vector<store::ChangeOutcome> outcomes;
    store::Status status = embedded->Apply(changes, store::ApplyLimits(), &outcomes);
    ASSERT_TRUE(status.ok()) << status.reason();
    bool exists = false;
    status = embedded->BackUp(backup.c_str(), nullptr, &exists);
    ASSERT_TRUE(status.ok() && exists) << status.reason();
  }

  // Puts `records` in `shared` as its users before a restore.
  static void Fill(store::UserStore& shared, const std::vector<UserRecord>& records) {
    std::vector<store::Change> changes;
    for (const UserRecord& record : records) {
      changes.push_back(store::Change{store::ChangeKind::kModify, record});
    }
    std::vector<store::ChangeOutcome> outcomes;
    store::Status status = shared.Apply(changes, store::ApplyLimits(), &outcomes);
    ASSERT_TRUE(status.ok()) << status.reason();
  }

  static std::vector<UserRecord> Users(store::UserStore& users) {
    std::unique_ptr<store::UserWalk> walk;
    store::Status status = users.NewWalk(&walk);
    EXPECT_TRUE(status.ok()) << status.reason();
    std::vector<UserRecord> records;
    if (!walk) return records;
    for (; walk->Valid(); walk->Next()) records.push_back(walk->record());
    EXPECT_TRUE(walk->status().ok()) << walk->status().reason();
    return records;
  }

  // What the fixture's database holds, as text to compare.
  static std::string SharedContents() {
    return QuerySuperuser(
        "SELECT (SELECT string_agg(phone || ' ' || alias || ' ' || attr1, ','"
        " ORDER BY phone) FROM users) || ';' ||"
        " (SELECT coalesce(string_agg(alias || '>' || phone, ',' ORDER BY alias), '')"
        " FROM aliases)",
        TestDatabase());
  }

  std::string embedded_path() const { return dir_.File("QIRAUSERS.DB"); }

  testing::TempDir dir_;
};

// Records with every byte 1..255 in their texts, the largest values, full
// reserved areas, aliases of mixed case, and more users than one chunk:
// the PostgreSQL store holds exactly the backup's records and aliases
// afterwards, in place of all it held; a reader whose snapshot began
// before the restore still sees the old users.
TEST_F(PostgresRestoreTest, RestoreReplacesEveryUserWithTheBackupsRecordsByteForByte) {
  std::vector<UserRecord> records;
  for (int first = 1; first < 256; first += 50) {
    UserRecord record = MakeRecord("", "", "", "", 0xFFFFFFFFu, 0xFFFFFFFFu);
    char* texts[] = {record.alias, record.attr1, record.attr2};
    for (char* text : texts) {
      for (int i = 0; i < 50 && first + i < 256; ++i) text[i] = static_cast<char>(first + i);
    }
    std::snprintf(record.phone, sizeof(record.phone), "555%c\xC9%d", 'A' + first % 26, first);
    records.push_back(record);
  }
  const int count = static_cast<int>(postgresql::kRestoreChunkRows) + 300;
  for (int i = 0; i < count; ++i) {
    char phone[QIRA_TEXT_SIZE];
    char alias[QIRA_TEXT_SIZE];
    std::snprintf(phone, sizeof(phone), "555%07d%c", i, i % 2 ? 'Q' : 'q');
    std::snprintf(alias, sizeof(alias), i % 3 ? "" : "Al%07dX", i);
    records.push_back(MakeRecord(phone, alias, "attr", "", static_cast<std::uint32_t>(i), 7));
  }
  for (std::size_t n = 0; n < records.size(); ++n) {
    for (std::size_t i = 0; i < sizeof(records[n].reserved1); ++i) {
      records[n].reserved1[i] = static_cast<unsigned char>(n + i * 3 + 1);
    }
    for (std::size_t i = 0; i < sizeof(records[n].reserved2); ++i) {
      records[n].reserved2[i] = static_cast<unsigned char>(n * 5 + i);
    }
  }
  const std::string backup = dir_.File("backup.db");
  MakeBackup(records, backup);

  auto shared = SharedStore();
  // One old user whose key the backup holds in another case, one it lacks.
  Fill(*shared, {MakeRecord("5550000000Q", "old", "old"), MakeRecord("5559999", "gone")});
  std::unique_ptr<PGconn, postgresql::ConnectionCloser> reader(
      PQconnectdbParams(std::array<const char*, 2>{"dbname", nullptr}.data(),
                        std::array<const char*, 2>{TestDatabase().c_str(), nullptr}.data(), 0));
  postgresql::Result snapshot(
      PQexec(reader.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1"));
  ASSERT_EQ(PQresultStatus(snapshot.get()), PGRES_TUPLES_OK);

  std::uint64_t restored = 0;
  store::Status status = shared->Restore(backup.c_str(), nullptr, &restored, nullptr);
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(restored, records.size());

  auto embedded = testing::OpenStoreAt(embedded_path());
  const std::vector<UserRecord> expected = Users(*embedded);
  const std::vector<UserRecord> got = Users(*shared);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(UserRecord)), 0) << expected[i].phone;
  }
  for (const UserRecord& record : records) {
    if (record.alias[0] == '\0') continue;
    std::string owner;
    bool found = false;
    ASSERT_TRUE(shared->FindAlias(record.alias, &owner, &found).ok());
    EXPECT_TRUE(found && owner == record.phone) << record.alias;
  }
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM aliases", TestDatabase()),
            std::to_string(1 + (count - 1) / 3 + 6));
  bool found = true;
  UserRecord gone;
  ASSERT_TRUE(shared->FindUser("5559999", &gone, &found).ok());
  EXPECT_FALSE(found);

  postgresql::Result seen(PQexec(
      reader.get(), "SELECT string_agg(phone || ' ' || attr1, ',' ORDER BY phone) FROM users"));
  ASSERT_EQ(PQresultStatus(seen.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(seen.get(), 0, 0), "5550000000Q old,5559999 ");
}

// A backup whose rows the store would refuse or change: refused as the
// backup's fault, naming it and the row's key, with the store untouched
// (and, where there was none, not made).
TEST_F(PostgresRestoreTest, BackupRowsTheStoreWouldChangeAreRefused) {
  const std::string good = dir_.File("good.db");
  MakeBackup({MakeRecord("5550001", "bob", "a", "b", 1, 2), MakeRecord("5550002", "", "c")},
             good);
  struct Case {
    const char* name;
    std::string script;  // steps run on a copy of the good backup
    const char* reason;  // what the reason says after the backup's name
  };
  const std::string fifty_one = "substr(hex(zeroblob(26)), 1, 51)";
  const Case cases[] = {
      {"long-text", "UPDATE users SET attr1 = " + fifty_one + " WHERE phone = '5550002'",
       ": cannot restore from it: user 5550002: attr1 longer than 50 characters"},
      {"long-owner", "UPDATE aliases SET phone = " + fifty_one,
       ": cannot restore from it: alias bob: phone longer than 50 characters"},
      {"too-large", "UPDATE users SET value1 = 4294967296 WHERE phone = '5550001'",
       ": cannot restore from it: user 5550001: value1 out of range"},
      {"negative", "UPDATE users SET value2 = -1 WHERE phone = '5550002'",
       ": cannot restore from it: user 5550002: value2 out of range"},
      {"fraction", "UPDATE users SET value1 = 2.5 WHERE phone = '5550002'",
       ": cannot restore from it: user 5550002: value1 not a whole number"},
      {"word", "UPDATE users SET value2 = 'many' WHERE phone = '5550001'",
       ": cannot restore from it: user 5550001: value2 not a whole number"},
      {"blob-text", "UPDATE users SET attr2 = X'41' WHERE phone = '5550001'",
       ": cannot restore from it: user 5550001: attr2 not a text"},
      {"nul", "UPDATE users SET attr1 = 'a' || char(0) || 'b' WHERE phone = '5550002'",
       ": cannot restore from it: user 5550002: attr1 holds a NUL byte"},
      {"short-area", "UPDATE users SET reserved1 = zeroblob(49) WHERE phone = '5550001'",
       ": cannot restore from it: user 5550001: reserved1 not a blob of 50 bytes"},
      {"text-area", "UPDATE users SET reserved2 = 'x' WHERE phone = '5550002'",
       ": cannot restore from it: user 5550002: reserved2 not a blob of 250 bytes"},
      {"folded-users",
       testing::WithoutKeyFold("users", "phone",
                               "INSERT INTO users SELECT 'A' || substr(phone, 2), alias,"
                               " attr1, attr2, value1, value2, reserved1, reserved2"
                               " FROM users WHERE phone = '5550001';"
                               "UPDATE users SET phone = 'a' || substr(phone, 2)"
                               " WHERE phone = '5550001'"),
       ": cannot restore from it: "},
      {"folded-aliases",
       testing::WithoutKeyFold("aliases", "alias",
                               "INSERT INTO aliases VALUES ('BOB', '5550002')"),
       ": cannot restore from it: "},
  };
  auto shared = SharedStore();
  Fill(*shared, {MakeRecord("5557777", "old", "kept")});
  const std::string before = SharedContents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File(std::string(c.name) + ".db");
    testing::WriteFile(file, testing::ReadFile(good));
    testing::RunSteps(file, c.script);
    std::uint64_t restored = 7;
    store::Status status = shared->Restore(file.c_str(), nullptr, &restored, nullptr);
    EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
    EXPECT_EQ(status.reason().rfind("backup " + file + c.reason, 0), 0u) << status.reason();
    EXPECT_EQ(restored, 0u);
    EXPECT_EQ(SharedContents(), before);
  }

  // Texts that the file keeps as UTF-16, which the engine would convert.
  const std::string utf16 = dir_.File("utf16.db");
  // The encoding is set by the first write of the same connection.
  std::string schema = "PRAGMA encoding = 'UTF-16le'";
  for (const char* table : {"users", "aliases"}) {
    const std::string sql = std::string("SELECT sql FROM sqlite_schema WHERE name = '") +
                            table + "'";
    schema += ";" + testing::QueryText(good, sql.c_str());
  }
  testing::RunSql(utf16, schema);
  testing::RunSql(utf16, "INSERT INTO users VALUES ('5550001', '', 'a', 'b', 1, 2,"
                         " zeroblob(50), zeroblob(250));"
                         "PRAGMA application_id = " +
                             testing::QueryText(good, "PRAGMA application_id") +
                             "; PRAGMA user_version = " +
                             testing::QueryText(good, "PRAGMA user_version"));
  store::Status status = shared->Restore(utf16.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
  EXPECT_EQ(status.reason(), "backup " + utf16 +
                                 ": cannot restore from it: its texts are kept as UTF-16le,"
                                 " not as single bytes");
  EXPECT_EQ(SharedContents(), before);

  // A refused backup makes no store where there was none.
  const std::string fresh_database = OwnName("qira_fresh");
  ASSERT_EQ(CreateDatabase(fresh_database), "");
  Options fresh = StoreOptions("dbname=" + fresh_database);
  postgresql::PostgresUserStore none(fresh);
  status = none.Restore(dir_.File("long-text.db").c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM pg_catalog.pg_tables"
                           " WHERE schemaname = 'public'",
                           fresh_database),
            "0");
}

// The writers' lock held by another session past the wait: busy, naming
// the store, and nothing changed; once it is free the restore goes through.
TEST_F(PostgresRestoreTest, RestoreWaitsForTheWritersLockThenIsBusy) {
  const std::string backup = dir_.File("backup.db");
  MakeBackup({MakeRecord("5550001", "new")}, backup);
  auto shared = SharedStore(std::chrono::milliseconds(200));
  Fill(*shared, {MakeRecord("5557777", "old")});
  const std::string before = SharedContents();
  auto holder = OpenStore();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Begin().ok());
  store::Status status = shared->Restore(backup.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(status.code(), store::StatusCode::kBusy) << status.reason();
  EXPECT_EQ(status.reason().rfind(std::string("user store ") + kLabel + ": cannot lock", 0), 0u)
      << status.reason();
  EXPECT_EQ(SharedContents(), before);
  holder->Rollback();
  std::uint64_t restored = 0;
  status = shared->Restore(backup.c_str(), nullptr, &restored, nullptr);
  EXPECT_TRUE(status.ok()) << status.reason();
  EXPECT_EQ(restored, 1u);
  EXPECT_EQ(SharedContents(), "5550001 new ;new>5550001");
}

// A store whose mark says it is ours and that lacks some of its own tables
// is repaired by the restore alone: the missing tables are made in its one
// transaction, and the store holds the backup's users. Every other use
// refuses it, naming the missing tables. Tables that exist but differ, and
// a schema that is not a store, are refused by the restore as before.
TEST_F(PostgresRestoreTest, MissingTablesOfOursAreMadeAnewByTheRestoreOnly) {
  const std::string backup = dir_.File("backup.db");
  MakeBackup({MakeRecord("5550001", "new"), MakeRecord("5550002")}, backup);
  const std::string restored_contents = "5550001 new ,5550002  ;new>5550001";
  struct Case {
    const char* sql;
    const char* missing;  // the tables the restore makes, or nullptr: refused
    const char* reason;   // part of the refusal's reason
  } cases[] = {
      {"DROP TABLE aliases", "aliases", nullptr},
      {"DROP TABLE users", "users", nullptr},
      {"DROP TABLE users, aliases", "users, aliases", nullptr},
      {"DROP TABLE aliases; CREATE TABLE aliases (alias text, phone text)", nullptr,
       "changed column aliases.alias"},
      {"DROP TABLE aliases; CREATE TABLE aliases (alias text NOT NULL, phone text NOT NULL)",
       nullptr, "lack their unique key indexes"},
      {"DROP TABLE aliases; ALTER TABLE users ADD COLUMN note text", nullptr,
       "differ from a user store's"},
      {"DROP TABLE aliases; DROP INDEX users_phone_key", nullptr,
       "lack their unique key indexes"},
      {"DROP TABLE aliases; CREATE INDEX by_alias ON users (alias)", nullptr,
       "foreign index by_alias"},
      {"DROP TABLE aliases, qira_store", nullptr, "not a user store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(RunSuperuserSql("DROP TABLE IF EXISTS users, aliases, qira_store", TestDatabase()),
              "");
    Fill(*SharedStore(), {MakeRecord("5557777", "old")});
    ASSERT_EQ(RunSuperuserSql(c.sql, TestDatabase()), "");
    const std::string tables = QuerySuperuser(
        "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class"
        " WHERE relnamespace = 'public'::regnamespace",
        TestDatabase());
    if (c.missing != nullptr) {
      // Every other use refuses it.
      std::unique_ptr<Store> other;
      Status refused = Store::Open(StoreOptions(), &other);
      EXPECT_EQ(refused.code(), StatusCode::kUnusable);
      EXPECT_EQ(refused.reason(), std::string("user store ") + kLabel +
                                      ": cannot use: missing table " + c.missing);
    }
    auto shared = SharedStore();
    std::uint64_t restored = 0;
    std::string note = "unset";
    store::Status status = shared->Restore(backup.c_str(), nullptr, &restored, &note);
    if (c.missing != nullptr) {
      ASSERT_TRUE(status.ok()) << status.reason();
      EXPECT_EQ(restored, 2u);
      EXPECT_EQ(note, std::string(kLabel) + ": damaged (missing table " + c.missing +
                          "); made anew");
      EXPECT_EQ(SharedContents(), restored_contents);
      // A store like any other afterwards, for every use.
      std::unique_ptr<Store> other;
      EXPECT_TRUE(Store::Open(StoreOptions(), &other).ok());
      EXPECT_EQ(Users(*SharedStore()).size(), 2u);
      status = shared->Restore(backup.c_str(), nullptr, &restored, &note);
      EXPECT_TRUE(status.ok()) << status.reason();
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(status.code(), store::StatusCode::kUnusable) << status.reason();
      EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
      EXPECT_EQ(note, "");
      EXPECT_EQ(QuerySuperuser(
                    "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class"
                    " WHERE relnamespace = 'public'::regnamespace",
                    TestDatabase()),
                tables);
    }
  }
}

// A stop asked for between the restore's chunks of rows, after some of
// the backup was sent: the transaction is rolled back and the old users
// are all there, the stop named as the reason.
TEST_F(PostgresRestoreTest, ARestoreStoppedBetweenItsChunksKeepsTheOldUsers) {
  std::vector<UserRecord> records;
  const int count = static_cast<int>(postgresql::kRestoreChunkRows) + 10;
  for (int i = 0; i < count; ++i) {
    char phone[QIRA_TEXT_SIZE];
    std::snprintf(phone, sizeof(phone), "555%07d", i);
    records.push_back(MakeRecord(phone));
  }
  const std::string backup = dir_.File("backup.db");
  MakeBackup(records, backup);
  auto shared = SharedStore();
  Fill(*shared, {MakeRecord("5557777", "old", "kept")});
  const std::string before = SharedContents();
  // Asked once before the transaction, then after each chunk: the second
  // ask comes once the first chunk is in the transaction.
  static int asks;
  asks = 0;
  std::uint64_t restored = 99;
  store::Status status = shared->Restore(
      backup.c_str(), [] { return ++asks == 2; }, &restored, nullptr);
  EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
  EXPECT_EQ(status.reason(),
            std::string("user store ") + kLabel + ": cannot restore: a stop signal arrived");
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(restored, 0u);
  EXPECT_EQ(SharedContents(), before);
}

// The server stopped at once while the restore waits in the middle of its
// transaction (for a row that another session holds): the restore fails as
// the store's trouble, and after the server's restart the old users are
// all there and nothing of the backup is.
TEST_F(PostgresRestoreTest, ServerStoppedInTheMiddleOfARestoreKeepsTheOldUsers) {
  QIRA_USE_PRIVATE_POSTGRES();
  const std::string backup = dir_.File("backup.db");
  MakeBackup({MakeRecord("5550001", "new")}, backup);
  auto shared = SharedStore();
  Fill(*shared, {MakeRecord("5557777", "old", "kept"), MakeRecord("5558888")});
  const std::string before = SharedContents();
  std::unique_ptr<PGconn, postgresql::ConnectionCloser> other(
      PQconnectdbParams(std::array<const char*, 2>{"dbname", nullptr}.data(),
                        std::array<const char*, 2>{TestDatabase().c_str(), nullptr}.data(), 0));
  postgresql::Result held(
      PQexec(other.get(), "BEGIN; SELECT * FROM users WHERE phone = '5558888' FOR UPDATE"));
  ASSERT_EQ(PQresultStatus(held.get()), PGRES_TUPLES_OK);
  store::Status status;
  std::atomic<bool> done{false};
  std::thread restorer([&] {
    status = shared->Restore(backup.c_str(), nullptr, nullptr, nullptr);
    done = true;
  });
  while (!done && QuerySuperuser("SELECT count(*) FROM pg_stat_activity"
                                 " WHERE wait_event_type = 'Lock'",
                                 "postgres") != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testing::StopServerImmediately());
  restorer.join();
  EXPECT_EQ(status.code(), store::StatusCode::kIoError) << status.reason();
  EXPECT_FALSE(status.MayBeStored()) << status.reason();
  ASSERT_TRUE(testing::StartServer());
  EXPECT_EQ(SharedContents(), before);
}

// A put of exactly what is stored writes nothing; any other byte, the
// spelling of a key included, is a write.
TEST_F(PostgresStoreTest, PutsOfWhatIsStoredWriteNothing) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord stored = MakeRecord("555a", "ann", "desk");
  Commit(*store, {PutUser(stored), PutAlias("ann", "555a")});
  struct Case {
    const char* phone;
    const char* alias;
    const char* attr1;
    const char* owner;  // the alias's
    std::size_t writes;
  };
  const Case cases[] = {
      {"555a", "ann", "desk", "555a", 0},  // the same bytes
      {"555A", "ann", "desk", "555a", 1},  // the phone spelt otherwise
      {"555a", "ann", "desk2", "555a", 1},
      {"555a", "ANN", "desk", "555a", 1},  // the alias spelt otherwise
      {"555a", "ann", "desk", "555A", 1},  // the owner spelt otherwise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phone) + " " + c.alias + " " + c.attr1 + " " + c.owner);
    ASSERT_TRUE(store->Begin().ok());
    store::MemoryOverlay overlay(true);
    const char* phones[] = {c.phone};
    const char* aliases[] = {c.alias};
    ASSERT_TRUE(postgresql::LoadBatchKeys(*store, phones, aliases, &overlay).ok());
    UserRecord record = MakeRecord(c.phone, "ann", c.attr1);
    ASSERT_TRUE(overlay.PutUser(record).ok());
    ASSERT_TRUE(overlay.PutAlias(c.alias, c.owner, nullptr).ok());
    EXPECT_EQ(overlay.writes().size(), c.writes);
    store->Rollback();
  }
}

TEST(PostgresStatusTest, ServerErrorsMapOntoTheStoreCodes) {
  struct Case {
    const char* sqlstate;
    int code;
  };
  const Case cases[] = {
      {"55P03", QIRA_BUSY},     {"40001", QIRA_BUSY},     {"40P01", QIRA_BUSY},
      {"53100", QIRA_FULL},     {"23505", QIRA_REFUSED},  {"23514", QIRA_REFUSED},
      {"22021", QIRA_REFUSED},  {"42501", QIRA_UNUSABLE}, {"42P01", QIRA_UNUSABLE},
      {"28P01", QIRA_UNUSABLE}, {"3D000", QIRA_UNUSABLE}, {"25006", QIRA_UNUSABLE},
      {"XX001", QIRA_CORRUPT},  {"58030", QIRA_IOERR},    {"XX000", QIRA_IOERR},
      {"", QIRA_IOERR},         {nullptr, QIRA_IOERR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(postgresql::StatusCodeOfSqlState(c.sqlstate)), c.code)
        << (c.sqlstate ? c.sqlstate : "(none)");
  }
}

TEST(PostgresConninfoTest, TellsValidStringsAndPasswords) {
  struct Case {
    const char* conninfo;
    bool valid;
    bool has_password;
  };
  const Case cases[] = {
      {"host=db.example.net dbname=qira user=qira", true, false},
      {"dbname=qira password=secret", true, true},
      {"dbname=qira password=''", true, false},
      {"postgresql://qira@db.example.net/qira", true, false},
      {"postgresql://qira:secret@db.example.net/qira", true, true},
      {"postgresql:///qira?host=/run/postgresql&password=s", true, true},
      {"host='unterminated", false, false},
      {"dbname=qira nonsense=1", false, false},
      {"postgresql://[::1", false, false},
  };
  for (const Case& c : cases) {
    postgresql::ConninfoCheck check = postgresql::CheckConninfo(c.conninfo);
    EXPECT_EQ(check.valid, c.valid) << c.conninfo;
    EXPECT_EQ(check.has_password, c.has_password) << c.conninfo;
    if (!c.valid) {
      EXPECT_FALSE(check.error.empty()) << c.conninfo;
      EXPECT_EQ(check.error.find('\n'), std::string::npos) << check.error;
    }
  }
}

}  // namespace
}  // namespace qira
