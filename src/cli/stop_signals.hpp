#pragma once
// Ctrl-C (SIGINT) and SIGTERM stop the running command cleanly. The first
// signal is only recorded (tarvik/stop_request); the command honours it
// where it waits, and it then leaves as any failure does: its progress rows
// end in their current state, partial files and parts the service holds
// stay for a rerun, and the status is 128 + the signal. A second signal,
// while the first is being honoured, ends the process at once.

namespace cli {

/// Replaces the default action of SIGINT and SIGTERM for the rest of the
/// process. A signal the process was started with ignored (a background job
/// of a script, nohup-like wrappers) stays ignored.
void install_stop_signals();

/// `status` of a command that has ended. When a signal stopped it (128 + the
/// signal), everything written is flushed and the process ends by that
/// signal with its default action, as a shell expects: a loop over tarvik
/// commands stops at Ctrl-C too, and the status the shell shows is the same.
int end_by_signal_if_stopped(int status);

}  // namespace cli
