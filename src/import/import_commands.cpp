// The import commands and the import run.
#include "import/import_commands.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "import/alias_moves.h"
#include "import/import_format.h"
#include "import/import_summary.h"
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
// The OK line, the one written for most lines, is built from the pieces of
// kCommandOk around its two conversions, without the formatter.
constexpr std::string_view kOkFormat = kCommandOk;
constexpr std::size_t kOkLetterAt = kOkFormat.find("%c");
constexpr std::size_t kOkPhoneAt = kOkFormat.find("%s");
static_assert(kOkLetterAt == 0 && kOkPhoneAt != std::string_view::npos,
              "the OK line is the letter, a text, the phone number, a text");
constexpr std::string_view kOkMiddle = kOkFormat.substr(2, kOkPhoneAt - 2);
constexpr std::string_view kOkTail = kOkFormat.substr(kOkPhoneAt + 2);

// Writes the OK line of the command `letter` for `phone` (at most 50
// characters, as every line that reaches the store) into `result`.
void FormatOk(char* result, char letter, const char* phone) {
  std::size_t length = strnlen(phone, QIRA_TEXT_SIZE);
  char* at = result;
  *at++ = letter;
  at = std::copy(kOkMiddle.begin(), kOkMiddle.end(), at);
  at = std::copy(phone, phone + length, at);
  at = std::copy(kOkTail.begin(), kOkTail.end(), at);
  *at = '\0';
}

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

void ReportReason(ResultSink& sink, const store::Status& status) {
  if (!status.reason().empty()) sink.Report(status.reason().c_str());
}

// An import run: reads the lines into batches, hands each batch to the
// store, which applies it whole under its write lock and commits, and then
// writes the batch's results. A line refused before the store (or too
// long) has a final result that waits only for its turn.
class ImportRun {
 public:
  ImportRun(store::UserStore& store, const QuotaFiles& quota_files, ResultSink& sink,
            const BatchLimits& limits, AliasMoveNotices& moves)
      : store_(store), quota_files_(quota_files), sink_(sink), limits_(limits), moves_(moves) {}

  // Handles one line read whole. False when the run stops.
  bool Line(unsigned long long number, const ImportRequest& request, RawLine raw) {
    char result[kResultCapacity];
    if (!CheckImportRequest(request, result)) {
      return Final(number, result, request.command[0], raw);
    }
    Entry entry{number, request.command[0], true, 0, 0, 0, raw.end_offset};
    KeepRaw(raw, &entry);
    entries_.push_back(entry);
    batch_.Add(ChangeOf(request));
    if (entries_.size() >= limits_.max_lines || Bytes() >= kBatchBytes) return Flush();
    return true;
  }

  // A line whose result is final without the store.
  bool Final(unsigned long long number, const char* result, char command, RawLine raw) {
    if (entries_.empty()) {
      sink_.WriteResult(result, command, false, raw);
      sink_.Flush();
      return true;
    }
    Entry entry{number, command, false, results_.size(), 0, 0, raw.end_offset};
    results_.append(result).push_back('\0');
    KeepRaw(raw, &entry);
    entries_.push_back(entry);
    return true;
  }

  // Applies the batch and writes its results. False when the run stops:
  // store trouble, or a stop signal (stopped_at() is then the first line
  // not applied).
  bool Flush() {
    while (applied_ < batch_.size()) {
      std::span<const store::Change> rest = batch_.changes().subspan(applied_);
      store::ApplyLimits limits;
      limits.deadline = std::chrono::steady_clock::now() + limits_.max_lock;
      limits.stop = platform::StopRequested;
      store::Status status = store_.Apply(rest, limits, &outcomes_);
      if (!status.ok()) return Failed(status, rest.size());
      Publish(outcomes_);
      applied_ += outcomes_.size();
      // A stop signal takes effect between two lines.
      if (applied_ < batch_.size() && platform::StopRequested()) {
        stopped_at_ = entries_[published_].number;
        Clear();
        return false;
      }
    }
    PublishFinals();
    Clear();
    return true;
  }

