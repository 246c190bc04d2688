// The choice of the store from the files beside the program.
#include "store/choice/store_choice.h"

#include <cstdio>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "store/permission_reason.h"
#if QIRA_HAS_POSTGRESQL
#include "store/postgresql/pg_libpq.h"
#include "store/postgresql/pg_store.h"
#endif

namespace qira {
namespace {

constexpr char kUnusableFormat[] = "user store %s: cannot use: %s";
constexpr char kCannotReadFormat[] = "user store %s: cannot read: %s";
constexpr char kBlanks[] = " \t\r\n\v\f";
// -version's list of engines, each whole at compile time (no allocation):
// the embedded engine, then PostgreSQL's, and a library that is missing.
#define QIRA_EMBEDDED_ENGINES "sqlite"
#define QIRA_ALL_ENGINES QIRA_EMBEDDED_ENGINES ", postgresql"
#define QIRA_NOT_LOADABLE(library) " (not loadable: " library ")"
#if QIRA_HAS_POSTGRESQL
constexpr char kEnginesLoadable[] = QIRA_ALL_ENGINES;
constexpr char kEnginesNotLoadable[] = QIRA_ALL_ENGINES QIRA_NOT_LOADABLE(QIRA_LIBPQ_SONAME);
#else
constexpr char kEnginesEmbedded[] = QIRA_EMBEDDED_ENGINES;
#endif

std::string Line(const char* format, const std::string& first, const std::string& second) {
  int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
  std::string line(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, first.c_str(), second.c_str());
  return line;
}

StoreChoice Unusable(StoreChoice choice, const char* format, const std::string& why) {
  choice.engine = StoreEngine::kUnusable;
  choice.reason = Line(format, choice.config_path, why);
  return choice;
}

#if QIRA_HAS_POSTGRESQL
// Unusable for the platform's last error, which for lack of rights says so
// in its own words.
StoreChoice CannotRead(StoreChoice choice) {
  if (!store::IsPermissionError(platform::LastError())) {
    return Unusable(std::move(choice), kCannotReadFormat, platform::LastErrorText());
  }
  choice.engine = StoreEngine::kUnusable;
  choice.reason = store::PermissionDeniedReason(choice.config_path);
  return choice;
}
#endif

#if QIRA_HAS_POSTGRESQL
// Reads the whole file, at most kStoreConfigCapacity bytes (one more tells
// a longer file). False on a read error.
bool ReadAll(platform::File& file, std::string* text) {
  text->assign(kStoreConfigCapacity + 1, '\0');
  std::size_t got = 0;
  while (got < text->size()) {
    std::int64_t read = file.Read(text->data() + got, text->size() - got);
    if (read < 0) return false;
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  text->resize(got);
  return true;
}
#endif

}  // namespace

StoreChoice ChooseStore(const std::string& program_directory) {
  StoreChoice choice;
  std::string path = program_directory + kStoreConfigFileName;
  // Any entry of that name chooses: a dangling link too (which then fails).
  if (platform::QueryPathKind(path.c_str(), false) == platform::PathKind::kMissing) {
    return choice;
  }
  choice.config_path = path;
  if (std::string refusal; !platform::MayFollowLink(path.c_str(), &refusal)) {
    choice.engine = StoreEngine::kUnusable;
    choice.reason = refusal;
    return choice;
  }
#if !QIRA_HAS_POSTGRESQL
  return Unusable(choice, kUnusableFormat, kNoPostgresEngine);
#else
  if (platform::QueryPathKind(path.c_str(), true) != platform::PathKind::kRegular) {
    if (platform::QueryPathKind(path.c_str(), true) == platform::PathKind::kFailed) {
      return CannotRead(choice);
    }
    return Unusable(choice, kCannotReadFormat, kConfigNotRegular);
  }
  platform::File file = platform::OpenExistingFile(path.c_str());
  if (!file.IsOpen()) return CannotRead(choice);
  bool trusted = false;
  std::string owner;
  if (!platform::QueryTrustedOwner(file, &trusted, &owner)) {
    return Unusable(choice, kCannotReadFormat, platform::LastErrorText());
  }
  if (!trusted) return Unusable(choice, kUnusableFormat, kConfigForeignOwner + owner);
  platform::OthersAccess others;
  if (!platform::QueryOthersAccess(file, &others)) {
    return Unusable(choice, kCannotReadFormat, platform::LastErrorText());
  }
  if (others.may_write) return Unusable(choice, kUnusableFormat, kConfigWritableByOthers);
  std::string text;
  if (!ReadAll(file, &text)) return Unusable(choice, kCannotReadFormat, platform::LastErrorText());
  if (text.size() > kStoreConfigCapacity) return Unusable(choice, kUnusableFormat, kConfigTooLong);
  std::string::size_type first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return Unusable(choice, kUnusableFormat, kConfigEmpty);
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  // The client library is opened only now that the store needs it.
  if (std::string why; !postgresql::LoadLibpq(&why)) {
    return Unusable(choice, kUnusableFormat, why);
  }
  postgresql::ConninfoCheck check = postgresql::CheckConninfo(text);
  if (!check.valid) {
    return Unusable(choice, kUnusableFormat, Line(kConfigInvalid, check.error, ""));
  }
  if (check.has_password && others.may_use) {
    return Unusable(choice, kUnusableFormat, kConfigPasswordReadable);
  }
  choice.engine = StoreEngine::kPostgres;
  choice.conninfo = text;
  std::string embedded = program_directory + kEmbeddedStoreFileName;
  if (platform::QueryPathKind(embedded.c_str(), false) != platform::PathKind::kMissing) {
    choice.notice = Line(kEmbeddedStoreNotUsed, embedded, path);
  }
  return choice;
#endif
}

// [[gnu::hot]] here and on the libpq probe it calls (pg_libpq.cpp,
// shared_library_posix.cpp) places their code beside main's: -version then
// touches no further pages of the program than it did when libpq was linked
// (docs/performance.md, "Start-up").
[[gnu::hot]] const char* BuildEngines() {
#if QIRA_HAS_POSTGRESQL
  return postgresql::LoadLibpq() ? kEnginesLoadable : kEnginesNotLoadable;
#else
  return kEnginesEmbedded;
#endif
}

}  // namespace qira
