// The contract of the store interface (store/store.h), run against every
// engine of store_engines.h.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/interactive.h"
#include "store/store.h"
#include "store_engines.h"
#include "test_support.h"

namespace qira {
namespace {

using store::ChangeKind;
using store::ChangeOutcome;
using store::ChangeResult;
using testing::MakeRecord;
using testing::TempDir;

using testing::Engine;

class StoreContractTest : public ::testing::TestWithParam<Engine> {
 protected:
  StoreContractTest() : store_(GetParam().open(dir_)) {}

  // Applies `changes` as one batch; the outcomes, or a failure.
  std::vector<ChangeOutcome> Apply(const std::vector<store::Change>& changes,
                                   store::ApplyLimits limits = {}) {
    std::vector<ChangeOutcome> outcomes;
    store::Status status = store_->Apply(changes, limits, &outcomes);
    EXPECT_TRUE(status.ok()) << status.reason();
    return outcomes;
  }

  bool HasUser(const char* phone, UserRecord* record = nullptr) {
    UserRecord stored;
    bool found = false;
    EXPECT_TRUE(store_->FindUser(phone, &stored, &found).ok());
    if (found && record != nullptr) *record = stored;
    return found;
  }

  // The owner of `alias`, or "" when it is not linked.
  std::string Owner(const char* alias) {
    std::string owner;
    bool found = false;
    EXPECT_TRUE(store_->FindAlias(alias, &owner, &found).ok());
    return found ? owner : std::string();
  }

  // Every user's phone number, in the order of a walk.
  std::vector<std::string> Walk() {
    std::vector<std::string> phones;
    std::unique_ptr<store::UserWalk> walk;
    EXPECT_TRUE(store_->NewWalk(&walk).ok());
    if (!walk) return phones;
    for (; walk->Valid(); walk->Next()) phones.emplace_back(walk->record().phone);
    EXPECT_TRUE(walk->status().ok());
    return phones;
  }

  // Whether a later opening of the store sees the users and aliases as
  // this one does (always for an engine that keeps nothing).
  void ExpectDurable(const std::vector<std::string>& phones) {
    if (!GetParam().keeps) return;
    std::unique_ptr<store::UserStore> later = GetParam().open(dir_);
    std::unique_ptr<store::UserWalk> walk;
    ASSERT_TRUE(later->NewWalk(&walk).ok());
    std::vector<std::string> seen;
    for (; walk->Valid(); walk->Next()) seen.emplace_back(walk->record().phone);
    EXPECT_EQ(seen, phones);
  }

  static store::Change Add(const char* phone, const char* alias = "") {
    return {ChangeKind::kAdd, MakeRecord(phone, alias)};
  }
  static store::Change Modify(const char* phone, const char* alias = "") {
    return {ChangeKind::kModify, MakeRecord(phone, alias)};
  }
  static store::Change Delete(const char* phone) {
    return {ChangeKind::kDelete, MakeRecord(phone)};
  }