  // The first line that a stop signal left unapplied; 0 when none did.
  unsigned long long stopped_at() const { return stopped_at_; }
  // The lines of a commit whose outcome is unknown: they got no result.
  unsigned long long maybe_applied() const { return maybe_applied_; }

 private:
  struct Entry {
    unsigned long long number;  // the line's number in the file
    char command;
    bool applied;               // a change of the batch; else a final result
    std::size_t result;         // a final result's offset in results_
    std::size_t raw;            // the line as in the file, in raws_
    std::size_t raw_size;
    std::uint64_t end_offset;
  };

  std::size_t Bytes() const { return raws_.size() + results_.size(); }

  void KeepRaw(RawLine raw, Entry* entry) {
    entry->raw = raws_.size();
    entry->raw_size = raw.bytes.size();
    raws_.append(raw.bytes);
  }
  RawLine Raw(const Entry& entry) const {
    return RawLine{std::string_view(raws_).substr(entry.raw, entry.raw_size),
                   entry.end_offset};
  }

  // Writes the results of the next `outcomes`, committed, with the final
  // results before them; then deletes the deleted users' quota files.
  void Publish(const std::vector<store::ChangeOutcome>& outcomes) {
    std::size_t next = 0;
    LineResult result;
    deleted_.clear();
    while (published_ < entries_.size() && next < outcomes.size()) {
      const Entry& entry = entries_[published_++];
      if (!entry.applied) {
        sink_.WriteResult(results_.c_str() + entry.result, entry.command, false, Raw(entry));
        continue;
      }
      const store::Change& change = batch_[applied_ + next];
      const store::ChangeOutcome& outcome = outcomes[next];
      DescribeOutcome(entry.command, change.record.phone, outcome, &result);
      ++next;
      sink_.WriteResult(result.text, entry.command, result.ok, Raw(entry));
      if (outcome.result == store::ChangeResult::kModified && !outcome.other.empty()) {
        moves_.Moved(entry.number, change.record.alias, outcome.other.c_str(),
                     change.record.phone);
      }
      if (result.outcome == ImportOutcome::kUserDeleted) {
        deleted_.emplace_back(result.stored_phone, change.record.phone);
      }
    }
    sink_.Flush();
    for (const auto& [stored_phone, line_phone] : deleted_) {
      DeleteUserQuotaFiles(quota_files_, stored_phone.c_str(), line_phone.c_str());
    }
  }

  void PublishFinals() {
    for (; published_ < entries_.size(); ++published_) {
      const Entry& entry = entries_[published_];
      sink_.WriteResult(results_.c_str() + entry.result, entry.command, false, Raw(entry));
    }
    sink_.Flush();
  }

  // The batch's rest failed. A commit that may have been stored stops the
  // run; anything else stored nothing, and its lines are run again one
  // transaction each, so every line gets exactly the result it would have
  // had alone. False when the run stops.
  bool Failed(const store::Status& status, std::size_t changes) {
    if (status.MayBeStored()) {
      // Neither OK nor FAILED would be sure: no result line.
      unsigned long long first = 0;
      unsigned long long last = 0;
      for (std::size_t i = published_, seen = 0; i < entries_.size(); ++i) {
        if (!entries_[i].applied) continue;
        if (seen == 0) first = entries_[i].number;
        if (++seen > changes) break;
        last = entries_[i].number;
        ++maybe_applied_;
      }
      sink_.WriteFatal(kErrorWritingUserFile);
      ReportReason(sink_, status);
      if (first == last) {
        ReportStop(sink_, kStoppedMaybeApplied, first);
      } else {
        char stop[160];
        std::snprintf(stop, sizeof(stop), kStoppedBatchMaybeApplied, first, last);
        sink_.Report(stop);
      }
      Clear();
      return false;
    }
    // A store that stayed locked past the wait before the batch could start
    // (no change applied) is not asked again: that would be a second wait.
    // Its first line ends the run.
    const bool never_started = status.code() == store::StatusCode::kBusy && outcomes_.empty();
    bool going = changes == 1 || never_started ? Conclude(status) : Replay();
    if (going) PublishFinals();
    Clear();
    return going;
  }

