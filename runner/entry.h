#ifndef QUILDER_RUNNER_ENTRY_H
#define QUILDER_RUNNER_ENTRY_H

// The program: quilder [options] hostname file. What users see (the messages, the statuses, the
// options, the output) is described in the man page, man/quilder.1; this is the shape of the code.
//
// Without options (the first argument does not begin with '-') it is the plain program, byte for
// byte: fewer than two arguments print the usage text (status 0); the script is read whole first
// ("Data file %s error\n" and -1 without any network activity when it cannot be); then the host's
// telnet port is connected ("Connection to %s failed.\n", -1); then the session runs until the
// host closes, 0. Everything goes to standard output. With options (runner/options.h) the
// messages go to standard error with their reasons.
//
// A run, in order: the standard descriptors that are not open are opened on /dev/null, so that
// the connection can never take one of them; the options; the script; the log (-l,
// runner/event_log.h); the secrets (-S, runner/secrets.h); the transcript file (-o,
// runner/transcript.h); the connection, or the proxy command (-X, runner/proxy_command.h); the
// session (runner/session.h) and its output stages (runner/output.h, runner/clean_copy.h, the
// masker); the message and status of its end (runner/status.h); the transcript replaced or kept;
// standard output closed (a write or close that failed makes the status 74).
//
// The stop signals (SIGINT, SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2) are caught once the
// session is about to start (those the program was started with ignored stay ignored): the first
// shuts the connection down in both directions, so that the session ends at once; the output is
// written out and closed, and the process dies of that signal. A later one gives up on a reader
// of the output that does not read. With -o they are caught from the making of the transcript's
// temporary file on: before the session, a stop removes that file and the process dies of it.
int quilder_main(int argc, char** argv);

#endif