  TempDir dir_;
  std::unique_ptr<store::UserStore> store_;
};

TEST_P(StoreContractTest, AMissingStoreIsEmptyAndReadingMakesNothing) {
  EXPECT_FALSE(HasUser("5551234"));
  EXPECT_EQ(Owner("bob"), "");
  EXPECT_EQ(Walk(), std::vector<std::string>());
  EXPECT_TRUE(store_->CheckIdentity().ok());
  EXPECT_TRUE(store_->CheckWriteAccess(false).ok());
  for (const std::string& file : store_->LocalFiles()) {
    EXPECT_FALSE(testing::Exists(file)) << file;
  }
}

// Each change's outcome follows the rules, and each change sees the ones
// before it in the same batch.
TEST_P(StoreContractTest, OutcomesFollowTheRulesInOrder) {
  struct Case {
    store::Change change;
    ChangeResult result;
    const char* other;
  };
  const Case cases[] = {
      {Add("5551234", "bob"), ChangeResult::kAdded, ""},
      {Add("5551234", "x"), ChangeResult::kUserExists, ""},
      {Add("5559999", "BOB"), ChangeResult::kAliasInUse, "5551234"},
      {Add("5551234", "other"), ChangeResult::kUserExists, ""},  // exists wins
      {Modify("5551234", "robert"), ChangeResult::kModified, ""},
      {Add("5559999", "bob"), ChangeResult::kAdded, ""},  // bob was freed
      {Modify("5550000", "carl"), ChangeResult::kModified, ""},  // added
      {Delete("5550001"), ChangeResult::kNoSuchUser, ""},
      {Delete("5559999"), ChangeResult::kDeleted, "5559999"},
  };
  std::vector<store::Change> changes;
  for (const Case& c : cases) changes.push_back(c.change);
  std::vector<ChangeOutcome> outcomes = Apply(changes);
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].result, cases[i].result) << "change " << i;
    EXPECT_EQ(outcomes[i].other, cases[i].other) << "change " << i;
  }
  EXPECT_EQ(Owner("robert"), "5551234");
  EXPECT_EQ(Owner("bob"), "");  // deleted with its user
  EXPECT_EQ(Owner("carl"), "5550000");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"5550000", "5551234"}));
  ExpectDurable({"5550000", "5551234"});
}

// A modify that takes an alias from another user names that user in its
// outcome, as the store has the link; one that takes a free alias or its
// own (in any spelling) names nobody. The results stay as they were, in
// one batch and one batch per change alike.
TEST_P(StoreContractTest, AModifyThatTakesAnAliasNamesItsFormerOwner) {
  struct Case {
    store::Change change;
    ChangeResult result;
    const char* other;
  };
  const Case cases[] = {
      {Add("100", "bob"), ChangeResult::kAdded, ""},
      {Add("200"), ChangeResult::kAdded, ""},
      {Modify("200", "BOB"), ChangeResult::kModified, "100"},
      {Modify("200", "bob"), ChangeResult::kModified, ""},     // its own, respelled
      {Modify("ABC", "bob"), ChangeResult::kModified, "200"},  // added, and takes it
      {Modify("abc", "Bob"), ChangeResult::kModified, ""},
      {Modify("100", "bob"), ChangeResult::kModified, "abc"},  // as the link spells it
      {Modify("300", "free"), ChangeResult::kModified, ""},
      {Modify("100", "free"), ChangeResult::kModified, "300"},
  };
  std::vector<store::Change> changes;
  for (const Case& c : cases) changes.push_back(c.change);
  TempDir other_dir;
  std::unique_ptr<store::UserStore> one_by_one = GetParam().open(other_dir);
  std::vector<ChangeOutcome> each;
  for (const store::Change& change : changes) {
    std::vector<ChangeOutcome> outcome;
    ASSERT_TRUE(one_by_one->Apply({&change, 1}, {}, &outcome).ok());
    ASSERT_EQ(outcome.size(), 1u);
    each.push_back(outcome[0]);
  }
  for (const std::vector<ChangeOutcome>& outcomes : {Apply(changes), each}) {
    ASSERT_EQ(outcomes.size(), std::size(cases));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].result, cases[i].result) << "change " << i;
      EXPECT_EQ(outcomes[i].other, cases[i].other) << "change " << i;
    }
  }
  EXPECT_EQ(Owner("bob"), "");  // the last modify dropped it
  EXPECT_EQ(Owner("free"), "100");
}

// The missing test of a batch: a line undone inside it (an add whose alias
// belongs to another user) leaves the batch's other lines committed.
TEST_P(StoreContractTest, ALineUndoneInsideABatchLeavesTheOthersCommitted) {
  std::vector<ChangeOutcome> outcomes =
      Apply({Add("100", "bob"), Add("200", "Bob"), Add("300", "carl"), Modify("400", "dora")});
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[1].result, ChangeResult::kAliasInUse);
  EXPECT_FALSE(HasUser("200"));
  EXPECT_EQ(Owner("bob"), "100");
  EXPECT_EQ(Owner("carl"), "300");
  EXPECT_EQ(Owner("dora"), "400");
  EXPECT_EQ(Walk(), (std::vector<std::string>{"100", "300", "400"}));
  ExpectDurable({"100", "300", "400"});
}

