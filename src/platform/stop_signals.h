// Stop signals: a person at the terminal, a service manager or a closed
// terminal asks a long run to end (SIGINT, SIGTERM and SIGHUP on POSIX;
// Ctrl-C and Ctrl-Break at a Windows console). Once caught, the first such
// signal only sets a flag that the run looks at between two units of work,
// so it can end cleanly: what it did is told, and nothing half done is
// claimed. A second one ends the process at once. This header is the same
// on every OS; each OS has its own implementation file.
#ifndef QIRA_PLATFORM_STOP_SIGNALS_H_
#define QIRA_PLATFORM_STOP_SIGNALS_H_

namespace qira::platform {

// From now on, the first stop signal asks for a stop (StopRequested()
// turns true) and the process goes on; a second one, the same or another,
// ends the process at once with the signal's own default action, as if it
// had never been caught: no exit handler runs and nothing more is written,
// so what holds after a kill holds then. A signal that the process was
// started with ignored (nohup) stays ignored. Calling it again changes
// nothing.
void CatchStopSignals();

// True once a stop signal has arrived since CatchStopSignals. One atomic
// load: cheap enough for every line of an import.
bool StopRequested();

// Gives the stop signals back the actions they had before
// CatchStopSignals and forgets a stop asked for. For tests, which catch
// them for one run at a time.
void ReleaseStopSignals();

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_STOP_SIGNALS_H_
