// The batches of an import run.
#include "import/import_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "import/import_commands.h"
#include "platform/stop_signals.h"
#include "run/store_fatal_lines.h"

namespace qira {
namespace {

constexpr char kStoppedMaybeApplied[] =
    "import stopped: line %llu may be applied; later lines not applied";
constexpr char kStoppedBatchMaybeApplied[] =
    "import stopped: lines %llu to %llu may be applied; later lines not applied";
// A batch also ends once its texts and results pass this size.
constexpr std::size_t kBatchBytes = 1 << 20;

// Deletes the quota files of a deleted user: those named by the phone
// number as stored, and those named by the line's spelling of it.
void DeleteUserQuotaFiles(const QuotaFiles& quota_files, const char* stored_phone,
                          const char* line_phone) {
  quota_files.DeleteQuotaFiles(stored_phone);
  if (std::strcmp(stored_phone, line_phone) != 0) {
    quota_files.DeleteQuotaFiles(line_phone);
  }
}

void ReportReason(ResultSink& sink, const store::Status& status) {
  if (!status.reason().empty()) sink.Report(status.reason().c_str());
}

}  // namespace

void ReportStop(ResultSink& sink, const char* format, unsigned long long line_number) {
  char line[128];
  std::snprintf(line, sizeof(line), format, line_number);
  sink.Report(line);
}

bool ImportRun::Line(unsigned long long number, const ImportRequest& request, RawLine raw) {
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

bool ImportRun::Final(unsigned long long number, const char* result, char command,
                      RawLine raw) {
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

bool ImportRun::Flush() {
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

void ImportRun::KeepRaw(RawLine raw, Entry* entry) {
  entry->raw = raws_.size();
  entry->raw_size = raw.bytes.size();
  raws_.append(raw.bytes);
}

RawLine ImportRun::Raw(const Entry& entry) const {
  return RawLine{std::string_view(raws_).substr(entry.raw, entry.raw_size),
                 entry.end_offset};
}

void ImportRun::Publish(const std::vector<store::ChangeOutcome>& outcomes) {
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

void ImportRun::PublishFinals() {
  for (; published_ < entries_.size(); ++published_) {
    const Entry& entry = entries_[published_];
    sink_.WriteResult(results_.c_str() + entry.result, entry.command, false, Raw(entry));
  }
  sink_.Flush();
}

bool ImportRun::Failed(const store::Status& status, std::size_t changes) {
  if (status.MayBeStored()) {
    // Neither OK nor FAILED would be sure: no result line. The lines whose
    // outcome is unknown are those of the transaction, which the store
    // names by their outcomes; the rest of the batch was never sent.
    if (!outcomes_.empty()) changes = std::min(changes, outcomes_.size());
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
  // Only a batch that another writer's change refused (a key taken first,
  // a conflict after the batch had started) is run again line by line. A
  // store that stayed locked past the wait before the batch could start
  // is not asked again: that would be a second wait. Anything else is
  // store trouble (a lost connection, a failed connect, a full disk): the
  // run stops at the batch's first line, which nothing of the batch stored.
  const bool refused = status.code() == store::StatusCode::kRefused ||
                       (status.code() == store::StatusCode::kBusy && !outcomes_.empty());
  bool going = changes == 1 || !refused ? Conclude(status) : Replay();
  if (going) PublishFinals();
  Clear();
  return going;
}

bool ImportRun::Replay() {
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

bool ImportRun::Conclude(const store::Status& status) {
  while (published_ < entries_.size() && !entries_[published_].applied) {
    const Entry& entry = entries_[published_++];
    sink_.WriteResult(results_.c_str() + entry.result, entry.command, false, Raw(entry));
  }
  const Entry& entry = entries_[published_++];
  char result[kResultCapacity];
  FormatUpdateFailed(entry.command, batch_[applied_].record.phone, result);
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

void ImportRun::Clear() {
  entries_.clear();
  batch_.Clear();
  results_.clear();
  raws_.clear();
  applied_ = 0;
  published_ = 0;
}

}  // namespace qira
