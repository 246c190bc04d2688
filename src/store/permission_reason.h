// The words for a store file that this user may not open or create: the
// file and "permission denied", and, where the program's directory is the
// one the package gives to the tool's group, the likely cause.
#ifndef QIRA_STORE_PERMISSION_REASON_H_
#define QIRA_STORE_PERMISSION_REASON_H_

#include <string>

namespace qira::store {

inline constexpr char kPermissionDenied[] = "%s: permission denied";
// Added when the file's directory belongs to the tool's group; %s: the group.
inline constexpr char kNotInGroupHint[] = "; is this user in the group %s?";

// True for an error code (an errno value, platform/error.h) that says this
// user lacks the rights to a file.
bool IsPermissionError(int error);

// The group that the package gives the program's directory and the
// server's account joins (the build's QIRA_GROUP); nullptr in a build that
// makes no package (Windows).
const char* AccessGroup();

// "<path>: permission denied", followed by "; is this user in the group
// <group>?" when the directory of `path` (the program's) belongs to
// `group` (none when null).
std::string PermissionDeniedReason(const std::string& path,
                                   const char* group = AccessGroup());

}  // namespace qira::store

#endif  // QIRA_STORE_PERMISSION_REASON_H_
