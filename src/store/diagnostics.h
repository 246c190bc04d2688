// Where the tool's modules send the lines that explain a failure (a store
// that cannot be read, a quota file that cannot be deleted). The command line
// writes them on standard error; tests collect them. Results and fatal lines
// never go here.
#ifndef QIRA_STORE_DIAGNOSTICS_H_
#define QIRA_STORE_DIAGNOSTICS_H_

namespace qira {

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // Takes one line of text without its line end.
  virtual void Report(const char* line) = 0;
};

// Writes each line on standard error with CR LF; a line equal to the one
// just before it is dropped.
Diagnostics& StandardErrorDiagnostics();

}  // namespace qira

#endif  // QIRA_STORE_DIAGNOSTICS_H_
