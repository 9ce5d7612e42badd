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
// Without options everything goes to standard output, nothing to standard error (the options'
// messages are listed in the man page), through the program's own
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
// Stopping: without -t the session has no time-out, so SIGINT, SIGHUP and SIGTERM, and SIGALRM,
// SIGUSR1 and SIGUSR2 that supervisors send, are how a session that waits for ever is ended.
// While the session runs they are caught (those the program was started with ignored stay
// ignored); the first one shuts the connection down in both directions at once, so that a
// receive or a send that waits for the host returns (the rest of such a send is dropped), the
// session ends, standard output is written out and closed, so no echoed byte is lost, and that
// signal is raised again with its default action: the process dies of it and does not return.
// While the handler records one, the other stop signals wait, so the first the kernel delivers is
// the one the process dies of. Writing out waits for the reader as long as it takes; a later stop
// signal gives up on a reader that does not read (a pipe, a socket, a terminal whose write would
// block): it ends the program at once by its own default action, without the rest, when the
// output waits for the reader then or next has to (SIGKILL does the same). Written to a regular
// file, every byte received is written out however many signals come. SIGQUIT keeps its default
// action.
int quilder_main(int argc, char** argv);

#endif
