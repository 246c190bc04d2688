// Windows: no library is opened at run time. This build has no engine
// that needs one (the PostgreSQL engine is not built for Windows).
#include "platform/shared_library.h"

namespace qira::platform {

void* OpenSystemLibrary(const char*) { return nullptr; }

void* LibraryFunction(void*, const char*) { return nullptr; }

}  // namespace qira::platform
