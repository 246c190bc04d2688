// Shared libraries opened while the program runs, so that a start pays only
// for the libraries its run needs. A library is named by its soname and
// found in the system's library paths alone: never by a path, so never in
// the program's own directory, which others may write to.
#ifndef QIRA_PLATFORM_SHARED_LIBRARY_H_
#define QIRA_PLATFORM_SHARED_LIBRARY_H_

namespace qira::platform {

// The environment variable that hides libraries from this process, for
// tests of a machine without them: a list of sonames separated by ':'. A
// library it names is never opened, as if it were not installed. It can
// only deny a library: it never chooses another name or a path.
inline constexpr char kHiddenLibrariesVariable[] = "QIRA_TEST_HIDDEN_LIBRARIES";

// Opens the shared library `soname` (for example "libpq.so.5") from the
// system's library paths, resolving its symbols now. The library stays
// loaded for the rest of the process. Returns null when it cannot be
// opened: not installed, hidden (kHiddenLibrariesVariable), not a library
// for this machine, or a name holding a directory separator, which is
// never searched for.
void* OpenSystemLibrary(const char* soname);

// The address of the function `name` in `library` (from OpenSystemLibrary);
// null when the library has none.
void* LibraryFunction(void* library, const char* name);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_SHARED_LIBRARY_H_
