// The import commands and the import run.
#include "import/import_commands.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "import/import_format.h"
#include "import/line_reader.h"
#include "import/result_sink.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "store/fatal_line.h"
#include "store/run_inputs.h"

namespace qira {
namespace {

constexpr char kStoppedBefore[] =
    "import stopped: line %llu and later lines not applied";
constexpr char kStoppedMaybeApplied[] =
    "import stopped: line %llu may be applied; later lines not applied";
constexpr char kStoppedBatchMaybeApplied[] =
    "import stopped: lines %llu to %llu may be applied; later lines not applied";
constexpr char kImportActivity[] = "import";
constexpr char kLinesUnit[] = "lines";
constexpr char kImportSummary[] =
    "import: %llu lines read, %" PRIu64 " added, %" PRIu64 " modified, %" PRIu64
    " deleted, %" PRIu64 " failed, %.1f s";
// A batch also ends once its texts and results pass this size.
constexpr std::size_t kBatchBytes = 1 << 20;

constexpr char kNoPhoneNumber[] = "%s,(null),FAILED - No phone number specified\r\n";
constexpr char kUnknownCommand[] = "%s,%s,FAILED - Unknown command\r\n";
constexpr char kLineTooLong[] = "%s,%s,FAILED - line too long\r\n";
constexpr char kNoPhoneText[] = "(null)";

// Result lines that differ only by the command letter (%c).
constexpr char kCommandOk[] = "%c,%s,OK\r\n";
constexpr char kCommandUpdateFailed[] = "%c,%s,FAILED - error updating user file\r\n";
constexpr char kCommandTooLong[] = "%c,%s,FAILED - %s longer than 50 characters\r\n";
constexpr char kCommandOutOfRange[] = "%c,%s,FAILED - %s out of range\r\n";

constexpr char kAddUserExists[] = "A,%s,FAILED - user already exists\r\n";
constexpr char kAddAliasInUse[] = "A,%s,FAILED - alias already in use by %s\r\n";
constexpr char kDeleteNoUser[] = "D,%s,FAILED - user does not exist\r\n";

constexpr char kPhoneFieldName[] = "phone number";
constexpr char kAliasFieldName[] = "alias";
constexpr char kAttr1FieldName[] = "attr1";
constexpr char kAttr2FieldName[] = "attr2";
constexpr char kValue1FieldName[] = "value1";
constexpr char kValue2FieldName[] = "value2";

constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

void Format(char* result, const char* format, const char* first,
            const char* second = "") {
  std::snprintf(result, kResultCapacity, format, first, second);
}

// Formats a result line of the kCommand... kind for the command `letter`.
void FormatCommand(char* result, const char* format, char letter,
                   const char* phone, const char* detail = "") {
  std::snprintf(result, kResultCapacity, format, letter, phone, detail);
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

void Succeeded(LineResult* result, char letter, const char* phone,
               ImportOutcome outcome) {
  FormatCommand(result->text, kCommandOk, letter, phone);
  result->outcome = outcome;
  result->ok = true;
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
  Succeeded(result, kAddCommand, phone, ImportOutcome::kChanged);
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
  Succeeded(result, kModifyCommand, phone, ImportOutcome::kChanged);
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
      FormatUpdateFailed(request, result->text);
      result->outcome = ImportOutcome::kUnchanged;
      result->ok = false;
      return;
    case Lookup::kFound:
      break;
  }
  Lookup owned = AliasBelongsTo(store, stored.alias, phone);
  if (owned == Lookup::kFailed ||
      (owned == Lookup::kFound && !store.DeleteAlias(stored.alias))) {
    return StoreFailed(request, result);
  }
  std::memcpy(result->stored_phone, stored.phone, sizeof(stored.phone));
  Succeeded(result, kDeleteCommand, phone, ImportOutcome::kUserDeleted);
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

// Reads the rest of a line that was cut, a window at a time, so that a line
// of any length costs no more memory than a window. With `rejects`, every
// piece, the one already read included, is appended to the rejects file as
// it comes. Returns how the line ended: kLine (its end was found),
// kEndOfFile or kReadError.
LineRead SkipRestOfLine(ImportLineReader& reader, char* line, ResultSink* rejects) {
  LineRead read = LineRead::kCutLine;
  while (read == LineRead::kCutLine) {
    if (rejects != nullptr) rejects->Reject(reader.raw());
    read = reader.ReadLine(line, kLineCapacity);
  }
  if (rejects != nullptr) rejects->Reject(reader.raw());
  return read;
}

// Appends the import file from `offset` to its end to the rejects: the
// lines that a stopped run did not apply.
void RejectRest(platform::File& file, std::uint64_t offset, ResultSink& sink) {
  if (platform::SetFilePosition(file, static_cast<std::int64_t>(offset),
                                platform::SeekOrigin::kBegin) < 0) {
    return;
  }
  char block[1 << 16];
  for (;;) {
    std::int64_t got = file.Read(block, sizeof(block));
    if (got <= 0) return;
    sink.Reject(std::string_view(block, static_cast<std::size_t>(got)));
  }
}

// Why `file_name` is no import file, found before it is opened; nullptr when
// it may be one (a file that cannot be opened then says why itself). The
// store is never read as an import file, under any name, and is refused
// before it is opened: closing a descriptor of the store would drop the
// locks that this process holds on it. A directory, a FIFO or a device is
// refused as well: the import reads a file it can read again from a line.
const char* RefuseImportFile(const char* file_name,
                             const platform::ProtectedFiles& store_files) {
  if (const char* what = store_files.Match(file_name)) return what;
  switch (platform::QueryPathKind(file_name, true)) {
    case platform::PathKind::kDirectory:
      return platform::ErrorText(EISDIR);
    case platform::PathKind::kOther:
      return kIsNotARegularFile;
    default:
      return nullptr;
  }
}

// Makes the rejects file durable and closes it: its data, and its directory
// entry when this run created it. Returns 0, or the error (an errno value)
// of the first write, sync or close that failed.
int FinishRejects(platform::File& rejects, bool created, const char* path,
                  const ResultSink& sink) {
  if (int error = sink.rejects_error()) return error;
  if (!platform::SyncFile(rejects) ||
      (created && !platform::SyncDirectoryOf(path)) || !rejects.Close()) {
    return platform::LastError();
  }
  return 0;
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

// Writes what one line came to once its transaction is over: its result
// and its quota deletions, or, when the store let the run down, the fatal
// line and where the run stopped. False when the run stops.
bool ConcludeLine(const ImportRequest& request, const LineResult& result,
                  const LineTrouble& trouble, const QuotaFiles& quota_files,
                  ResultSink& sink, unsigned long long line_number, RawLine raw) {
  char command = request.command[0];
  if (trouble.status == QIRA_OK) {
    sink.WriteResult(result.text, command, result.ok, raw);
    sink.Flush();
    if (result.outcome == ImportOutcome::kUserDeleted) {
      DeleteUserQuotaFiles(quota_files, result.stored_phone, request.phone);
    }
    return true;
  }
  // A commit that may have been stored gets no result line: neither OK nor
  // FAILED would be sure.
  if (trouble.status == QIRA_UNKNOWN) {
    sink.WriteFatal(kErrorWritingUserFile);
    if (!trouble.error.empty()) sink.Report(trouble.error.c_str());
    ReportStop(sink, kStoppedMaybeApplied, line_number);
    return false;
  }
  sink.WriteResult(result.text, command, false, raw);
  sink.WriteFatal(StoreFatalLine(trouble.status));
  if (!trouble.error.empty()) sink.Report(trouble.error.c_str());
  ReportStop(sink, kStoppedBefore, line_number);
  return false;
}

// Applies one line as a transaction of its own and writes its result.
// False when the store stops the run.
bool ImportRequestLine(const ImportRequest& request, UserStore& store,
                       const QuotaFiles& quota_files, ResultSink& sink,
                       unsigned long long line_number, RawLine raw) {
  LineResult result;
  if (!CheckImportRequest(request, result.text)) {
    sink.WriteResult(result.text, request.command[0], false, raw);
    sink.Flush();
    return true;
  }
  LineTrouble trouble = RunLineTransaction(request, store, &result);
  if (trouble.status == QIRA_FULL) {
    // Cutting the log back may free the room: try the line once more.
    store.ShrinkLog();
    result = LineResult();
    trouble = RunLineTransaction(request, store, &result);
  }
  return ConcludeLine(request, result, trouble, quota_files, sink, line_number,
                      raw);
}

// The lines of one store transaction, whose results wait for its commit:
// every OK on the output is durable when it appears. A line refused before
// the store (or too long) has a final result that waits only for its turn.
// The texts are kept so that the lines can be run again one transaction
// each when the commit fails.
class Batch {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return texts_.size() + results_.size() + raws_.size(); }
  unsigned long long first_line() const { return entries_.front().number; }
  unsigned long long last_line() const { return entries_.back().number; }

  // A line whose result does not depend on the store.
  void AddFinal(unsigned long long number, const char* result, char command,
                RawLine raw) {
    Entry entry{number, command, false, false, Keep(result), 0, 0, 0};
    KeepRaw(raw, &entry);
    entries_.push_back(entry);
  }

  // A line applied inside the transaction: `line` is its text as read.
  void AddApplied(unsigned long long number, const char* line,
                  const LineResult& result, const char* line_phone, RawLine raw) {
    Entry entry{number, line[0], result.ok, true, Keep(result.text), KeepText(line),
                0, 0};
    KeepRaw(raw, &entry);
    if (result.outcome == ImportOutcome::kUserDeleted) {
      entry.stored_phone = KeepText(result.stored_phone);
      entry.line_phone = KeepText(line_phone);
    }
    entries_.push_back(entry);
  }

  // Writes every result in order and deletes the deleted users' quota
  // files: the transaction is committed.
  void Publish(ResultSink& sink, const QuotaFiles& quota_files) {
    for (const Entry& entry : entries_) {
      sink.WriteResult(results_.c_str() + entry.result, entry.command, entry.ok,
                       Raw(entry));
    }
    sink.Flush();
    for (const Entry& entry : entries_) {
      if (entry.stored_phone != 0) {
        DeleteUserQuotaFiles(quota_files, texts_.c_str() + entry.stored_phone,
                             texts_.c_str() + entry.line_phone);
      }
    }
    Clear();
  }

  // Runs the lines again, one transaction each, as if they had never been
  // batched: the transaction was lost and stored nothing. False when the
  // store stops the run.
  bool Replay(UserStore& store, const QuotaFiles& quota_files, ResultSink& sink) {
    bool going = true;
    char line[kLineCapacity];
    for (const Entry& entry : entries_) {
      if (!entry.applied) {
        sink.WriteResult(results_.c_str() + entry.result, entry.command, entry.ok,
                         Raw(entry));
        sink.Flush();
        continue;
      }
      std::strcpy(line, texts_.c_str() + entry.text);
      ImportRequest request = ParseImportLine(line);
      going = ImportRequestLine(request, store, quota_files, sink, entry.number,
                                Raw(entry));
      if (!going) break;
    }
    Clear();
    return going;
  }

  void Clear() {
    entries_.clear();
    texts_.clear();
    results_.clear();
    raws_.clear();
  }

 private:
  struct Entry {
    unsigned long long number;  // the line's number in the file
    char command;
    bool ok;
    bool applied;               // run in the transaction, not final alone
    std::size_t result;         // offsets: the result in results_,
    std::size_t text;           // the line in texts_,
    std::size_t stored_phone;   // a deleted user's phones in texts_ (0: none)
    std::size_t line_phone;
    std::size_t raw = 0;        // the line as in the file, in raws_
    std::size_t raw_size = 0;
    std::uint64_t end_offset = 0;
  };

  void KeepRaw(RawLine raw, Entry* entry) {
    entry->raw = raws_.size();
    entry->raw_size = raw.bytes.size();
    entry->end_offset = raw.end_offset;
    raws_.append(raw.bytes);
  }
  RawLine Raw(const Entry& entry) const {
    return RawLine{std::string_view(raws_).substr(entry.raw, entry.raw_size),
                   entry.end_offset};
  }

  std::size_t Keep(const char* result) {
    std::size_t at = results_.size();
    results_.append(result).push_back('\0');
    return at;
  }
  std::size_t KeepText(const char* text) {
    if (texts_.empty()) texts_.push_back('\0');  // offset 0 means none
    std::size_t at = texts_.size();
    texts_.append(text).push_back('\0');
    return at;
  }

  std::vector<Entry> entries_;
  std::string texts_;
  std::string results_;
  std::string raws_;
};

// An import run: reads the lines, applies them in batches, and writes
// their results as the batches commit.
class ImportRun {
 public:
  ImportRun(UserStore& store, const QuotaFiles& quota_files, ResultSink& sink,
            const BatchLimits& limits)
      : store_(store), quota_files_(quota_files), sink_(sink), limits_(limits) {}

  // Handles one line read whole (`line` as read; `request` parsed from a
  // copy of it). False when the run stops.
  bool Line(unsigned long long number, const char* line,
            const ImportRequest& request, RawLine raw) {
    LineResult result;
    if (!CheckImportRequest(request, result.text)) {
      return Final(number, result.text, request.command[0], raw);
    }
    if (limits_.max_lines <= 1) {
      return ImportRequestLine(request, store_, quota_files_, sink_, number, raw);
    }
    if (!open_) {
      if (!store_.Begin()) {
        FormatUpdateFailed(request, result.text);
        return ConcludeLine(request, result, TakeTrouble(store_), quota_files_,
                            sink_, number, raw);
      }
      open_ = true;
      started_ = std::chrono::steady_clock::now();
    }
    if (!ApplyInSavepoint(request, &result)) {
      // The transaction is lost: nothing of the batch was stored or told.
      store_.Rollback();
      open_ = false;
      batch_.AddApplied(number, line, result, request.phone, raw);
      return batch_.Replay(store_, quota_files_, sink_);
    }
    batch_.AddApplied(number, line, result, request.phone, raw);
    if (batch_.size() >= limits_.max_lines || batch_.bytes() >= kBatchBytes ||
        std::chrono::steady_clock::now() - started_ >= limits_.max_lock) {
      return Commit();
    }
    return true;
  }

  // A line whose result is final without the store.
  bool Final(unsigned long long number, const char* result, char command,
             RawLine raw) {
    if (batch_.empty()) {
      sink_.WriteResult(result, command, false, raw);
      sink_.Flush();
    } else {
      batch_.AddFinal(number, result, command, raw);
    }
    return true;
  }

  // Ends the open batch. False when the run stops.
  bool Commit() {
    if (!open_) {
      batch_.Publish(sink_, quota_files_);
      return true;
    }
    open_ = false;
    if (store_.Commit()) {
      batch_.Publish(sink_, quota_files_);
      return true;
    }
    LineTrouble trouble = TakeTrouble(store_);
    if (store_.status() == QIRA_UNKNOWN) {
      // It may be stored: it is not run again, and not told either way.
      sink_.WriteFatal(kErrorWritingUserFile);
      if (!trouble.error.empty()) sink_.Report(trouble.error.c_str());
      if (batch_.first_line() == batch_.last_line()) {
        ReportStop(sink_, kStoppedMaybeApplied, batch_.first_line());
      } else {
        char stop[160];
        std::snprintf(stop, sizeof(stop), kStoppedBatchMaybeApplied,
                      batch_.first_line(), batch_.last_line());
        sink_.Report(stop);
      }
      batch_.Clear();
      return false;
    }
    // Certainly not stored: each line again on its own gets exactly the
    // result it would have had alone.
    return batch_.Replay(store_, quota_files_, sink_);
  }

 private:
  // Applies a checked request inside a savepoint of the batch. False when
  // the batch's transaction is lost (the line is then run again alone).
  bool ApplyInSavepoint(const ImportRequest& request, LineResult* result) {
    if (!store_.Savepoint()) return false;
    ApplyCheckedRequest(request, store_, result);
    switch (result->outcome) {
      case ImportOutcome::kUnchanged:
        return store_.RollbackToSavepoint();
      case ImportOutcome::kStoreFailed:
        // A write refused for this line alone fails the line, not the batch.
        result->ok = false;
        return store_.status() == QIRA_REFUSED && store_.RollbackToSavepoint();
      case ImportOutcome::kChanged:
      case ImportOutcome::kUserDeleted:
        return store_.ReleaseSavepoint();
    }
    return false;
  }

  UserStore& store_;
  const QuotaFiles& quota_files_;
  ResultSink& sink_;
  const BatchLimits& limits_;
  Batch batch_;
  bool open_ = false;
  std::chrono::steady_clock::time_point started_;
};

// A program directory that is never found: the quota files of a run that
// keeps them are looked for nowhere, so none is deleted.
class NoProgramDirectory final : public platform::Environment {
 public:
  bool ProgramPath(char* out, std::size_t capacity) const override {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  int LocalYear() const override { return kFirstQuotaYear - 1; }
};

}  // namespace

bool CheckImportRequest(const ImportRequest& request, char* result) {
  if (IsEmpty(request.phone)) {
    Format(result, kNoPhoneNumber, request.command);
    return false;
  }
  const char letter = request.command[0];
  switch (letter) {
    case kAddCommand:
    case kModifyCommand:
      break;
    case kDeleteCommand:
      if (IsLongerThanField(request.phone)) {
        FormatCommand(result, kCommandTooLong, letter, request.phone, kPhoneFieldName);
        return false;
      }
      return true;
    default:
      Format(result, kUnknownCommand, request.command, request.phone);
      return false;
  }
  if (const char* field = FirstTooLongField(request)) {
    FormatCommand(result, kCommandTooLong, letter, request.phone, field);
    return false;
  }
  if (request.value1_out_of_range || request.value2_out_of_range) {
    FormatCommand(result, kCommandOutOfRange, letter, request.phone,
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
  FormatCommand(result, kCommandUpdateFailed, request.command[0], request.phone);
}

int ImportUsers(const char* file_name, UserStore& store,
                const QuotaFiles& quota_files, std::FILE* out,
                Diagnostics& diagnostics, const ImportOptions& options) {
  ResultSink sink(out, diagnostics);
  char message[kResultCapacity];
  platform::File file;
  {
    const char* refusal = RefuseImportFile(file_name, RunInputs(store.path(), nullptr));
    if (refusal == nullptr) file = platform::OpenExistingFile(file_name);
    if (!file.IsOpen()) {
      std::string reason = refusal != nullptr ? refusal : platform::LastErrorText();
      sink.WriteFileFatal(kUnableToOpenImportFile, file_name, reason.c_str());
      sink.Finish();
      return kFatalStatus;
    }
  }
  platform::ProtectedFiles inputs = RunInputs(store.path(), options.quota_directory);
  inputs.AddFile(file, kIsTheImportFile);
  // Nothing is written into an input, not even a fatal line.
  if (!CheckStandardOutput(out, inputs, diagnostics)) return kFatalStatus;
  // The rejects file is ready before the first line is applied.
  platform::File rejects;
  bool rejects_created = false;
  if (options.rejects_path != nullptr) {
    const char* what = nullptr;
    switch (platform::OpenOutputFile(options.rejects_path, inputs, &rejects,
                                     &rejects_created, &what)) {
      case platform::OutputOpen::kOpened:
        break;
      case platform::OutputOpen::kProtected:
        sink.WriteFileFatal(kUnableToOpenExportFile, options.rejects_path, what);
        sink.Finish();
        return kFatalStatus;
      case platform::OutputOpen::kFailed: {
        std::string reason = platform::LastErrorText();
        sink.WriteFileFatal(kUnableToOpenExportFile, options.rejects_path,
                            reason.c_str());
        sink.Finish();
        return kFatalStatus;
      }
    }
    sink.SetRejects(&rejects);
  }

  ImportLineReader reader(file);
  NoProgramDirectory nowhere;
  QuotaFiles kept_quota_files(nowhere, diagnostics);
  ImportRun run(store, options.delete_quota_files ? quota_files : kept_quota_files,
                sink, options.limits);
  const auto started = std::chrono::steady_clock::now();
  const bool shows_progress = diagnostics.ShowsProgress();
  const std::uint64_t file_size = shows_progress ? platform::FileSize(file) : 0;
  char line[kLineCapacity];
  char parsed[kLineCapacity];
  char result[kResultCapacity];
  unsigned long long line_number = 0;
  bool going = true;
  int read_error = 0;  // taken when the read fails: the store calls after it set their own
  bool stopped = false;
  while (going) {
    LineRead read = reader.ReadLine(line, kLineCapacity);
    if (read == LineRead::kEndOfFile) break;
    if (read == LineRead::kReadError) {
      read_error = platform::LastError();
      break;
    }
    // A stop asked for by a signal takes effect between two lines; a run
    // whose every line was applied is complete.
    if (platform::StopRequested()) {
      stopped = true;
      break;
    }
    ++line_number;
    std::memcpy(parsed, line, std::strlen(line) + 1);
    ImportRequest request = ParseImportLine(parsed);
    if (shows_progress) {
      diagnostics.Progress({kImportActivity, kLinesUnit, line_number,
                            reader.offset(), file_size});
    }
    if (read == LineRead::kLine) {
      RawLine raw{reader.raw(), reader.offset() + reader.raw().size()};
      going = run.Line(line_number, line, request, raw);
      continue;
    }
    // A cut line is one line: none of its pieces is applied.
    Format(result, kLineTooLong, request.command,
           IsEmpty(request.phone) ? kNoPhoneText : request.phone);
    // The rejects keep the order of the input: the lines before this one get
    // their results first, then its pieces go to the file as they are read.
    if (rejects.IsOpen() && !run.Commit()) {
      going = false;
      break;
    }
    if (SkipRestOfLine(reader, line, rejects.IsOpen() ? &sink : nullptr) ==
        LineRead::kReadError) {
      read_error = platform::LastError();
    }
    RawLine raw{std::string_view(), reader.offset() + reader.raw().size()};
    run.Final(line_number, result, request.command[0], raw);
    if (read_error != 0) break;
  }
  // The lines read so far are applied before a read error is told.
  if (going) going = run.Commit();
  if (going && read_error != 0) {
    sink.WriteFileFatal(kErrorReadingImportFile, file_name, platform::ErrorText(read_error));
    ReportStop(sink, kStoppedBefore, line_number + 1);
    going = false;
  }
  // The lines read before a stop signal are committed and told first.
  if (going && stopped) {
    ReportStop(sink, kStoppedBefore, line_number + 1);
    going = false;
  }
  // After a stop, the rejects hold every line still to do.
  if (!going && rejects.IsOpen()) RejectRest(file, sink.done_offset(), sink);
  // The log is cut back when no reader holds it; a reader's snapshot may
  // keep it, which is not waited for.
  store.ShrinkLog();
  bool rejects_written = true;
  if (rejects.IsOpen()) {
    int error = FinishRejects(rejects, rejects_created, options.rejects_path, sink);
    rejects_written = error == 0;
    if (!rejects_written) {
      sink.WriteFileFatal(kErrorWritingExportFile, options.rejects_path,
                          platform::ErrorText(error));
    }
  }
  diagnostics.EndProgress();
  bool written = sink.Finish();
  const ImportCounts& counts = sink.counts();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                 started).count();
  std::snprintf(message, sizeof(message), kImportSummary, line_number, counts.added,
                counts.modified, counts.deleted, counts.failed, seconds);
  diagnostics.Summary(message);
  return going && written && rejects_written ? kSuccessStatus : kFatalStatus;
}

}  // namespace qira
