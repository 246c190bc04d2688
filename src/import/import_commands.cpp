// The import commands and the import run.
#include "import/import_commands.h"

#include <cstring>

#include "import/import_format.h"
#include "import/line_reader.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qira {
namespace {

constexpr char kUnableToOpenImportFile[] = "Unable to open import file:  %s\a\r\n";
constexpr char kErrorReadingImportFile[] = "Error reading import file:  %s\a\r\n";

constexpr char kNoPhoneNumber[] = "%s,(null),FAILED - No phone number specified\r\n";
constexpr char kUnknownCommand[] = "%s,%s,FAILED - Unknown command\r\n";
constexpr char kLineTooLong[] = "%s,%s,FAILED - line too long\r\n";
constexpr char kNoPhoneText[] = "(null)";

constexpr char kAddUserExists[] = "A,%s,FAILED - user already exists\r\n";
constexpr char kAddAliasInUse[] = "A,%s,FAILED - alias already in use by %s\r\n";
constexpr char kAddOk[] = "A,%s,OK\r\n";
constexpr char kAddUpdateFailed[] = "A,%s,FAILED - error updating user file\r\n";
constexpr char kAddTooLong[] = "A,%s,FAILED - %s longer than 50 characters\r\n";
constexpr char kAddOutOfRange[] = "A,%s,FAILED - %s out of range\r\n";

constexpr char kModifyOk[] = "M,%s,OK\r\n";
constexpr char kModifyUpdateFailed[] = "M,%s,FAILED - error updating user file\r\n";
constexpr char kModifyTooLong[] = "M,%s,FAILED - %s longer than 50 characters\r\n";
constexpr char kModifyOutOfRange[] = "M,%s,FAILED - %s out of range\r\n";

constexpr char kDeleteOk[] = "D,%s,OK\r\n";
constexpr char kDeleteUpdateFailed[] = "D,%s,FAILED - error updating user file\r\n";
constexpr char kDeleteNoUser[] = "D,%s,FAILED - user does not exist\r\n";
constexpr char kDeletePhoneTooLong[] =
    "D,%s,FAILED - phone number longer than 50 characters\r\n";

constexpr char kPhoneFieldName[] = "phone number";
constexpr char kAliasFieldName[] = "alias";
constexpr char kAttr1FieldName[] = "attr1";
constexpr char kAttr2FieldName[] = "attr2";
constexpr char kValue1FieldName[] = "value1";
constexpr char kValue2FieldName[] = "value2";

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

// The result lines of a command that writes a whole record.
struct WriteCommandLines {
  const char* ok;
  const char* update_failed;
  const char* too_long;
  const char* out_of_range;
};
constexpr WriteCommandLines kAddLines = {kAddOk, kAddUpdateFailed, kAddTooLong,
                                         kAddOutOfRange};
constexpr WriteCommandLines kModifyLines = {kModifyOk, kModifyUpdateFailed,
                                            kModifyTooLong, kModifyOutOfRange};

void Format(char* result, const char* format, const char* first,
            const char* second = "") {
  std::snprintf(result, kResultCapacity, format, first, second);
}

bool IsLongerThanField(const char* text) {
  return text != nullptr && strnlen(text, kTextMax + 1) > kTextMax;
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The first text of an add or modify that does not fit its field, or nullptr.
const char* FirstTooLongField(const ImportRequest& request) {
  if (IsLongerThanField(request.phone)) return kPhoneFieldName;
  if (IsLongerThanField(request.alias)) return kAliasFieldName;
  if (IsLongerThanField(request.attr1)) return kAttr1FieldName;
  if (IsLongerThanField(request.attr2)) return kAttr2FieldName;
  return nullptr;
}

// True while `alias` is linked to `phone`: an alias that a later modify moved
// to another user is left to that user.
bool AliasBelongsTo(UserStore& store, const char* alias, const char* phone) {
  char owner[QIRA_OWNER_SIZE];
  return alias[0] != '\0' && store.FindAlias(alias, owner) &&
         platform::EqualNoCase(owner, phone);
}

ImportOutcome AddUser(const ImportRequest& request, UserStore& store,
                      char* result) {
  const char* phone = request.phone;
  UserRecord stored;
  if (store.FindUserRecord(phone, &stored)) {
    Format(result, kAddUserExists, phone);
    return ImportOutcome::kUnchanged;
  }
  bool has_alias = !IsEmpty(request.alias);
  char owner[QIRA_OWNER_SIZE];
  if (has_alias && store.FindAlias(request.alias, owner) &&
      !platform::EqualNoCase(owner, phone)) {
    Format(result, kAddAliasInUse, phone, owner);
    return ImportOutcome::kUnchanged;
  }
  if (!store.AddUser(request.record)) {
    Format(result, kAddUpdateFailed, phone);
    return ImportOutcome::kUnchanged;
  }
  if (has_alias) store.AddAlias(request.alias, phone);
  Format(result, kAddOk, phone);
  return ImportOutcome::kChanged;
}

ImportOutcome ModifyUser(const ImportRequest& request, UserStore& store,
                         char* result) {
  const char* phone = request.phone;
  const char* alias = IsEmpty(request.alias) ? "" : request.alias;
  UserRecord stored;
  bool found = store.FindUserRecord(phone, &stored);
  // The record is stored first, so a failed update loses no alias.
  if (!store.AddUser(request.record)) {
    Format(result, kModifyUpdateFailed, phone);
    return ImportOutcome::kUnchanged;
  }
  if (found && !platform::EqualNoCase(stored.alias, alias) &&
      AliasBelongsTo(store, stored.alias, phone)) {
    store.DeleteAlias(stored.alias);
  }
  if (alias[0] != '\0') store.AddAlias(alias, phone);
  Format(result, kModifyOk, phone);
  return ImportOutcome::kChanged;
}

ImportOutcome DeleteUser(const ImportRequest& request, UserStore& store,
                         char* result) {
  const char* phone = request.phone;
  UserRecord stored;
  if (!store.FindUserRecord(phone, &stored)) {
    Format(result, kDeleteNoUser, phone);
    return ImportOutcome::kUnchanged;
  }
  if (!store.DeleteUser(request.record)) {
    Format(result, kDeleteUpdateFailed, phone);
    return ImportOutcome::kUnchanged;
  }
  if (AliasBelongsTo(store, stored.alias, phone)) store.DeleteAlias(stored.alias);
  Format(result, kDeleteOk, phone);
  return ImportOutcome::kUserDeleted;
}

// Carries out a request that CheckImportRequest passed.
ImportOutcome ApplyCheckedRequest(const ImportRequest& request, UserStore& store,
                                  char* result) {
  switch (request.command[0]) {
    case kAddCommand:
      return AddUser(request, store, result);
    case kModifyCommand:
      return ModifyUser(request, store, result);
    default:
      return DeleteUser(request, store, result);
  }
}

// Reads and drops the rest of a line that was cut. Returns how the line
// ended: kLine (its end was found), kEndOfFile or kReadError.
LineRead SkipRestOfLine(ImportLineReader& reader, char* line) {
  LineRead read;
  do {
    read = reader.ReadLine(line, kLineCapacity);
  } while (read == LineRead::kCutLine);
  return read;
}

// Applies one request as one transaction and writes its result line.
void ImportRequestLine(const ImportRequest& request, UserStore& store,
                       const QuotaFiles& quota_files, std::FILE* out,
                       char* result) {
  if (!CheckImportRequest(request, result)) {
    std::fputs(result, out);
    return;
  }
  if (!store.Begin()) {
    FormatUpdateFailed(request, result);
    std::fputs(result, out);
    return;
  }
  ImportOutcome outcome = ApplyCheckedRequest(request, store, result);
  if (outcome == ImportOutcome::kUnchanged) {
    store.Rollback();
  } else if (!store.Commit()) {
    FormatUpdateFailed(request, result);
    outcome = ImportOutcome::kUnchanged;
  }
  std::fputs(result, out);
  if (outcome == ImportOutcome::kUserDeleted) {
    quota_files.DeleteQuotaFiles(request.phone);
  }
}

}  // namespace

bool CheckImportRequest(const ImportRequest& request, char* result) {
  if (IsEmpty(request.phone)) {
    Format(result, kNoPhoneNumber, request.command);
    return false;
  }
  const WriteCommandLines* lines = nullptr;
  switch (request.command[0]) {
    case kAddCommand:
      lines = &kAddLines;
      break;
    case kModifyCommand:
      lines = &kModifyLines;
      break;
    case kDeleteCommand:
      if (IsLongerThanField(request.phone)) {
        Format(result, kDeletePhoneTooLong, request.phone);
        return false;
      }
      return true;
    default:
      Format(result, kUnknownCommand, request.command, request.phone);
      return false;
  }
  if (const char* field = FirstTooLongField(request)) {
    Format(result, lines->too_long, request.phone, field);
    return false;
  }
  if (request.value1_out_of_range || request.value2_out_of_range) {
    Format(result, lines->out_of_range, request.phone,
           request.value1_out_of_range ? kValue1FieldName : kValue2FieldName);
    return false;
  }
  return true;
}

ImportOutcome ApplyImportLine(const ImportRequest& request, UserStore& store,
                              char* result) {
  if (!CheckImportRequest(request, result)) return ImportOutcome::kUnchanged;
  return ApplyCheckedRequest(request, store, result);
}

void FormatUpdateFailed(const ImportRequest& request, char* result) {
  const char* format = request.command[0] == kAddCommand      ? kAddUpdateFailed
                       : request.command[0] == kModifyCommand ? kModifyUpdateFailed
                                                              : kDeleteUpdateFailed;
  Format(result, format, request.phone);
}

int ImportUsers(const char* file_name, UserStore& store,
                const QuotaFiles& quota_files, std::FILE* out) {
  platform::File file = platform::OpenExistingFile(file_name);
  if (!file.IsOpen()) {
    std::fprintf(out, kUnableToOpenImportFile, file_name);
    return kFatalStatus;
  }
  ImportLineReader reader(file);
  char line[kLineCapacity];
  char result[kResultCapacity];
  for (;;) {
    LineRead read = reader.ReadLine(line, kLineCapacity);
    if (read == LineRead::kEndOfFile) break;
    if (read == LineRead::kReadError) {
      std::fprintf(out, kErrorReadingImportFile, file_name);
      return kFatalStatus;
    }
    ImportRequest request = ParseImportLine(line);
    if (read == LineRead::kLine) {
      ImportRequestLine(request, store, quota_files, out, result);
      continue;
    }
    // A cut line is one line: none of its pieces is applied.
    Format(result, kLineTooLong, request.command,
           IsEmpty(request.phone) ? kNoPhoneText : request.phone);
    std::fputs(result, out);
    if (SkipRestOfLine(reader, line) == LineRead::kReadError) {
      std::fprintf(out, kErrorReadingImportFile, file_name);
      return kFatalStatus;
    }
  }
  return kSuccessStatus;
}

}  // namespace qira
