// The PostgreSQL engine against a real server: scripts/with-postgres starts
// a throwaway one for each test, so a test may stop it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_test_support.h"
#include "store/postgresql/pg_store.h"
#include "test_support.h"
#include "vuraded/vuraded.h"

namespace qira {
namespace {

using postgresql::AliasLink;
using postgresql::Options;
using postgresql::Status;
using postgresql::Store;
using postgresql::StoreState;
using postgresql::Walk;
using postgresql::Write;
using postgresql::WriteKind;
using testing::CreateDatabase;
using testing::MakeRecord;
using testing::QuerySuperuser;
using testing::RunSuperuserSql;

constexpr char kDatabase[] = "qira";
constexpr char kLabel[] = "test store";

Options StoreOptions(const std::string& conninfo = "dbname=qira") {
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
    ASSERT_EQ(CreateDatabase(kDatabase), "");
  }

  std::unique_ptr<Store> OpenStore(const Options& options = StoreOptions()) {
    std::unique_ptr<Store> store;
    Status status = Store::Open(options, &store);
    EXPECT_TRUE(status.ok()) << status.reason;
    return store;
  }

  // Applies `writes` as one committed transaction.
  static void Commit(Store& store, const std::vector<Write>& writes) {
    Status status = store.Begin();
    ASSERT_TRUE(status.ok()) << status.reason;
    std::vector<bool> changed;
    status = store.Apply(writes, &changed);
    ASSERT_TRUE(status.ok()) << status.reason;
    status = store.Commit();
    ASSERT_TRUE(status.ok()) << status.reason;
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
    EXPECT_TRUE(status.ok()) << status.reason;
    std::vector<std::string> phones;
    if (!walk) return phones;
    for (; walk->Valid(); walk->Next()) phones.emplace_back(walk->record().phone);
    EXPECT_TRUE(walk->status().ok()) << walk->status().reason;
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
                           kDatabase),
            "0");
}

TEST_F(PostgresStoreTest, FirstWriteCreatesTheStoreWithItsMark) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  UserRecord record = MakeRecord("5551234", "bob", "x", "y", 7, 4294967295u);
  Commit(*store, {PutUser(record), PutAlias("bob", "5551234")});
  EXPECT_EQ(QuerySuperuser("SELECT application || ' ' || version FROM qira_store", kDatabase),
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
    std::string database = std::string("qira_") + (encoding[0] == 'S' ? "ascii" : encoding);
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
      for (std::size_t i = 0; i < sizeof(record.reserved1); ++i) {
        record.reserved1[i] = static_cast<unsigned char>(first + i);
      }
      for (std::size_t i = 0; i < sizeof(record.reserved2); ++i) {
        record.reserved2[i] = static_cast<unsigned char>(i * 7 + first);
      }
      records.push_back(record);
    }
    std::vector<Write> writes;
    for (const UserRecord& record : records) writes.push_back(PutUser(record));
    Commit(*store, writes);
    for (const UserRecord& record : records) {
      UserRecord stored;
      bool found = false;
      ASSERT_TRUE(store->FindUser(record.phone, &stored, &found).ok());
      ASSERT_TRUE(found) << record.phone;
      EXPECT_EQ(std::memcmp(&stored, &record, sizeof(record)), 0) << record.phone;
    }
  }
}

TEST_F(PostgresStoreTest, RefusesADatabaseWhoseEncodingLosesBytes) {
  ASSERT_EQ(CreateDatabase("qira_japanese", "EUC_JP"), "");
  std::unique_ptr<Store> store;
  Status status = Store::Open(StoreOptions("dbname=qira_japanese"), &store);
  EXPECT_EQ(status.code, QIRA_UNUSABLE);
  EXPECT_NE(status.reason.find("EUC_JP"), std::string::npos) << status.reason;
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
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", kDatabase), "2");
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
  ASSERT_TRUE(status.ok()) << status.reason;
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false, true, true, true, true}));
  ASSERT_TRUE(store->Commit().ok());
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM users", kDatabase), "1");
  EXPECT_EQ(QuerySuperuser("SELECT count(*) FROM aliases", kDatabase), "0");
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
  EXPECT_EQ(status.code, QIRA_REFUSED) << status.reason;
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false}));
  // The transaction takes nothing more and commits nothing.
  EXPECT_EQ(store->Apply(std::vector<Write>{PutUser(a)}, &changed).code, QIRA_REFUSED);
  EXPECT_EQ(store->Commit().code, QIRA_REFUSED);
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

}  // namespace
}  // namespace qira
