// The files the engine keeps beside a database file, named for the code
// outside the engine that must know them (store/store_files.h).
#include "store/sqlite/open.h"
#include "store/store_files.h"

namespace qira {
namespace {

constexpr const char* kCompanionSuffixes[] = {store::sqlite::kWalSuffix,
                                              store::sqlite::kSharedMemorySuffix,
                                              store::sqlite::kJournalSuffix};
constexpr const char* kContentSuffixes[] = {store::sqlite::kWalSuffix,
                                            store::sqlite::kJournalSuffix};

}  // namespace

std::span<const char* const> DatabaseCompanionSuffixes() { return kCompanionSuffixes; }

std::span<const char* const> DatabaseContentSuffixes() { return kContentSuffixes; }

}  // namespace qira
