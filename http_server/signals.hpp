// The process-wide signal policy, set once at start-up before any thread
// starts: which signals the process ignores, and how it ends when it runs as
// the first process of its own PID namespace (a container's, say).
#pragma once

namespace http_server {

/// A write to a socket or a standard output whose reader has gone fails with
/// an error like any other write instead of ending the process (SIGPIPE is
/// ignored). SIGINT and SIGTERM keep their default action, which ends the
/// process at once with no output of its own, except in process 1: the
/// kernel gives process 1 no default action for them, so there a handler
/// ends it the same way, with the status a shell reports for a process that
/// a signal ended (128 + the signal's number). Nothing else is handled, and
/// no handler is installed in any other process. Nothing to do on Windows.
void setProcessSignalPolicy();

}  // namespace http_server