  // Runs the rest of the batch again, one change per transaction.
  bool Replay() {
    while (applied_ < batch_.size()) {
      store::ApplyLimits limits;
      store::Status status = store_.Apply(batch_.changes().subspan(applied_, 1), limits,
                                          &outcomes_);
      if (!status.ok() && !status.MayBeStored()) {
        if (!Conclude(status)) return false;
        continue;
      }
      if (!status.ok()) return Failed(status, 1);
      Publish(outcomes_);
      ++applied_;
    }
    return true;
  }

  // The next change, alone in its transaction, failed and stored nothing:
  // a write refused for this line alone fails the line; anything else
  // stops the run at it. False when the run stops.
  bool Conclude(const store::Status& status) {
    while (published_ < entries_.size() && !entries_[published_].applied) {
      const Entry& entry = entries_[published_++];
      sink_.WriteResult(results_.c_str() + entry.result, entry.command, false, Raw(entry));
    }
    const Entry& entry = entries_[published_++];
    char result[kResultCapacity];
    FormatCommand(result, kCommandUpdateFailed, entry.command, batch_[applied_].record.phone);
    sink_.WriteResult(result, entry.command, false, Raw(entry));
    ++applied_;
    if (status.code() == store::StatusCode::kRefused) {
      sink_.Flush();
      return true;
    }
    sink_.WriteFatal(StoreFatalLine(status.code()));
    ReportReason(sink_, status);
    ReportStop(sink_, kStoppedBefore, entry.number);
    return false;
  }

  void Clear() {
    entries_.clear();
    batch_.Clear();
    results_.clear();
    raws_.clear();
    applied_ = 0;
    published_ = 0;
  }

