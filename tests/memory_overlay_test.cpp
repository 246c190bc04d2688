// The overlay in memory that an engine preloads with a batch's keys
// (store/memory_overlay.h): DecideBatch over it, with the writes it lists
// applied afterwards, gives the outcomes and the store that the change
// rules give made one write at a time; every add it lists is of a key
// known to be free and every put or removal of a key known to be there,
// which an engine's writes rely on; and a write that changes nothing is
// not listed.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_user_store.h"
#include "platform/text.h"
#include "store/change_rules.h"
#include "store/memory_overlay.h"
#include "test_support.h"

namespace qira {
namespace {

using testing::FakeUserStore;
using testing::MakeRecord;

// Preloads `overlay` from `store` with the keys of `changes` and the
// aliases of the users found, as an engine's lookup under its lock does.
void Preload(const FakeUserStore& store, std::span<const store::Change> changes,
             store::MemoryOverlay* overlay) {
  std::vector<std::string> aliases;
  for (const store::Change& change : changes) {
    auto user = store.users.find(FakeUserStore::Key(change.record.phone));
    overlay->KnowUser(change.record.phone, user == store.users.end() ? nullptr : &user->second);
    if (change.record.alias[0] != '\0') aliases.emplace_back(change.record.alias);
    if (user != store.users.end() && user->second.alias[0] != '\0') {
      aliases.emplace_back(user->second.alias);
    }
  }
  for (const std::string& alias : aliases) {
    auto link = store.aliases.find(FakeUserStore::Key(alias));
    overlay->KnowAlias(FakeUserStore::Key(alias),
                       link == store.aliases.end() ? nullptr : link->second.c_str());
  }
}

// Applies the listed writes to `store`, checking what each claims of its key.
void ApplyWrites(std::span<const store::Write> writes, FakeUserStore* store) {
  for (const store::Write& write : writes) {
    const std::string key = FakeUserStore::Key(write.record != nullptr ? write.record->phone
                                                                       : write.key);
    const bool user_there = store->users.count(key) != 0;
    const bool alias_there = store->aliases.count(key) != 0;
    switch (write.kind) {
      case store::WriteKind::kAddUser:
        EXPECT_FALSE(user_there) << "add of a taken phone " << key;
        store->users[key] = *write.record;
        break;
      case store::WriteKind::kPutUser:
        EXPECT_TRUE(user_there) << "put of a missing phone " << key;
        store->users[key] = *write.record;
        break;
      case store::WriteKind::kDeleteUser:
        EXPECT_TRUE(user_there) << "removal of a missing phone " << key;
        store->users.erase(key);
        break;
      case store::WriteKind::kAddAlias:
        EXPECT_FALSE(alias_there) << "add of a taken alias " << key;
        store->aliases[key] = write.phone;
        break;
      case store::WriteKind::kPutAlias:
        EXPECT_TRUE(alias_there) << "put of a missing alias " << key;
        store->aliases[key] = write.phone;
        break;
      case store::WriteKind::kDeleteAlias:
        EXPECT_TRUE(alias_there) << "removal of a missing alias " << key;
        store->aliases.erase(key);
        break;
    }
  }
}

std::string Describe(const FakeUserStore& store) {
  std::string text;
  for (const auto& [key, record] : store.users) {
    text += key + ":" + record.phone + "|" + record.alias + "|" + record.attr1 + "\n";
  }
  for (const auto& [key, owner] : store.aliases) text += key + "=" + owner + "\n";
  return text;
}

TEST(MemoryOverlayTest, PreloadedBatchesDecideAsTheRulesOneWriteAtATime) {
  const char* phones[] = {"555a", "555A", "555b", "556"};
  const char* aliases[] = {"", "ann", "ANN", "bea", "cy"};
  const store::ChangeKind kinds[] = {store::ChangeKind::kAdd, store::ChangeKind::kModify,
                                     store::ChangeKind::kDelete};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    FakeUserStore by_rules;
    FakeUserStore by_overlay;
    for (int batch = 0; batch < 4; ++batch) {
      std::vector<store::Change> changes;
      for (int i = 0; i < 12; ++i) {
        changes.push_back({kinds[random() % 3],
                           MakeRecord(phones[random() % 4], aliases[random() % 5],
                                      std::to_string(random() % 3).c_str())});
      }
      std::vector<store::ChangeOutcome> expected;
      ASSERT_TRUE(by_rules.Apply(changes, {}, &expected).ok());
      store::MemoryOverlay overlay(true);
      Preload(by_overlay, changes, &overlay);
      std::vector<store::ChangeOutcome> outcomes;
      ASSERT_TRUE(store::DecideBatch(changes, {}, overlay, &outcomes).ok());
      ApplyWrites(overlay.writes(), &by_overlay);
      ASSERT_EQ(outcomes.size(), expected.size());
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].result, expected[i].result) << "change " << i;
        EXPECT_EQ(outcomes[i].other, expected[i].other) << "change " << i;
      }
      EXPECT_EQ(Describe(by_overlay), Describe(by_rules));
    }
  }
}

TEST(MemoryOverlayTest, ListsNoWriteThatChangesNothingAndFailsOnKeysNotLoaded) {
  FakeUserStore stored;
  stored.PutLinked(MakeRecord("5551234", "bob", "x"));
  const std::vector<store::Change> same = {
      {store::ChangeKind::kModify, MakeRecord("5551234", "bob", "x")}};
  store::MemoryOverlay overlay(true);
  Preload(stored, same, &overlay);
  // The alias's spelling as stored: a link spelled the same is not written.
  overlay.KnowAlias("bob", "5551234");
  std::vector<store::ChangeOutcome> outcomes;
  ASSERT_TRUE(store::DecideBatch(same, {}, overlay, &outcomes).ok());
  EXPECT_TRUE(overlay.writes().empty());

  // An add undone by its alias taken leaves no write behind.
  const std::vector<store::Change> taken = {
      {store::ChangeKind::kAdd, MakeRecord("5550001", "BOB")}};
  store::MemoryOverlay second(true);
  Preload(stored, taken, &second);
  ASSERT_TRUE(store::DecideBatch(taken, {}, second, &outcomes).ok());
  EXPECT_EQ(outcomes.back().result, store::ChangeResult::kAliasInUse);
  EXPECT_TRUE(second.writes().empty());

  // A key that was not loaded is a failure, never a guess.
  const std::vector<store::Change> other = {{store::ChangeKind::kDelete, MakeRecord("5559999")}};
  store::Status status = store::DecideBatch(other, {}, second, &outcomes);
  EXPECT_EQ(status.code(), store::StatusCode::kIoError);
  EXPECT_NE(status.reason().find("5559999"), std::string::npos) << status.reason();
}

}  // namespace
}  // namespace qira
