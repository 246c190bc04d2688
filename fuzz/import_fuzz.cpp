// Fuzzes a whole import. The input is an import file; it is applied to an
// empty store in a scratch program directory, and then:
// - there is exactly one result line per input line, each ending in CR LF;
// - a line reported "OK" names its own command and phone number, and the
//   users in the store are exactly those that the "OK" lines leave (a line
//   that failed changed nothing, a line that succeeded did its work);
// - the store passes SQLite's integrity check and every alias belongs to an
//   existing user;
// - a user's quota file is gone exactly when a delete of that user
//   succeeded, and files outside the quota directory are never deleted.
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "import/import_format.h"
#include "import/import_users.h"
#include "import/line_parser.h"
#include "import/line_reader.h"
#include "platform/environment.h"
#include "platform/exit_status.h"
#include "platform/file.h"
#include "platform/text.h"
#include "quota/quota_files.h"
#include "run/store_fatal_lines.h"
#include "store/choice/open_store.h"
#include "vuraded/vuraded.h"

namespace {

using qira::fuzz::Require;

constexpr char kProgramName[] = "qiractl";
constexpr char kImportFileName[] = "import.csv";
constexpr char kStoreFileName[] = "QIRAUSERS.DB";
constexpr const char* kStoreCompanions[] = {"-wal", "-shm", "-journal"};
// One year of quota files keeps each delete's file walk short.
constexpr int kYear = qira::kFirstQuotaYear + 1;
// A user whose quota file is put back before every input; the seeds use
// this phone number.
constexpr char kWatchedPhone[] = "5550001";
// A quota file name beside the quota directory: a phone number such as
// "../x" would reach it if the import left the directory.
constexpr char kOutsidePhone[] = "x";
constexpr char kLineEnd[] = "\r\n";
constexpr char kOk[] = "OK";
constexpr char kFailed[] = "FAILED - ";
constexpr char kNoPhone[] = "(null)";

constexpr char kIntegrityCheckSql[] = "PRAGMA integrity_check";
constexpr char kIntegrityOk[] = "ok";
constexpr char kOrphanAliasesSql[] =
    "SELECT count(*) FROM aliases a LEFT JOIN users u ON u.phone = a.phone "
    "WHERE u.phone IS NULL";
constexpr char kPhonesSql[] = "SELECT phone FROM users";

// The program directory of the run, beside a program file that need not
// exist.
class ScratchEnvironment final : public qira::platform::Environment {
 public:
  explicit ScratchEnvironment(std::string program_path)
      : program_path_(std::move(program_path)) {}
  bool ProgramPath(char* out, std::size_t capacity) const override {
    if (program_path_.size() >= capacity) {
      if (capacity > 0) out[0] = '\0';
      return false;
    }
    std::memcpy(out, program_path_.c_str(), program_path_.size() + 1);
    return true;
  }
  int LocalYear() const override { return kYear; }

 private:
  std::string program_path_;
};

std::string QuotaName(const char* format, const char* phone) {
  char name[qira::kPathCapacity];
  std::snprintf(name, sizeof(name), format, phone, kYear);
  return name;
}

// The scratch program directory of one run of the target, kept between
// inputs: the quota directory, and two quota files beside it (outside it)
// that must survive every input.
struct Scratch {
  Scratch() {
    Require(qira::platform::MakeDirectory(quota_dir.c_str()),
            "the quota directory is created");
    for (const char* format :
         {qira::kQuotaFileNameFormat, qira::kQuotaErrorFileNameFormat}) {
      std::string path = dir.File(QuotaName(format, kOutsidePhone));
      qira::fuzz::WriteWholeFile(path, "", 0);
      outside_files.push_back(path);
    }
  }

  qira::fuzz::ScratchDir dir;
  ScratchEnvironment environment{dir.File(kProgramName)};
  std::string import_path = dir.File(kImportFileName);
  std::string store_path = dir.File(kStoreFileName);
  std::string quota_dir = dir.File(qira::kQuotaDirectoryName);
  std::string watched_quota_file = quota_dir + qira::platform::kPathSeparator +
                                   QuotaName(qira::kQuotaFileNameFormat, kWatchedPhone);
  std::vector<std::string> outside_files;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// The one call of the import: everything that depends on how ImportUsers is
// called is here. Returns its status and puts the result lines it wrote in
// `output`. The store is the scratch store file.
// Lines for standard error are not looked at.
class DroppedDiagnostics final : public qira::Diagnostics {
 public:
  void Report(const char*) override {}
};

qira::Diagnostics& Dropped() {
  static DroppedDiagnostics diagnostics;
  return diagnostics;
}

int RunImport(const char* import_path, const qira::QuotaFiles& quota_files,
              std::string* output) {
  std::FILE* out = std::tmpfile();
  Require(out != nullptr, "a temporary output stream opens");
  std::unique_ptr<qira::store::UserStore> store;
  qira::store::StoreOptions options;
  options.file = TheScratch().store_path;
  Require(qira::store::OpenUserStore(options, &store).ok(), "the store is chosen");
  int status = qira::ImportUsers(import_path, *store, quota_files, out, Dropped());
  std::rewind(out);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), out)) > 0) {
    output->append(buffer, got);
  }
  std::fclose(out);
  return status;
}

// One logical line of the import file as the import sees it: the parsed
// first piece, and whether the line was longer than a read.
struct InputLine {
  std::string command;
  std::string phone;  // empty when absent
  bool cut = false;
};