  store::UserStore& store_;
  const QuotaFiles& quota_files_;
  ResultSink& sink_;
  const BatchLimits& limits_;
  AliasMoveNotices& moves_;
  store::WriteBatch batch_;
  std::vector<Entry> entries_;   // the lines of the batch, in order
  std::string results_;          // the final results of lines not applied
  std::string raws_;             // the lines as read
  std::size_t applied_ = 0;      // changes of the batch committed (or failed alone)
  std::size_t published_ = 0;    // entries whose results are written
  std::vector<store::ChangeOutcome> outcomes_;
  std::vector<std::pair<std::string, std::string>> deleted_;
  unsigned long long stopped_at_ = 0;
  unsigned long long maybe_applied_ = 0;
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

store::Change ChangeOf(const ImportRequest& request) {
  store::ChangeKind kind = request.command[0] == kAddCommand ? store::ChangeKind::kAdd
                           : request.command[0] == kModifyCommand
                               ? store::ChangeKind::kModify
                               : store::ChangeKind::kDelete;
  return store::Change{kind, request.record};
}

void DescribeOutcome(char command, const char* phone, const store::ChangeOutcome& outcome,
                     LineResult* result) {
  result->ok = false;
  result->outcome = ImportOutcome::kUnchanged;
  switch (outcome.result) {
    case store::ChangeResult::kAdded:
    case store::ChangeResult::kModified:
      FormatOk(result->text, command, phone);
      result->ok = true;
      result->outcome = ImportOutcome::kChanged;
      return;
    case store::ChangeResult::kDeleted:
      FormatOk(result->text, command, phone);
      result->ok = true;
      result->outcome = ImportOutcome::kUserDeleted;
      std::snprintf(result->stored_phone, sizeof(result->stored_phone), "%s",
                    outcome.other.c_str());
      return;
    case store::ChangeResult::kUserExists:
      return Format(result->text, kAddUserExists, phone);
    case store::ChangeResult::kAliasInUse:
      return Format(result->text, kAddAliasInUse, phone, outcome.other.c_str());
    case store::ChangeResult::kNoSuchUser:
      return Format(result->text, kDeleteNoUser, phone);
  }
}

void ApplyImportLine(const ImportRequest& request, store::UserStore& store,
                     LineResult* result, store::Status* status) {
  if (!CheckImportRequest(request, result->text)) {
    result->outcome = ImportOutcome::kUnchanged;
    result->ok = false;
    return;
  }
  store::Change change = ChangeOf(request);
  std::vector<store::ChangeOutcome> outcomes;
  store::Status applied =
      store.Apply(std::span<const store::Change>(&change, 1), store::ApplyLimits(), &outcomes);
  if (status != nullptr) *status = applied;
  if (!applied.ok() || outcomes.size() != 1) {
    FormatUpdateFailed(request, result->text);
    result->outcome = ImportOutcome::kStoreFailed;
    result->ok = false;
    return;
  }
  DescribeOutcome(request.command[0], request.phone, outcomes.front(), result);
}

void FormatUpdateFailed(const ImportRequest& request, char* result) {
  FormatCommand(result, kCommandUpdateFailed, request.command[0], request.phone);
}

int ImportUsers(const char* file_name, store::UserStore& store,
                const QuotaFiles& quota_files, std::FILE* out,
                Diagnostics& diagnostics, const ImportOptions& options) {
  ResultSink sink(out, diagnostics);

  platform::File file;
  {
    const char* refusal = RefuseImportFile(file_name, RunInputs(store.LocalFiles(), nullptr));
    if (refusal == nullptr) file = platform::OpenExistingFile(file_name);
    if (!file.IsOpen()) {
      std::string reason = refusal != nullptr ? refusal : platform::LastErrorText();
      sink.WriteFileFatal(kUnableToOpenImportFile, file_name, reason.c_str());
      sink.Finish();
      return kFatalStatus;
    }
  }
  platform::ProtectedFiles inputs = RunInputs(store.LocalFiles(), options.quota_directory);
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
  AliasMoveNotices moves(diagnostics);
  ImportRun run(store, options.delete_quota_files ? quota_files : kept_quota_files,
                sink, options.limits, moves);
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
      going = run.Line(line_number, request, raw);
      continue;
    }
    // A cut line is one line: none of its pieces is applied.
    Format(result, kLineTooLong, request.command,
           IsEmpty(request.phone) ? kNoPhoneText : request.phone);
    // The rejects keep the order of the input: the lines before this one get
    // their results first, then its pieces go to the file as they are read.
    if (rejects.IsOpen()) {
      if (!run.Flush()) {
        going = false;
        break;
      }
      // A stop that arrived while the lines before were applied takes
      // effect before this one.
      if (platform::StopRequested()) {
        stopped = true;
        --line_number;
        break;
      }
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
  if (going) going = run.Flush();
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
  // A stop signal that ended a batch early: the rest of it is not applied.
  // The lines read ahead into it count as not read.
  if (run.stopped_at() != 0) {
    ReportStop(sink, kStoppedBefore, run.stopped_at());
    line_number = run.stopped_at() - 1;
  }
  // After a stop, the rejects hold every line still to do.
  if (!going && rejects.IsOpen()) RejectRest(file, sink.done_offset(), sink);
  // The store's upkeep after the writes (an engine's log cut back), which
  // waits at most a moment.
  store.AfterImport();
  bool rejects_written = true;
  if (rejects.IsOpen()) {
    int error = FinishRejects(rejects, rejects_created, options.rejects_path, sink);
    rejects_written = error == 0;
    if (!rejects_written) {
      sink.WriteFileFatal(kErrorWritingExportFile, options.rejects_path,
                          platform::ErrorText(error));
    }
  }
  moves.Finish();
  diagnostics.EndProgress();
  bool written = sink.Finish();
  ImportTally tally;
  tally.lines_read = line_number;
  tally.maybe_applied = run.maybe_applied();
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                started).count();
  diagnostics.Summary(ImportSummary(sink.counts(), tally).c_str());
  return going && written && rejects_written ? kSuccessStatus : kFatalStatus;
}

}  // namespace qira
