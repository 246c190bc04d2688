// The output file of the export and the quota report.
#include "reports/output_file.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/process.h"
#include "store/user_store.h"

namespace qira {
namespace {

constexpr char kUnableToOpenExportFile[] = "Unable to open export file:  %s\a\r\n";
constexpr char kErrorWritingExportFile[] = "Error writing export file:  %s\a\r\n";
constexpr std::size_t kPrintCapacity = 1024;

}  // namespace

void OutputFile::Write(const char* data, std::size_t size) {
  if (!ok_) return;
  if (used_ + size > sizeof(buffer_)) {
    if (!Flush()) return;
    if (size > sizeof(buffer_)) {
      ok_ = file_.WriteAll(data, size);
      return;
    }
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputFile::Print(const char* format, ...) {
  char line[kPrintCapacity];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length < 0) {
    ok_ = false;
    return;
  }
  std::size_t size = static_cast<std::size_t>(length);
  Write(line, size < sizeof(line) ? size : sizeof(line) - 1);
}

bool OutputFile::Flush() {
  if (ok_ && used_ > 0) ok_ = file_.WriteAll(buffer_, used_);
  used_ = 0;
  return ok_;
}

bool OutputFile::Finish() {
  Flush();
  bool closed = file_.Close();
  return ok_ && closed;
}

int WriteUserReport(const char* file_name, UserWriter write_user, void* state,
                    std::FILE* console) {
  platform::File file = platform::CreateOrReplaceFile(file_name);
  if (!file.IsOpen()) {
    std::fprintf(console, kUnableToOpenExportFile, file_name);
    return kFatalStatus;
  }
  // The write buffer is large: it lives for the run, not on the stack.
  auto output = std::make_unique<OutputFile>(std::move(file));

  UserFile users;
  if (!users.Open()) {
    output->Finish();
    std::fputs(kErrorOpeningUserFile, console);
    return kFatalStatus;
  }
  UserRecord user;
  bool written = true;
  for (std::uint32_t index = 0; written && users.Get(index, &user); ++index) {
    written = write_user(user, *output, state) && output->ok();
  }
  users.Close();
  if (!output->Finish() || !written) {
    std::fprintf(console, kErrorWritingExportFile, file_name);
    return kFatalStatus;
  }
  return kSuccessStatus;
}

}  // namespace qira
