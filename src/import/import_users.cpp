// The import of a file.
#include "import/import_users.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "import/alias_moves.h"
#include "import/import_commands.h"
#include "import/import_summary.h"
#include "import/line_reader.h"
#include "import/result_sink.h"
#include "platform/error.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/file_safety.h"
#include "platform/stop_signals.h"
#include "run/fatal_line.h"
#include "run/run_inputs.h"

namespace qira {
namespace {

constexpr char kImportActivity[] = "import";
constexpr char kLinesUnit[] = "lines";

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
    std::string refusal;
    switch (platform::OpenOutputFile(options.rejects_path, inputs, &rejects,
                                     &rejects_created, &what, &refusal)) {
      case platform::OutputOpen::kOpened:
        break;
      case platform::OutputOpen::kProtected:
        sink.WriteFileFatal(kUnableToOpenExportFile, options.rejects_path, what);
        sink.Finish();
        return kFatalStatus;
      case platform::OutputOpen::kRefused:
        sink.WriteFatal(FileFatalLine(kUnableToOpenExportFile, options.rejects_path).c_str());
        sink.Report(refusal.c_str());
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
    FormatLineTooLong(request, result);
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
