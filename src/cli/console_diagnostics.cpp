// Diagnostics on a console stream.
#include "cli/console_diagnostics.h"

#include <cinttypes>

#include "platform/terminal.h"

namespace qira {
namespace {

constexpr char kLineEnd[] = "\r\n";
// Back to the start of the line, and erase to its end.
constexpr char kRedrawStart[] = "\r";
constexpr char kEraseToEnd[] = "\x1b[K";
constexpr char kEraseLine[] = "\r\x1b[K";
constexpr char kProgressFormat[] = "%s: %" PRIu64 " %s";
constexpr char kPercentFormat[] = " (%" PRIu64 "%%)";
constexpr char kRateFormat[] = ", %" PRIu64 " %s/s";
constexpr char kTimeLeftFormat[] = ", %" PRIu64 ":%02" PRIu64 " left";
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

}  // namespace

// The clock is injected so that the timing of the progress line can be driven by a caller-supplied
// time source rather than only the steady clock.
ConsoleDiagnostics::ConsoleDiagnostics(std::FILE* stream, bool progress,
                                       bool summaries, Clock now)
    : stream_(stream), progress_(progress), summaries_(summaries), now_(std::move(now)) {}

void ConsoleDiagnostics::WriteLine(const char* line) {
  // Erasing a drawn progress line first keeps this line from being appended to it; the carriage
  // return of the erase puts the text at column zero.
  EndProgress();
  std::fputs(line, stream_);
  std::fputs(kLineEnd, stream_);
  std::fflush(stream_);
}

void ConsoleDiagnostics::Report(const char* line) {
  // Only lines that came through Report are compared, so a summary or notice in between does not
  // make a repeated report line show again.
  if (last_line_ == line) return;
  last_line_ = line;
  WriteLine(line);
}

void ConsoleDiagnostics::Progress(const ProgressReport& report) {
  if (!progress_) return;
  auto now = now_();
  // The first call only records the start: a rate and a time left need elapsed time, and the first
  // second stays quiet anyway.
  if (!started_) {
    started_ = true;
    start_ = now;
    return;
  }
  // The quiet-start test also means seconds is at least 1 below, so the rate never divides by
  // zero.
  if (now - start_ < kQuietStart || (drawn_ && now - last_draw_ < kRedrawEvery)) {
    return;
  }
  last_draw_ = now;
  drawn_ = true;
  double seconds = std::chrono::duration<double>(now - start_).count();
  char text[256];
  int length = std::snprintf(text, sizeof(text), kProgressFormat, report.activity,
                             report.items, report.unit);
  // snprintf returns the length it wanted, so once the buffer is full, length reaches its size and
  // every later append is skipped.
  auto append = [&](const char* format, auto... values) {
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof(text)) {
      length += std::snprintf(text + length, sizeof(text) - static_cast<std::size_t>(length),
                              format, values...);
    }
  };
  if (report.total > 0) {
    append(kPercentFormat, report.done * 100 / report.total);
  }
  std::uint64_t rate = static_cast<std::uint64_t>(static_cast<double>(report.items) / seconds);
  append(kRateFormat, rate, report.unit);
  if (report.total > 0 && report.done > 0 && report.done <= report.total) {
    // The time left is the elapsed time scaled by what remains per item done: 10 s for 40 of 100
    // gives 15 s, rounded, shown as "0:15 left".
    double left = seconds * static_cast<double>(report.total - report.done) /
                  static_cast<double>(report.done);
    std::uint64_t whole = static_cast<std::uint64_t>(left + 0.5);
    append(kTimeLeftFormat, whole / 60, whole % 60);
  }
  std::fputs(kRedrawStart, stream_);
  std::fputs(text, stream_);
  std::fputs(kEraseToEnd, stream_);  // what a longer line left
  std::fflush(stream_);
}

void ConsoleDiagnostics::EndProgress() {
  if (!drawn_) return;
  // With drawn_ cleared, the next Progress call draws at once instead of waiting out the redraw
  // interval.
  drawn_ = false;
  std::fputs(kEraseLine, stream_);
  std::fflush(stream_);
}

void ConsoleDiagnostics::Summary(const char* line) {
  if (summaries_) WriteLine(line);
}

void ConsoleDiagnostics::Notice(const char* line) {
  if (summaries_) WriteLine(line);
}

void ConsoleDiagnostics::Fatal(const char* line) {
  // The fatal line is written as given, with no line end added, and only when progress is shown.
  if (!progress_) return;
  EndProgress();
  std::fputs(line, stream_);
  std::fflush(stream_);
}

Diagnostics& StandardErrorDiagnostics() {
  // One instance for the process, built on the first call, so the repeated-line check and the
  // progress state are shared by every caller.
  static ConsoleDiagnostics diagnostics(
      stderr,
      platform::StandardErrorIsTerminal() && !platform::StandardOutputIsTerminal(),
      platform::StandardErrorIsTerminal(), [] { return std::chrono::steady_clock::now(); });
  return diagnostics;
}

}  // namespace qira
