// The import commands and the import run.
#include "import/import_commands.h"

#include <cstring>
#include <string>

#include "import/import_format.h"
#include "import/line_reader.h"
#include "import/result_sink.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/text.h"
#include "store/store_files.h"

namespace qira {
namespace {

constexpr char kUnableToOpenImportFile[] = "Unable to open import file:  %s\a\r\n";
constexpr char kErrorReadingImportFile[] = "Error reading import file:  %s\a\r\n";
constexpr char kStoppedBefore[] =
    "import stopped: line %llu and later lines not applied";
constexpr char kStoppedMaybeApplied[] =
    "import stopped: line %llu may be applied; later lines not applied";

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

// Whether `alias` is linked to `phone`: an alias that a later modify moved
// to another user is left to that user.
Lookup AliasBelongsTo(UserStore& store, const char* alias, const char* phone) {
  if (alias[0] == '\0') return Lookup::kNotFound;
  char owner[QIRA_OWNER_SIZE];
  Lookup found = store.FindAlias(alias, owner);
  if (found != Lookup::kFound) return found;
  return platform::EqualNoCase(owner, phone) ? Lookup::kFound : Lookup::kNotFound;
}

// Ends a line whose store call failed.
void StoreFailed(const ImportRequest& request, LineResult* result) {
  FormatUpdateFailed(request, result->text);
  result->outcome = ImportOutcome::kStoreFailed;
}

void Done(LineResult* result, const char* format, const char* phone,
          ImportOutcome outcome, bool ok, const char* second = "") {
  Format(result->text, format, phone, second);
  result->outcome = outcome;
  result->ok = ok;
}

void AddUser(const ImportRequest& request, UserStore& store, LineResult* result) {
  const char* phone = request.phone;
  UserRecord stored;
  switch (store.FindUserRecord(phone, &stored)) {
    case Lookup::kFailed:
      return StoreFailed(request, result);
    case Lookup::kFound:
      return Done(result, kAddUserExists, phone, ImportOutcome::kUnchanged, false);
    case Lookup::kNotFound:
      break;
  }
  bool has_alias = !IsEmpty(request.alias);
  if (has_alias) {
    char owner[QIRA_OWNER_SIZE];
    switch (store.FindAlias(request.alias, owner)) {
      case Lookup::kFailed:
        return StoreFailed(request, result);
      case Lookup::kFound:
        if (!platform::EqualNoCase(owner, phone)) {
          return Done(result, kAddAliasInUse, phone, ImportOutcome::kUnchanged,
                      false, owner);
        }
        break;
      case Lookup::kNotFound:
        break;
    }
  }
  if (!store.AddUser(request.record) ||
      (has_alias && !store.AddAlias(request.alias, phone))) {
    return StoreFailed(request, result);
  }
  Done(result, kAddOk, phone, ImportOutcome::kChanged, true);
}

void ModifyUser(const ImportRequest& request, UserStore& store,
                LineResult* result) {
  const char* phone = request.phone;
  const char* alias = IsEmpty(request.alias) ? "" : request.alias;
  UserRecord stored;
  Lookup found = store.FindUserRecord(phone, &stored);
  if (found == Lookup::kFailed) return StoreFailed(request, result);
  // The record is stored first, so a failed update loses no alias.
  if (!store.AddUser(request.record)) return StoreFailed(request, result);
  if (found == Lookup::kFound && !platform::EqualNoCase(stored.alias, alias)) {
    Lookup owned = AliasBelongsTo(store, stored.alias, phone);
    if (owned == Lookup::kFailed ||
        (owned == Lookup::kFound && !store.DeleteAlias(stored.alias))) {
      return StoreFailed(request, result);
    }
  }
  if (alias[0] != '\0' && !store.AddAlias(alias, phone)) {
    return StoreFailed(request, result);
  }
  Done(result, kModifyOk, phone, ImportOutcome::kChanged, true);
}

void DeleteUser(const ImportRequest& request, UserStore& store,
                LineResult* result) {
  const char* phone = request.phone;
  UserRecord stored;
  switch (store.FindUserRecord(phone, &stored)) {
    case Lookup::kFailed:
      return StoreFailed(request, result);
    case Lookup::kNotFound:
      return Done(result, kDeleteNoUser, phone, ImportOutcome::kUnchanged, false);
    case Lookup::kFound:
      break;
  }
  switch (store.DeleteUser(request.record)) {
    case Lookup::kFailed:
      return StoreFailed(request, result);
    case Lookup::kNotFound:  // gone although the write lock is held
      return Done(result, kDeleteUpdateFailed, phone, ImportOutcome::kUnchanged,
                  false);
    case Lookup::kFound:
      break;
  }
  Lookup owned = AliasBelongsTo(store, stored.alias, phone);
  if (owned == Lookup::kFailed ||
      (owned == Lookup::kFound && !store.DeleteAlias(stored.alias))) {
    return StoreFailed(request, result);
  }
  std::memcpy(result->stored_phone, stored.phone, sizeof(stored.phone));
  Done(result, kDeleteOk, phone, ImportOutcome::kUserDeleted, true);
}

// Carries out a request that CheckImportRequest passed.
void ApplyCheckedRequest(const ImportRequest& request, UserStore& store,
                         LineResult* result) {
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

// How a line's transaction ended: QIRA_OK when the line is done (its result
// is in the LineResult), or the store status that stops the run and why.
struct LineTrouble {
  int status = QIRA_OK;
  std::string error;
};

// Takes the store's failure before a rollback replaces it.
LineTrouble TakeTrouble(UserStore& store) {
  LineTrouble trouble{store.status(), store.error()};
  if (trouble.status == QIRA_OK) trouble.status = QIRA_UNUSABLE;
  // A write refused for this line alone fails the line, not the run.
  if (trouble.status == QIRA_REFUSED) trouble = LineTrouble();
  return trouble;
}

// Runs one request as one transaction.
LineTrouble RunLineTransaction(const ImportRequest& request, UserStore& store,
                               LineResult* result) {
  if (!store.Begin()) {
    FormatUpdateFailed(request, result->text);
    result->ok = false;
    return TakeTrouble(store);
  }
  ApplyCheckedRequest(request, store, result);
  switch (result->outcome) {
    case ImportOutcome::kUnchanged:
      store.Rollback();
      return LineTrouble();
    case ImportOutcome::kStoreFailed: {
      LineTrouble trouble = TakeTrouble(store);
      store.Rollback();
      result->ok = false;
      return trouble;
    }
    case ImportOutcome::kChanged:
    case ImportOutcome::kUserDeleted:
      break;
  }
  if (store.Commit()) return LineTrouble();
  FormatUpdateFailed(request, result->text);
  result->ok = false;
  result->outcome = ImportOutcome::kStoreFailed;
  return TakeTrouble(store);
}

// Deletes the quota files of a deleted user: those named by the phone
// number as stored, and those named by the line's spelling of it.
void DeleteUserQuotaFiles(const QuotaFiles& quota_files, const char* stored_phone,
                          const char* line_phone) {
  quota_files.DeleteQuotaFiles(stored_phone);
  if (std::strcmp(stored_phone, line_phone) != 0) {
    quota_files.DeleteQuotaFiles(line_phone);
  }
}

// Writes where the run stopped, so the operator knows where to resume.
void ReportStop(ResultSink& sink, const char* format,
                unsigned long long line_number) {
  char line[128];
  std::snprintf(line, sizeof(line), format, line_number);
  sink.Report(line);
}

// Applies one line and writes its result. False when the store stops the
// run; the fatal line and the stop are then written.
bool ImportRequestLine(const ImportRequest& request, UserStore& store,
                       const QuotaFiles& quota_files, ResultSink& sink,
                       unsigned long long line_number) {
  char command = request.command[0];
  LineResult result;
  if (!CheckImportRequest(request, result.text)) {
    sink.WriteResult(result.text, command, false);
    return true;
  }
  LineTrouble trouble = RunLineTransaction(request, store, &result);
  if (trouble.status == QIRA_FULL) {
    // Cutting the log back may free the room: try the line once more.
    store.ShrinkLog();
    result = LineResult();
    trouble = RunLineTransaction(request, store, &result);
  }
  if (trouble.status == QIRA_OK) {
    sink.WriteResult(result.text, command, result.ok);
    if (result.outcome == ImportOutcome::kUserDeleted) {
      DeleteUserQuotaFiles(quota_files, result.stored_phone, request.phone);
    }
    return true;
  }
  // The store let the run down. A commit that may have been stored gets no
  // result line: neither OK nor FAILED would be sure.
  if (trouble.status == QIRA_UNKNOWN) {
    sink.WriteFatal(kErrorWritingUserFile);
    if (!trouble.error.empty()) sink.Report(trouble.error.c_str());
    ReportStop(sink, kStoppedMaybeApplied, line_number);
    return false;
  }
  sink.WriteResult(result.text, command, false);
  sink.WriteFatal(StoreFatalLine(trouble.status));
  if (!trouble.error.empty()) sink.Report(trouble.error.c_str());
  ReportStop(sink, kStoppedBefore, line_number);
  return false;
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

void ApplyImportLine(const ImportRequest& request, UserStore& store,
                     LineResult* result) {
  if (!CheckImportRequest(request, result->text)) {
    result->outcome = ImportOutcome::kUnchanged;
    result->ok = false;
    return;
  }
  ApplyCheckedRequest(request, store, result);
}

void FormatUpdateFailed(const ImportRequest& request, char* result) {
  const char* format = request.command[0] == kAddCommand      ? kAddUpdateFailed
                       : request.command[0] == kModifyCommand ? kModifyUpdateFailed
                                                              : kDeleteUpdateFailed;
  Format(result, format, request.phone);
}

int ImportUsers(const char* file_name, UserStore& store,
                const QuotaFiles& quota_files, std::FILE* out,
                Diagnostics& diagnostics) {
  ResultSink sink(out, diagnostics);
  // The store is never read as an import file, under any name.
  StoreFilePaths store_files(store.path());
  platform::File file;
  if (!platform::IsOneOfFiles(file_name, store_files.paths())) {
    file = platform::OpenExistingFile(file_name);
  }
  if (!file.IsOpen()) {
    char line[kResultCapacity];
    std::snprintf(line, sizeof(line), kUnableToOpenImportFile, file_name);
    sink.WriteFatal(line);
    sink.Finish();
    return kFatalStatus;
  }
  ImportLineReader reader(file);
  char line[kLineCapacity];
  char result[kResultCapacity];
  unsigned long long line_number = 0;
  bool stopped = false;
  while (!stopped) {
    LineRead read = reader.ReadLine(line, kLineCapacity);
    if (read == LineRead::kEndOfFile) break;
    if (read == LineRead::kReadError) {
      std::snprintf(result, sizeof(result), kErrorReadingImportFile, file_name);
      sink.WriteFatal(result);
      ReportStop(sink, kStoppedBefore, line_number + 1);
      stopped = true;
      break;
    }
    ++line_number;
    ImportRequest request = ParseImportLine(line);
    if (read == LineRead::kLine) {
      stopped = !ImportRequestLine(request, store, quota_files, sink, line_number);
      continue;
    }
    // A cut line is one line: none of its pieces is applied.
    Format(result, kLineTooLong, request.command,
           IsEmpty(request.phone) ? kNoPhoneText : request.phone);
    sink.WriteResult(result, request.command[0], false);
    if (SkipRestOfLine(reader, line) == LineRead::kReadError) {
      std::snprintf(result, sizeof(result), kErrorReadingImportFile, file_name);
      sink.WriteFatal(result);
      ReportStop(sink, kStoppedBefore, line_number + 1);
      stopped = true;
    }
  }
  // The log is cut back when no reader holds it; a reader's snapshot may
  // keep it, which is not waited for.
  store.ShrinkLog();
  bool written = sink.Finish();
  return stopped || !written ? kFatalStatus : kSuccessStatus;
}

}  // namespace qira