// Keys compare with ASCII letters folded and every other byte as it is; a
// modify stores the whole record as given, its spelling and reserved bytes
// too, and a delete removes the alias only while it belongs to the user.
TEST_P(StoreContractTest, KeysFoldAsciiOnlyAndRecordsAreKeptWhole) {
  UserRecord whole = MakeRecord("ABC", "Ann", "attr", "", 4294967295u, 1);
  whole.reserved1[0] = 0x01;
  whole.reserved2[249] = 0x7f;
  Apply({Add("abc", "x"), {ChangeKind::kModify, whole}, Add("5551\xc3\x89"),
         Add("5551\xc3\xa9")});
  UserRecord stored;
  ASSERT_TRUE(HasUser("aBc", &stored));
  EXPECT_EQ(std::memcmp(&stored, &whole, sizeof(stored)), 0);
  EXPECT_EQ(Owner("ANN"), "ABC");
  EXPECT_EQ(Owner("x"), "");  // the old alias went with the modify
  EXPECT_TRUE(HasUser("5551\xc3\x89"));
  EXPECT_TRUE(HasUser("5551\xc3\xa9"));
  EXPECT_EQ(Walk().size(), 3u);

  // A modify that keeps the alias (in another spelling) rewrites the whole
  // record, the phone number's spelling too, and relinks the alias as
  // spelled.
  Apply({{ChangeKind::kModify, MakeRecord("abc", "ANN", "new")}});
  ASSERT_TRUE(HasUser("ABC", &stored));
  EXPECT_STREQ(stored.phone, "abc");
  EXPECT_STREQ(stored.alias, "ANN");
  EXPECT_STREQ(stored.attr1, "new");
  EXPECT_EQ(std::uint32_t{stored.value1}, 0u);
  EXPECT_EQ(stored.reserved2[249], 0);
  EXPECT_EQ(Owner("ann"), "abc");

  // An alias moved to another user stays with that user.
  Apply({Add("700", "moved"), Modify("800", "moved"), Delete("700")});
  EXPECT_EQ(Owner("moved"), "800");
}

// The letters at both ends of the alphabet fold, within a batch and
// across batches; the bytes beside them ('@' and '`', '[' and '{') and
// letters beyond ASCII do not.
TEST_P(StoreContractTest, KeysOneCaseApartAreOneKeyOnlyForAsciiLetters) {
  struct Case {
    const char* first;
    const char* second;  // `first` in another case, or its neighbour
    bool one_key;
  };
  const Case cases[] = {
      {"A", "a", true},  {"Z", "z", true},   {"z", "Z", true},
      {"@", "`", false}, {"[", "{", false},  {"\xc9", "\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    const std::string first_phone = std::string("555") + c.first;
    const std::string second_phone = std::string("555") + c.second;
    const std::string first_alias = std::string("al") + c.first;
    const std::string second_alias = std::string("al") + c.second;
    // In one batch: the second spelling after the first.
    std::vector<ChangeOutcome> outcomes =
        Apply({Add(first_phone.c_str(), first_alias.c_str()), Add(second_phone.c_str()),
               Add("5550000", second_alias.c_str())});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result, ChangeResult::kAdded);
    EXPECT_EQ(outcomes[1].result, c.one_key ? ChangeResult::kUserExists : ChangeResult::kAdded);
    EXPECT_EQ(outcomes[2].result, c.one_key ? ChangeResult::kAliasInUse : ChangeResult::kAdded);
    // In later batches: lookups, and a delete of the other spelling.
    UserRecord stored;
    ASSERT_TRUE(HasUser(second_phone.c_str(), &stored));
    EXPECT_EQ(std::string(stored.phone), c.one_key ? first_phone : second_phone);
    EXPECT_EQ(Owner(second_alias.c_str()), c.one_key ? first_phone : "5550000");
    outcomes = Apply({Delete(second_phone.c_str()), Delete("5550000")});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result, ChangeResult::kDeleted);
    EXPECT_EQ(HasUser(first_phone.c_str()), !c.one_key);
    if (!c.one_key) Apply({Delete(first_phone.c_str())});
    EXPECT_EQ(Walk(), std::vector<std::string>());
  }
}

