// The exit statuses of the tool, in one place.
#ifndef QIRA_PLATFORM_EXIT_STATUS_H_
#define QIRA_PLATFORM_EXIT_STATUS_H_

namespace qira {

// A completed import, export or quota report; a query that found its answer.
inline constexpr int kSuccessStatus = 0;
inline constexpr int kFoundStatus = 0;
// A query whose phone number or alias is not defined.
inline constexpr int kNotFoundStatus = 1;
// A store check that found problems.
inline constexpr int kProblemsFoundStatus = 1;
// The usage text and fatal errors (255 to a POSIX shell), and a question the
// tool could not answer because the store could not be read.
inline constexpr int kFatalStatus = -1;

}  // namespace qira

#endif  // QIRA_PLATFORM_EXIT_STATUS_H_
