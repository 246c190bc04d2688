// POSIX error texts.
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace qira::platform {
namespace {

// Each thread has its own copy, so a failure on another thread never changes what LastError()
// returns here.
thread_local int last_error = 0;

}  // namespace

int LastError() { return last_error; }

const char* LastErrorText() { return ErrorText(last_error); }

const char* ErrorText(int error) { return std::strerror(error); }

// A failed stream call that left errno at 0 still reports a nonzero code.
int StreamError() { return errno != 0 ? errno : EIO; }

int ErrorOfSystemCode(int code) { return code; }

void SetLastError(int error) { last_error = error; }

}  // namespace qira::platform