// Changes thousands of lines apart in one batch see each other as lines
// side by side do.
TEST_P(StoreContractTest, ChangesFarApartInABatchSeeEachOther) {
  constexpr int kUsers = 6000;
  auto phone = [](int i) { return "5" + std::to_string(1000000 + i); };
  auto alias = [](int i) { return "user" + std::to_string(i); };
  std::vector<store::Change> changes;
  for (int i = 0; i < kUsers; ++i) changes.push_back(Add(phone(i).c_str(), alias(i).c_str()));
  struct Case {
    store::Change change;
    ChangeResult result;
    std::string other;
  };
  const Case cases[] = {
      {Add(phone(0).c_str()), ChangeResult::kUserExists, ""},
      {Add("5999", alias(1).c_str()), ChangeResult::kAliasInUse, phone(1)},
      {Modify(phone(2).c_str(), "moved"), ChangeResult::kModified, ""},
      {Delete(phone(3).c_str()), ChangeResult::kDeleted, phone(3)},
      {Add(phone(3).c_str(), alias(3).c_str()), ChangeResult::kAdded, ""},
  };
  for (const Case& c : cases) changes.push_back(c.change);
  std::vector<ChangeOutcome> outcomes = Apply(changes);
  ASSERT_EQ(outcomes.size(), changes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcomes[kUsers + i].result, cases[i].result) << "case " << i;
    EXPECT_EQ(outcomes[kUsers + i].other, cases[i].other) << "case " << i;
  }
  EXPECT_EQ(Owner(alias(2).c_str()), "");
  EXPECT_EQ(Owner("moved"), phone(2));
  EXPECT_EQ(Owner(alias(3).c_str()), phone(3));
  EXPECT_FALSE(HasUser("5999"));
  EXPECT_EQ(Walk().size(), static_cast<std::size_t>(kUsers));
}

// A batch ended early by `limits` commits the changes applied (at least
// one) and reports only those; the rest is untouched.
TEST_P(StoreContractTest, ABatchEndedEarlyCommitsWhatItApplied) {
  store::ApplyLimits stop_now;
  stop_now.stop = [] { return true; };
  std::vector<ChangeOutcome> outcomes = Apply({Add("1"), Add("2"), Add("3")}, stop_now);
  EXPECT_EQ(outcomes.size(), 1u);
  store::ApplyLimits past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  outcomes = Apply({Add("4"), Add("5")}, past);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"1", "4"}));
  ExpectDurable({"1", "4"});
}

// An interactive transaction (the C interface's) keeps nothing unless it
// commits; a mark drops the changes after it alone; one transaction at a
// time.
TEST_P(StoreContractTest, TransactionsAndMarksKeepAllOrNothing) {
  store::InteractiveStore* interactive = store_->interactive();
  if (interactive == nullptr) GTEST_SKIP() << "no interactive transactions";
  {
    std::unique_ptr<store::InteractiveTransaction> transaction;
    ASSERT_TRUE(interactive->BeginTransaction(&transaction).ok());
    std::unique_ptr<store::InteractiveTransaction> second;
    EXPECT_FALSE(interactive->BeginTransaction(&second).ok());
    ASSERT_TRUE(transaction->PutUser(MakeRecord("1", "a")).ok());
    ASSERT_TRUE(transaction->PutAlias("a", "1").ok());
  }  // dropped
  EXPECT_FALSE(HasUser("1"));
  EXPECT_EQ(Owner("a"), "");
  {
    std::unique_ptr<store::InteractiveTransaction> transaction;
    ASSERT_TRUE(interactive->BeginTransaction(&transaction).ok());
    ASSERT_TRUE(transaction->PutUser(MakeRecord("1")).ok());
    ASSERT_TRUE(transaction->Mark().ok());
    ASSERT_TRUE(transaction->PutUser(MakeRecord("2")).ok());
    bool removed = false;
    ASSERT_TRUE(transaction->RemoveUser("1", &removed).ok());
    EXPECT_TRUE(removed);
    ASSERT_TRUE(transaction->UndoToMark().ok());
    bool found = true;
    UserRecord record;
    ASSERT_TRUE(transaction->FindUser("2", &record, &found).ok());
    EXPECT_FALSE(found);
    ASSERT_TRUE(transaction->FindUser("1", &record, &found).ok());
    EXPECT_TRUE(found);
    ASSERT_TRUE(transaction->Commit().ok());
  }
  EXPECT_EQ(Walk(), std::vector<std::string>{"1"});
}

