// The batches of an import run: the lines go to the store in batches, which
// it applies whole under its write lock and commits; only then are their
// results written. The import of a file (import_users.h) feeds it its lines.
#ifndef QIRA_IMPORT_IMPORT_RUN_H_
#define QIRA_IMPORT_IMPORT_RUN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "import/alias_moves.h"
#include "import/line_parser.h"
#include "import/result_sink.h"
#include "quota/quota_files.h"
#include "store/store.h"

namespace qira {

// Where a run stopped: the first line not applied (%llu).
inline constexpr char kStoppedBefore[] =
    "import stopped: line %llu and later lines not applied";

// How the import groups lines into store batches: a batch holds at most
// `max_lines` lines (and 1 MiB of text), and the store commits it once it
// has held its write lock for `max_lock`, going on with the rest in another
// transaction. The running server's writes wait while the lock is held. One
// line per transaction when max_lines is 1.
struct BatchLimits {
  std::size_t max_lines = 10000;
  std::chrono::milliseconds max_lock{100};
};

// Writes the line `format`, filled with `line_number` (its one %llu), on the
// sink's diagnostics: where the run stopped, so the operator knows where to
// resume.
void ReportStop(ResultSink& sink, const char* format, unsigned long long line_number);

// An import run: reads the lines into batches, hands each batch to the
// store, which applies it whole under its write lock and commits, and then
// writes the batch's results. A line refused before the store (or too
// long) has a final result that waits only for its turn. An M line that
// took an alias from another user is told to `moves`.
// `store`, `quota_files`, `sink`, `limits` and `moves` must outlive it.
class ImportRun {
 public:
  ImportRun(store::UserStore& store, const QuotaFiles& quota_files, ResultSink& sink,
            const BatchLimits& limits, AliasMoveNotices& moves)
      : store_(store), quota_files_(quota_files), sink_(sink), limits_(limits), moves_(moves) {}

  // Handles one line read whole. False when the run stops.
  bool Line(unsigned long long number, const ImportRequest& request, RawLine raw);

  // A line whose result is final without the store.
  bool Final(unsigned long long number, const char* result, char command, RawLine raw);

  // Applies the batch and writes its results. False when the run stops:
  // store trouble, or a stop signal (stopped_at() is then the first line
  // not applied).
  bool Flush();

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

  void KeepRaw(RawLine raw, Entry* entry);
  RawLine Raw(const Entry& entry) const;

  // Writes the results of the next `outcomes`, committed, with the final
  // results before them; then deletes the deleted users' quota files.
  void Publish(const std::vector<store::ChangeOutcome>& outcomes);

  void PublishFinals();

  // The batch's rest failed. A commit that may have been stored stops the
  // run, naming the lines of that transaction; anything else stored
  // nothing. A batch refused by another writer's change is run again one
  // line per transaction, so every line gets exactly the result it would
  // have had alone; other store trouble stops the run at the batch's first
  // line. False when the run stops.
  bool Failed(const store::Status& status, std::size_t changes);

  // Runs the rest of the batch again, one change per transaction.
  bool Replay();

  // The next change, alone in its transaction, failed and stored nothing:
  // a write refused for this line alone fails the line; anything else
  // stops the run at it. False when the run stops.
  bool Conclude(const store::Status& status);

  void Clear();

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
}  // namespace qira

#endif  // QIRA_IMPORT_IMPORT_RUN_H_
