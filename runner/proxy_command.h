#ifndef QUILDER_RUNNER_PROXY_COMMAND_H
#define QUILDER_RUNNER_PROXY_COMMAND_H

#include <sys/types.h>

#include <cstdint>
#include <string>

// -X COMMAND: telnet over a command's standard input and output in place of a connection of our
// own, for a jump host (ssh -W), TLS (openssl s_client) or a SOCKS proxy (nc -X 5).
//
// The command runs as /bin/sh -c TEXT quilder HOST PORT, where TEXT is COMMAND with %h and %p
// replaced by "$1" and "$2" (quoted, so the shell never reads the host argument as code) and %%
// by %. Any other % is refused, as a typing error that would otherwise reach the shell.

// COMMAND's shell text into *text: "" when taken, else why it is refused.
std::string expand_proxy_command(const char* command, std::string* text);

// Whether the host argument may be handed to a proxy command: not empty, not beginning with '-'
// (it could reach the command as an option), and only letters, digits and ._:%[]- (a name, an
// IPv4 or IPv6 address, a zone, brackets): nothing a command could split into words or expand.
bool proxy_host_allowed(const char* host);

// How a proxy command ended.
struct ProxyEnd {
    // It exited (status: its exit status) or a signal killed it (signal: the signal's number).
    bool exited = false;
    int status = 0;
    int signal = 0;
    // It was still running when it was ended (SIGTERM, then SIGKILL): its end is ours.
    bool ended = false;
};

// "ended with status N", "was killed by signal S".
std::string proxy_end_text(const ProxyEnd& end);

// The bounded waits of ProxyCommand::finish.
constexpr int32_t PROXY_GRACE_MS = 1000;
constexpr int32_t PROXY_TERM_MS = 1000;

// One proxy command, started once and finished once.
class ProxyCommand {
public:
    ProxyCommand() = default;
    ProxyCommand(const ProxyCommand&) = delete;
    ProxyCommand& operator=(const ProxyCommand&) = delete;

    // Starts /bin/sh -c text quilder host port in a session of its own (no controlling
    // terminal: a command that wants to ask on one fails rather than stopping the run), far_end
    // as its standard input and output, standard error shared. far_end is closed here, started
    // or not. A SIGCHLD that the program was started with ignored is set back to its default
    // first, so that the command's end can be told. "" when started, else the reason it could
    // not be.
    std::string start(const std::string& text, const char* host, int32_t port, int far_end);
    bool started() const { return pid > 0; }

    // Ends it, once the caller has closed its end of the socket pair: waits up to grace_ms for
    // the command to end on its own (not at all when 0, or once a stop signal has been recorded),
    // then sends SIGTERM to its process group and, PROXY_TERM_MS later, SIGKILL. Whatever the
    // command left running in its process group is ended the same way, so that nothing of it
    // is left when this returns, but for a process that left the group (a session of its own)
    // and a member that its own parent does not reap, given up on PROXY_TERM_MS after the
    // SIGKILL.
    ProxyEnd finish(int32_t grace_ms);

private:
    pid_t pid = -1;
};

#endif
