// The reason line of a permission failure.
#include "store/permission_reason.h"

#include <cerrno>
#include <cstdio>

#include "platform/file_safety.h"

namespace qira::store {
namespace {

// Measures the text first, then writes it with one byte more. The terminator lands in the string's
// own closing NUL. A negative length gives an empty line.
std::string Formatted(const char* format, const char* text) {
  int length = std::snprintf(nullptr, 0, format, text);
  std::string line(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, text);
  return line;
}

}  // namespace

bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }

const char* AccessGroup() {
#ifdef QIRA_ACCESS_GROUP
  return QIRA_ACCESS_GROUP;
#else
  return nullptr;
#endif
}

// The hint about the group is added only for a non-null group that owns the directory of `path`.
std::string PermissionDeniedReason(const std::string& path, const char* group) {
  std::string reason = Formatted(kPermissionDenied, path.c_str());
  if (group == nullptr) return reason;
  std::string directory;
  std::string name;
  platform::SplitPath(path, &directory, &name);
  if (platform::DirectoryBelongsToGroup(directory.c_str(), group)) {
    reason += Formatted(kNotInGroupHint, group);
  }
  return reason;
}

}  // namespace qira::store
