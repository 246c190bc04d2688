// The import commands: what one line of an import asks of the store, and
// its result line.
#include "import/import_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "import/import_format.h"

namespace qira {
namespace {

// Only one %s here takes a value, the command field; the phone is always written as the text
// (null), since this line is only for a phone that is null or empty.
constexpr char kNoPhoneNumber[] = "%s,(null),FAILED - No phone number specified\r\n";
// The whole command field is printed as read, not only its first character.
constexpr char kUnknownCommand[] = "%s,%s,FAILED - Unknown command\r\n";
constexpr char kLineTooLong[] = "%s,%s,FAILED - line too long\r\n";
constexpr char kNoPhoneText[] = "(null)";

// Result lines that differ only by the command letter (%c).
constexpr char kCommandOk[] = "%c,%s,OK\r\n";
// The kCommand... formats take the command letter, the phone and, where they have a second %s, the
// field name; see FormatCommand.
constexpr char kCommandUpdateFailed[] = "%c,%s,FAILED - error updating user file\r\n";
constexpr char kCommandTooLong[] = "%c,%s,FAILED - %s longer than 50 characters\r\n";
constexpr char kCommandOutOfRange[] = "%c,%s,FAILED - %s out of range\r\n";

// These three carry their command letter in the text, since each can only follow from one command.
constexpr char kAddUserExists[] = "A,%s,FAILED - user already exists\r\n";
constexpr char kAddAliasInUse[] = "A,%s,FAILED - alias already in use by %s\r\n";
constexpr char kDeleteNoUser[] = "D,%s,FAILED - user does not exist\r\n";

constexpr char kPhoneFieldName[] = "phone number";
constexpr char kAliasFieldName[] = "alias";
constexpr char kAttr1FieldName[] = "attr1";
constexpr char kAttr2FieldName[] = "attr2";
constexpr char kValue1FieldName[] = "value1";
constexpr char kValue2FieldName[] = "value2";

// The longest text a field can hold, leaving room for its terminating NUL.
constexpr std::size_t kTextMax = QIRA_TEXT_SIZE - 1;

void Format(char* result, const char* format, const char* first,
            const char* second = "") {
  // The output is cut at kResultCapacity, so `result` must have that much room. A format with one
  // %s ignores `second`.
  std::snprintf(result, kResultCapacity, format, first, second);
}

// Formats a result line of the kCommand... kind for the command `letter`.
// The OK line, the one written for most lines, is built from the pieces of
// kCommandOk around its two conversions, without the formatter.
constexpr std::string_view kOkFormat = kCommandOk;
// The offsets are computed at compile time. For "%c,%s,OK\r\n", %c is at 0 and %s at 3, so
// kOkMiddle is substr(2, 1) = "," and kOkTail is substr(5) = ",OK\r\n".
constexpr std::size_t kOkLetterAt = kOkFormat.find("%c");
constexpr std::size_t kOkPhoneAt = kOkFormat.find("%s");
static_assert(kOkLetterAt == 0 && kOkPhoneAt != std::string_view::npos,
              "the OK line is the letter, a text, the phone number, a text");
constexpr std::string_view kOkMiddle = kOkFormat.substr(2, kOkPhoneAt - 2);
constexpr std::string_view kOkTail = kOkFormat.substr(kOkPhoneAt + 2);

// Writes the OK line of the command `letter` for `phone` (at most 50
// characters, as every line that reaches the store) into `result`.
void FormatOk(char* result, char letter, const char* phone) {
  // The scan is bounded by the field size. Together with the fixed middle and tail, this keeps the
  // line far below kResultCapacity.
  std::size_t length = strnlen(phone, QIRA_TEXT_SIZE);
  char* at = result;
  *at++ = letter;
  // Each std::copy returns one past its last byte, so the pieces follow one another. For 'A' and
  // phone "123" the result is "A,123,OK\r\n".
  at = std::copy(kOkMiddle.begin(), kOkMiddle.end(), at);
  at = std::copy(phone, phone + length, at);
  at = std::copy(kOkTail.begin(), kOkTail.end(), at);
  *at = '\0';
}

void FormatCommand(char* result, const char* format, char letter,
                   const char* phone, const char* detail = "") {
  // kCommandUpdateFailed has no third conversion, so `detail` is ignored for it.
  std::snprintf(result, kResultCapacity, format, letter, phone, detail);
}

bool IsLongerThanField(const char* text) {
  // The scan stops at kTextMax + 1 bytes, so a very long text costs no more than that. A text of
  // exactly kTextMax characters fits. A null text never counts as too long.
  return text != nullptr && strnlen(text, kTextMax + 1) > kTextMax;
}

// A null text and an empty text are treated alike.
bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The first text of an add or modify that does not fit its field, or nullptr.
const char* FirstTooLongField(const ImportRequest& request) {
  // The order decides which field is named when several are too long: phone, then alias, attr1,
  // attr2. Only the first is reported.
  if (IsLongerThanField(request.phone)) return kPhoneFieldName;
  if (IsLongerThanField(request.alias)) return kAliasFieldName;
  if (IsLongerThanField(request.attr1)) return kAttr1FieldName;
  if (IsLongerThanField(request.attr2)) return kAttr2FieldName;
  return nullptr;
}

}  // namespace

bool CheckImportRequest(const ImportRequest& request, char* result) {
  // The phone is checked before the command, so a line with neither a phone nor a known command
  // gets the no-phone line.
  if (IsEmpty(request.phone)) {
    Format(result, kNoPhoneNumber, request.command);
    return false;
  }
  // Only the first character selects the command, so a command field such as "AX" is taken as an
  // add.
  const char letter = request.command[0];
  switch (letter) {
    case kAddCommand:
    case kModifyCommand:
      break;
    // A delete checks only its phone. Its other text fields and its out-of-range flags are not
    // looked at.
    case kDeleteCommand:
      if (IsLongerThanField(request.phone)) {
        FormatCommand(result, kCommandTooLong, letter, request.phone, kPhoneFieldName);
        return false;
      }
      return true;
    default:
      Format(result, kUnknownCommand, request.command, request.phone);
      return false;
  }
  // Lengths are checked before ranges, so a line with both a long alias and an out-of-range value
  // reports the length.
  if (const char* field = FirstTooLongField(request)) {
    FormatCommand(result, kCommandTooLong, letter, request.phone, field);
    return false;
  }
  if (request.value1_out_of_range || request.value2_out_of_range) {
    FormatCommand(result, kCommandOutOfRange, letter, request.phone,
                  request.value1_out_of_range ? kValue1FieldName : kValue2FieldName);
    return false;
  }
  return true;
}

store::Change ChangeOf(const ImportRequest& request) {
  // Any letter other than A or M becomes a delete, so only requests that CheckImportRequest passed
  // may come here.
  store::ChangeKind kind = request.command[0] == kAddCommand ? store::ChangeKind::kAdd
                           : request.command[0] == kModifyCommand
                               ? store::ChangeKind::kModify
                               : store::ChangeKind::kDelete;
  return store::Change{kind, request.record};
}

void DescribeOutcome(char command, const char* phone, const store::ChangeOutcome& outcome,
                     LineResult* result) {
  // The refusal cases below only write the text and keep these failure defaults.
  result->ok = false;
  result->outcome = ImportOutcome::kUnchanged;
  switch (outcome.result) {
    case store::ChangeResult::kAdded:
    case store::ChangeResult::kModified:
      FormatOk(result->text, command, phone);
      result->ok = true;
      result->outcome = ImportOutcome::kChanged;
      return;
    case store::ChangeResult::kDeleted:
      FormatOk(result->text, command, phone);
      result->ok = true;
      result->outcome = ImportOutcome::kUserDeleted;
      // The phone as the store holds it comes back in outcome.other. It is kept, cut to the field
      // size, so the quota files named by that spelling can be found.
      std::snprintf(result->stored_phone, sizeof(result->stored_phone), "%s",
                    outcome.other.c_str());
      return;
    case store::ChangeResult::kUserExists:
      return Format(result->text, kAddUserExists, phone);
    case store::ChangeResult::kAliasInUse:
      // outcome.other names the user who already holds the alias.
      return Format(result->text, kAddAliasInUse, phone, outcome.other.c_str());
    case store::ChangeResult::kNoSuchUser:
      return Format(result->text, kDeleteNoUser, phone);
  }
}

void ApplyImportLine(const ImportRequest& request, store::UserStore& store,
                     LineResult* result, store::Status* status) {
  // A refused request already has its result text from CheckImportRequest.
  if (!CheckImportRequest(request, result->text)) {
    result->outcome = ImportOutcome::kUnchanged;
    result->ok = false;
    return;
  }
  store::Change change = ChangeOf(request);
  std::vector<store::ChangeOutcome> outcomes;
  // The single change is sent as a span of one, with default limits, so it is its own transaction.
  store::Status applied =
      store.Apply(std::span<const store::Change>(&change, 1), store::ApplyLimits(), &outcomes);
  if (status != nullptr) *status = applied;
  // A success with any count of outcomes other than one is also handled as a failure, so
  // DescribeOutcome always has exactly one outcome.
  if (!applied.ok() || outcomes.size() != 1) {
    FormatUpdateFailed(request, result->text);
    result->outcome = ImportOutcome::kStoreFailed;
    result->ok = false;
    return;
  }
  // The OK or refusal line shows the phone as the line spelled it, not as stored.
  DescribeOutcome(request.command[0], request.phone, outcomes.front(), result);
}

void FormatUpdateFailed(const ImportRequest& request, char* result) {
  FormatCommand(result, kCommandUpdateFailed, request.command[0], request.phone);
}

void FormatUpdateFailed(char command, const char* phone, char* result) {
  FormatCommand(result, kCommandUpdateFailed, command, phone);
}

void FormatLineTooLong(const ImportRequest& request, char* result) {
  // The full command text is printed with the phone. Both come from a line of up to 4095 bytes,
  // which kResultCapacity is sized for.
  Format(result, kLineTooLong, request.command,
         IsEmpty(request.phone) ? kNoPhoneText : request.phone);
}

}  // namespace qira
