#ifndef QUILDER_RUNNER_ENTRY_H
#define QUILDER_RUNNER_ENTRY_H

// The program: quilder hostname file (further arguments are ignored). With fewer than two
// arguments prints the usage text and returns 0. Otherwise reads the whole script first: when it
// cannot be opened, prints "Data file %s error\n" with the path as typed and returns -1 without
// any network activity. Then connects to the host's telnet port (23): when that fails (name not
// resolved, connection refused or unreachable), prints "Connection to %s failed.\n" with the host
// as typed and returns -1. Otherwise runs the session until the host closes the connection and
// returns 0, whether or not every trigger fired.
//
// Standard descriptors that are not open at the start are opened on /dev/null first of all, so
// that the connection can never take one of them.
//
// Everything goes to standard output, nothing to standard error, through the program's own
// buffer of 5120 bytes (runner/output.h), written with write(2): when standard output is a
// terminal, everything received is written before the session waits for more, so prompts
// without a line end show at once; otherwise the buffer is written when it is full. What is
// left is written before the return, and on a stop (below); a write that a signal interrupts is
// made again, waiting as long as the reader needs, so no byte is lost. At the end standard output
// is closed; when a write or the close failed (a full disk, a reader gone while SIGPIPE is
// ignored), the session has run all the same, "quilder: error writing standard output: %s" with
// the error's text goes to standard error and the result is 74, whatever it would have been
// (only death by a stop signal wins). SIGPIPE keeps its default action: a reader that has gone
// ends the program at its next write, as it does any member of a pipeline.
//
// Stopping: the session has no time-out, so SIGINT, SIGHUP and SIGTERM, and SIGALRM, SIGUSR1 and
// SIGUSR2 that supervisors send, are how a session that waits for ever is ended. While the
// session runs they are caught (those the program was started with ignored stay ignored); the
// session ends, the connection is shut down and closed, standard output is written out and
// closed, so no echoed byte is lost, and the same signal is raised again with its default
// action: the process dies of it and does not return, and the parent sees that signal. Writing
// out waits for the reader as long as it takes; a second stop signal that comes while it waits
// ends the program at once by that signal's default action, without the rest (the way to give up
// on a reader that never reads; SIGKILL does the same). SIGQUIT keeps its default action.
// A signal that comes while the session is blocked sending, after part of the bytes went out, or
// in the instant between the session's check and its next receive, is taken at the next byte
// that arrives; a second signal ends a session that then still waits.
int quilder_main(int argc, char** argv);

#endif