// A walk sees the users of the moment it was opened, in phone order by the
// folded key, however the store changes meanwhile; Count agrees.
TEST_P(StoreContractTest, AWalkSeesOneSnapshotInOrder) {
  Apply({Add("b2"), Add("A1"), Add("c3")});
  std::unique_ptr<store::UserWalk> walk;
  ASSERT_TRUE(store_->NewWalk(&walk).ok());
  Apply({Add("a0"), Delete("c3")});
  std::uint64_t count = 0;
  ASSERT_TRUE(walk->Count(&count).ok());
  EXPECT_EQ(count, 3u);
  std::vector<std::string> phones;
  for (; walk->Valid(); walk->Next()) phones.emplace_back(walk->record().phone);
  EXPECT_EQ(phones, (std::vector<std::string>{"A1", "b2", "c3"}));
  walk->Rewind();
  ASSERT_TRUE(walk->Valid());
  EXPECT_STREQ(walk->record().phone, "A1");
  walk.reset();
  EXPECT_EQ(Walk(), (std::vector<std::string>{"a0", "A1", "b2"}));
}

// Lookups of many keys answer as lookups of each.
TEST_P(StoreContractTest, LookupsOfManyKeysAnswerEachKey) {
  Apply({Add("1", "a"), Add("3")});
  const std::string_view phones[] = {"1", "2", "3"};
  std::vector<store::FoundUser> found(3);
  ASSERT_TRUE(store_->FindUsers(phones, found).ok());
  EXPECT_TRUE(found[0].found);
  EXPECT_STREQ(found[0].record.alias, "a");
  EXPECT_FALSE(found[1].found);
  EXPECT_TRUE(found[2].found);
}

// A stop given to BackUp ends it before its copy is in place, and one
// given to Restore ends it before the store is changed: no copy, the store
// as it was; without a stop both go through.
TEST_P(StoreContractTest, ABackUpOrRestoreGivenAStopChangesNothing) {
  Apply({Add("1", "a")});
  const std::string copy = dir_.File("copy.db");
  bool exists = false;
  store::Status status = store_->BackUp(copy.c_str(), [] { return true; }, &exists);
  EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
  EXPECT_FALSE(testing::Exists(copy));
  if (!GetParam().keeps) return;  // an engine that keeps nothing makes no copies
  EXPECT_NE(status.reason().find("a stop signal arrived"), std::string::npos)
      << status.reason();
  status = store_->BackUp(copy.c_str(), nullptr, &exists);
  ASSERT_TRUE(status.ok() && exists) << status.reason();
  Apply({Add("2")});
  std::uint64_t users = 99;
  status = store_->Restore(copy.c_str(), [] { return true; }, &users, nullptr);
  EXPECT_EQ(status.code(), store::StatusCode::kRefused) << status.reason();
  EXPECT_NE(status.reason().find("cannot restore: a stop signal arrived"), std::string::npos)
      << status.reason();
  EXPECT_EQ(users, 0u);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(store_->Restore(copy.c_str(), nullptr, &users, nullptr).ok());
  EXPECT_EQ(users, 1u);
  EXPECT_EQ(Walk(), std::vector<std::string>{"1"});
  EXPECT_EQ(Owner("a"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreContractTest,
                         ::testing::ValuesIn(testing::StoreEngines()), testing::EngineName);

}  // namespace
}  // namespace qira