std::vector<InputLine> ReadInputLines(const std::string& path) {
  std::vector<InputLine> lines;
  qira::platform::File file = qira::platform::OpenExistingFile(path.c_str());
  Require(file.IsOpen(), "the import file opens");
  char text[qira::kLineCapacity];
  bool in_cut_line = false;
  for (;;) {
    qira::LineRead read = qira::ReadImportLine(file, text, sizeof(text));
    Require(read != qira::LineRead::kReadError, "the import file reads without error");
    if (read == qira::LineRead::kEndOfFile) break;
    if (!in_cut_line) {
      qira::ImportRequest request = qira::ParseImportLine(text);
      InputLine line;
      line.command = request.command;
      if (request.phone != nullptr) line.phone = request.phone;
      line.cut = read == qira::LineRead::kCutLine;
      lines.push_back(line);
    }
    in_cut_line = read == qira::LineRead::kCutLine;
  }
  return lines;
}

std::vector<std::string> SplitResultLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find(kLineEnd, start);
    Require(end != std::string::npos, "every result line ends in CR LF");
    lines.push_back(output.substr(start, end - start));
    start = end + std::strlen(kLineEnd);
  }
  return lines;
}

// Phone numbers compare without regard to ASCII case.
std::string Folded(const std::string& phone) {
  std::string folded = phone;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Checks the store file that the import left, if it left one, and returns
// its users' phone numbers, folded.
std::set<std::string> CheckStore(const std::string& store_path) {
  std::set<std::string> phones;
  if (!qira::fuzz::Exists(store_path)) return phones;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(store_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  Require(rc == SQLITE_OK, "the store opens");
  auto each_row = [db](const char* sql, auto&& row) {
    sqlite3_stmt* statement = nullptr;
    Require(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK,
            "a check query prepares");
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    Require(step == SQLITE_DONE, "a check query runs");
    sqlite3_finalize(statement);
  };
  each_row(kIntegrityCheckSql, [](sqlite3_stmt* statement) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    Require(text != nullptr &&
                std::strcmp(reinterpret_cast<const char*>(text), kIntegrityOk) == 0,
            "the store passes the integrity check");
  });
  each_row(kOrphanAliasesSql, [](sqlite3_stmt* statement) {
    Require(sqlite3_column_int64(statement, 0) == 0,
            "every alias belongs to an existing user");
  });
  each_row(kPhonesSql, [&phones](sqlite3_stmt* statement) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    Require(text != nullptr, "every user has a phone number");
    phones.insert(Folded(reinterpret_cast<const char*>(text)));
  });
  sqlite3_close(db);
  return phones;
}

void RemoveStoreFiles(const std::string& store_path) {
  qira::fuzz::RemoveIfPresent(store_path);
  for (const char* companion : kStoreCompanions) {
    qira::fuzz::RemoveIfPresent(store_path + companion);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& scratch = TheScratch();
  RemoveStoreFiles(scratch.store_path);
  qira::fuzz::WriteWholeFile(scratch.import_path, data, size);
  qira::fuzz::WriteWholeFile(scratch.watched_quota_file, "", 0);
  Require(QIRAUseStoreFile(scratch.store_path.c_str()) != 0, "the store is chosen");

  qira::QuotaFiles quota_files(scratch.environment, Dropped());
  std::string output;
  int status = RunImport(scratch.import_path.c_str(), quota_files, &output);
  // Closes the library's connection, so the checks see a quiet store.
  Require(QIRAUseStoreFile(nullptr) != 0, "the import left no transaction open");
  Require(status == qira::kSuccessStatus || status == qira::kFatalStatus,
          "the status is 0 or -1");

  std::vector<InputLine> inputs = ReadInputLines(scratch.import_path);
  std::vector<std::string> results = SplitResultLines(output);
  if (status == qira::kSuccessStatus) {
    Require(results.size() == inputs.size(), "one result line per input line");
  } else {
    // A fatal read error adds its message after the lines read so far.
    Require(results.size() <= inputs.size() + 1, "no more result lines than input lines");
  }

  // The users that the successful lines leave, and whether the watched
  // user's quota files went with a delete.
  std::set<std::string> expected;
  bool watched_deleted = false;
  for (std::size_t i = 0; i < results.size() && i < inputs.size(); ++i) {
    const InputLine& input = inputs[i];
    const std::string& line = results[i];
    const char letter = input.command.empty() ? '\0' : input.command[0];
    const std::string ok = std::string(1, letter) + qira::kFieldSeparator + input.phone +
                           qira::kFieldSeparator + kOk;
    if (line != ok || input.phone.empty()) {
      // A failed line names its command (the letter or the whole field) and
      // its phone number, and says why.
      const std::string phone = input.phone.empty() ? kNoPhone : input.phone;
      const std::string tail =
          qira::kFieldSeparator + phone + qira::kFieldSeparator + kFailed;
      Require(line.starts_with(std::string(1, letter) + tail) ||
                  line.starts_with(input.command + tail),
              "a result line is its line's OK or FAILED line");
      continue;
    }
    Require(!input.cut, "a line too long is never applied");
    const std::string phone = Folded(input.phone);
    switch (letter) {
      case qira::kAddCommand:
      case qira::kModifyCommand:
        expected.insert(phone);
        break;
      case qira::kDeleteCommand:
        expected.erase(phone);
        if (phone == kWatchedPhone) watched_deleted = true;
        break;
      default:
        Require(false, "only A, M and D lines succeed");
    }
  }
  Require(CheckStore(scratch.store_path) == expected,
          "the store holds exactly the users the OK lines leave");
  Require(qira::fuzz::Exists(scratch.watched_quota_file) != watched_deleted,
          "a quota file goes exactly with a successful delete of its user");
  for (const std::string& path : scratch.outside_files) {
    Require(qira::fuzz::Exists(path), "no file outside the quota directory is deleted");
  }
  return 0;
}
