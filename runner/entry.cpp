#include "runner/entry.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runner/check.h"
#include "runner/clean_copy.h"
#include "runner/escape.h"
#include "runner/event_log.h"
#include "runner/options.h"
#include "runner/output.h"
#include "runner/proxy_command.h"
#include "runner/script.h"
#include "runner/secrets.h"
#include "runner/session.h"
#include "runner/status.h"
#include "runner/transcript.h"
#include "sockets/buffered_socket.h"
#include "sockets/text_copy.h"
#include "sockfuncs/address.h"

namespace {

const char USAGE[] =
    "Quilder\n"
    "usage       : quilder hostname file\n"
    "file format : ( first and last \" removed )\n"
    "# comment to eol\n"
    "<\"pattern\"\n"
    ">\"command\"\n";

// The log of -l, when one is asked for: it gets every message too.
EventLog event_log;

// A message of the options, "quilder: ..." and a line end, to standard error (and to the log).
// What standard output holds is written first, so that on a terminal the two show in the order
// they happened.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    standard_output.flush();
    std::va_list arguments;
    va_start(arguments, format);
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string message = length < 0 ? "" : text;
    if (length >= static_cast<int>(sizeof text)) {
        std::vector<char> whole(static_cast<size_t>(length) + 1);
        va_start(arguments, format);
        std::vsnprintf(whole.data(), whole.size(), format, arguments);
        va_end(arguments);
        message = whole.data();
    }
    std::fprintf(stderr, "quilder: %s\n", message.c_str());
    event_log.event(message);
}

// The host argument, copied once before the script is read; kept until the process ends.
char* host_name = nullptr;

// The ways a person or a supervisor stops a session that waits for ever: Ctrl-C, a terminal that
// goes away, kill and timeout, and the signals that supervisors send.
const int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

// The connection of the session under way, or null.
std::atomic<Socket*> session_connection{nullptr};
static_assert(std::atomic<Socket*>::is_always_lock_free, "read in a signal handler");

// Records the first stop signal. The session looks at it before each receive; a signal that
// comes after that look, while the receive is about to wait, would be seen only once the host
// sends again, so receiving ends as well: the receive returns at once. One that comes after it
// while the program waits for the reader of its output (which it does as long as the reader
// needs, so that no byte is lost) ends the program at once by its default action: the way to
// give up on a reader that never reads.
void record_stop(int signal_number) {
    if (stop_signal == 0) {
        stop_signal = signal_number;
        if (Socket* connection = session_connection.load()) connection->shutdown_connection();
    } else {
        standard_output.give_up_on_reader(signal_number);
    }
}

// The stop signals as a set.
sigset_t stop_signal_set() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : STOP_SIGNALS) sigaddset(&stops, signal_number);
    return stops;
}

// Blocks the stop signals or lets them through again; before: the mask as it was, when not null.
void mask_stop_signals(int how, sigset_t* before = nullptr) {
    const sigset_t stops = stop_signal_set();
    sigprocmask(how, &stops, before);
}

// Catches the stop signals with handler: for the session record_stop, which only records the
// signal, and without SA_RESTART the receive that the session is blocked in fails at once. While
// the handler runs the other stop signals wait, so that the first one the kernel delivers is the
// one recorded. A signal that the program was started with ignored (nohup, a background job)
// stays ignored.
void catch_stop_signals(void (*handler)(int) = record_stop) {
    for (const int signal_number : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction stop {};
        stop.sa_handler = handler;
        stop.sa_mask = stop_signal_set();
        stop.sa_flags = 0;
        sigaction(signal_number, &stop, nullptr);
    }
}

// Ends the process by the signal that stopped the session, so that the parent sees that signal
// and not a status. Standard output has been written out and closed first: with standard output
// redirected, the end of it (the place where the script stuck) was still in the buffer.
[[noreturn]] void end_by(int signal_number) {
    // The others wait, blocked, while the handlers go back to their defaults: the process dies of
    // this one, whatever comes meanwhile.
    mask_stop_signals(SIG_BLOCK);
    for (const int s : STOP_SIGNALS) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == record_stop)
            std::signal(s, SIG_DFL);
    }
    sigset_t alone;
    sigemptyset(&alone);
    sigaddset(&alone, signal_number);
    sigprocmask(SIG_UNBLOCK, &alone, nullptr);
    std::raise(signal_number);
    // Not reached while the default action of a stop signal ends the process.
    std::_Exit(128 + signal_number);
}

// What the connection attempt of the options did, for connection_failure.
ConnectAttempt connect_attempt;

// Connects as the options say: without them exactly as the plain command line does, to the
// service "telnet" at the first IPv4 address of the host. Once an option is given, the host may
// also be an IPv6 address or a name of IPv6 addresses, and every address is tried in turn (IPv4
// first), within -t, in the family of -4 or -6. 0 or -1 with errno from the last attempt.
int connect_to_host(BufferedSocket& connection, const Options& options) {
    if (!options.given) return connection.connect_service(host_name, "telnet");
    connect_attempt =
        connection.connect_any(host_name, options.port, options.limits.timeout_ms, options.family);
    errno = connect_attempt.error;
    return connect_attempt.status;
}

// Where the session stood, for its messages: "pair K of M, FILE:LINE" (the line of the awaited
// pair's pattern) and, with awaited, " awaited" after the pair.
std::string position(const char* path, bool awaited) {
    std::string text = "pair " + std::to_string(next_trigger + 1) + " of " +
                       std::to_string(trigger_count) + (awaited ? " awaited" : "");
    const int32_t line = trigger_pattern_line(next_trigger);
    if (line > 0) text += std::string(", ") + path + ":" + std::to_string(line);
    return text;
}

// The secrets' masker, when -S gave any; it lives until the process ends.
Masker* masker = nullptr;

// What a message adds after the position: what came last (its secrets masked), and where the
// pattern came in the rest of the line of a firing, which is not searched.
std::string received(const SessionResult& result) {
    const std::string tail = message_tail(result.recent, result.recent_cut, masker);
    std::string text = "; last received: \"" + escape_text(tail.c_str()) + "\"";
    if (result.pattern_in_skipped_rest)
        text += "; it came in the rest of the line of the previous pair, which is not searched";
    return text;
}

// The message and status of the session's end. Without options only a close or a failed receive
// can end it, and both are status 0 without a message.
int report_end(const SessionResult& result, const char* path, const Options& options) {
    const bool pattern_awaited = next_trigger < trigger_count;
    const std::string pattern = pattern_awaited ? escape_text(triggers[next_trigger].pattern) : "";
    switch (result.end) {
    case SessionEnd::STOPPED:
        // A stop ends the process by its signal, whatever else was the case.
        return 0;
    case SessionEnd::FAILED: {
        const std::string text =
            escape_text(options.limits.failure_texts[static_cast<size_t>(result.failure_text)]);
        if (pattern_awaited)
            complain("failure text \"%s\" seen (%s)%s", text.c_str(), position(path, true).c_str(),
                     received(result).c_str());
        else
            complain("failure text \"%s\" seen after the script%s", text.c_str(),
                     received(result).c_str());
        return FAILURE_SEEN;
    }
    case SessionEnd::TIMED_OUT:
        complain("time-out: \"%s\" not seen within %s s (%s)%s", pattern.c_str(),
                 options.timeout_text.c_str(), position(path, false).c_str(),
                 received(result).c_str());
        return TIMED_OUT;
    case SessionEnd::SEND_TIMED_OUT: {
        const std::string where =
            pattern_awaited ? "(" + position(path, false) + ")" : "(after the script)";
        complain("time-out: the host took nothing for %s s while %s was being sent %s",
                 options.timeout_text.c_str(), result.sending_command ? "a command" : "an answer",
                 where.c_str());
        return TIMED_OUT;
    }
    case SessionEnd::BROKEN:
        if (options.every_pattern && pattern_awaited) {
            complain("the connection ended before \"%s\" was seen (%s): %s%s", pattern.c_str(),
                     position(path, false).c_str(), std::strerror(result.error),
                     received(result).c_str());
            return ENDED_EARLY;
        }
        if (options.given) complain("the connection failed: %s", std::strerror(result.error));
        return 0;
    case SessionEnd::CLOSED: break;
    }
    if (options.every_pattern && pattern_awaited) {
        complain("the connection ended before \"%s\" was seen (%s)%s", pattern.c_str(),
                 position(path, false).c_str(), received(result).c_str());
        return ENDED_EARLY;
    }
    return 0;
}

// Why the connection could not be made: the resolver's reason for a name it cannot turn into an
// address; an address of the family that -4 or -6 excludes; else the reason of the last address
// tried (error: the time-out's, or the error of its connect), after that address when the host
// was a name, since the name alone does not say which of its addresses it was.
std::string connection_failure(int error, const Options& options) {
    if (connect_attempt.lookup_status == LOOKUP_OTHER_FAMILY)
        return options.family == IpFamily::V4 ? "an IPv6 address, and -4 allows IPv4 only"
                                              : "an IPv4 address, and -6 allows IPv6 only";
    if (connect_attempt.lookup_status != 0)
        return lookup_error_text(connect_attempt.lookup_status, connect_attempt.lookup_error);
    const std::string reason = options.limits.timeout_ms > 0 && error == ETIMEDOUT
                                   ? "no answer within " + options.timeout_text + " s"
                                   : std::strerror(error);
    if (connect_attempt.literal) return reason;
    return connect_attempt.address + ": " + reason;
}

// The clean copy of -c, when one is asked for; finished when the session has ended, whatever
// ended it.
CleanCopy* clean_copy = nullptr;

// The transcript file of -o, when one is asked for; the session reached the host.
Transcript transcript;
bool transcript_connected = false;

// The temporary file of -o until the session catches the stop signals itself.
const char* volatile transcript_to_remove = nullptr;

// A stop signal before the session: the process dies of it as it would without -o, but without
// leaving the temporary file behind. The signal is blocked while its handler runs: it is taken,
// with its default action, as the handler returns.
void remove_transcript_and_stop(int signal_number) {
    if (const char* path = transcript_to_remove) unlink(path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// -o: the temporary file made, and the stop signals caught from the moment it is there (they
// wait, blocked, while it is made). 0, or -1 with errno as Transcript::open left it.
int open_transcript(const char* path) {
    sigset_t before;
    mask_stop_signals(SIG_BLOCK, &before);
    const int opened = transcript.open(path);
    const int error = errno;
    if (opened == 0) {
        transcript_to_remove = transcript.temporary_path();
        catch_stop_signals(remove_transcript_and_stop);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return opened;
}

int usage_error(const std::string& message);
int run_through_proxy(BufferedSocket& connection, const char* path, const Options& options);
SessionResult run_connected(BufferedSocket& connection, const Options& options);

// The commands as the log shows them (their secrets as ${NAME}), when -S put values in their
// place.
const std::vector<std::string>* shown_commands = nullptr;

// -l: the log opened, and its first line. 0, or USAGE_ERROR after its message.
int open_log(const char* path, const Options& options) {
    if (options.log_file == nullptr) return 0;
    const std::string why = event_log.open(options.log_file);
    if (!why.empty())
        return usage_error(std::string("cannot log to ") + options.log_file + ": " + why);
    std::string words;
    // Each word in quotes, as messages show texts, so that a word with a blank stays one.
    for (const std::string& word : options.words) words += " \"" + escape_text(word.c_str()) + "\"";
    event_log.event(std::string("quilder ") + QUILDER_VERSION + " " + escape_text(host_name) +
                    " port " + std::to_string(options.port) + " script " + escape_text(path) +
                    ", " + std::to_string(trigger_count) + " pairs, options" + words);
    return 0;
}

// -S: the commands' ${NAME} checked, the values read (ask last) and put in place in the commands,
// and the masker made. 0, or USAGE_ERROR after its message, which names the secret (and the
// script line) but never holds a value.
int take_secrets(const char* path, const Options& options) {
    if (options.secrets.empty()) return 0;
    std::vector<std::string> names;
    for (const SecretSource& source : options.secrets) names.push_back(source.name);
    for (int32_t i = 0; i < trigger_count; ++i) {
        const std::string why = check_secret_names(triggers[i].command, names);
        if (!why.empty())
            return usage_error(std::string(path) + ":" + std::to_string(trigger_command_line(i)) +
                               ": " + why);
    }
    std::vector<Secret> secrets(options.secrets.size());
    for (const bool asking : {false, true}) {
        for (size_t i = 0; i < options.secrets.size(); ++i) {
            const SecretSource& source = options.secrets[i];
            if ((source.source == "ask") != asking) continue;
            secrets[i].name = source.name;
            const std::string why = read_secret(source, host_name, &secrets[i].value);
            if (!why.empty()) return usage_error(why);
            // A core file would hold the value.
            prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        }
    }
    for (const Secret& secret : secrets) {
        if (secret.value.size() < SHORTEST_MASKED)
            complain(
                "secret %s is shorter than %zu bytes: it is sent, but not masked in what is "
                "written",
                secret.name.c_str(), SHORTEST_MASKED);
    }
    static std::vector<std::string> shown;
    for (int32_t i = 0; i < trigger_count; ++i) {
        shown.emplace_back(triggers[i].command);
        std::string sent;
        substitute_secrets(triggers[i].command, secrets, &sent);
        triggers[i].command = copy_text_or_abort(sent.c_str());
    }
    static Masker made(secrets, standard_output);
    masker = &made;
    shown_commands = &shown;
    event_log.set_secrets(secrets);
    return 0;
}

// The run from the connection object on: every path destroys the connection before it returns.
// Without options the two start-up failures are told on standard output, as they always have
// been; with options on standard error, with their reasons.
int run_script(const char* host, const char* path, const Options& options) {
    BufferedSocket connection("TEL");
    host_name = copy_text_or_abort(host);

    if (load_script(path) != 0) {
        if (!options.given) {
            standard_output.put_format("Data file %s error\n", path);
        } else {
            complain("cannot read the script %s: %s", path, std::strerror(errno));
        }
        return -1;
    }
    const int log_status = open_log(path, options);
    if (log_status != 0) return log_status;
    const int secrets_status = take_secrets(path, options);
    if (secrets_status != 0) return secrets_status;
    if (options.output_file != nullptr) {
        if (open_transcript(options.output_file) != 0) {
            complain("error writing %s: %s", options.output_file, std::strerror(errno));
            return OUTPUT_ERROR;
        }
        standard_output.set_interactive(false);
    }
    if (options.proxy_command != nullptr) return run_through_proxy(connection, path, options);
    if (connect_to_host(connection, options) != 0) {
        const int error = errno;
        if (!options.given) {
            standard_output.put_format("Connection to %s failed.\n", host_name);
        } else {
            complain("cannot connect to %s port %d: %s", escape_text(host_name).c_str(),
                     options.port, connection_failure(error, options).c_str());
        }
        return -1;
    }
    transcript_connected = true;
    // Several replies and commands may go out one after another between two receives; with
    // Nagle's algorithm on, each after the first would wait for the host's acknowledgement of the
    // one before. A failure changes nothing else.
    connection.set_no_delay();

    session_connection = &connection;
    catch_stop_signals();
    const SessionResult result = run_connected(connection, options);
    return report_end(result, path, options);
}

// -X: the session over the proxy command's standard input and output. The stop signals are
// caught before the command starts, so that no stop can leave it behind.
int run_through_proxy(BufferedSocket& connection, const char* path, const Options& options) {
    session_connection = &connection;
    catch_stop_signals();
    int far_end = -1;
    ProxyCommand proxy;
    const std::string why = connection.open_pair(&far_end) != 0
                                ? std::strerror(errno)
                                : proxy.start(options.proxy_text, host_name, options.port, far_end);
    if (!why.empty()) {
        session_connection = nullptr;
        complain("the proxy command could not be started: %s", why.c_str());
        return -1;
    }
    transcript_connected = true;
    const SessionResult result = run_connected(connection, options);
    // Our end closed, the command has its end of input; then it is given a moment, or none
    // after a stop signal.
    connection.close();
    const ProxyEnd end = proxy.finish(stop_signal != 0 ? 0 : PROXY_GRACE_MS);
    if (stop_signal != 0) return 0;
    const bool nothing_came = result.received == 0 && (result.end == SessionEnd::CLOSED ||
                                                       result.end == SessionEnd::BROKEN);
    if (nothing_came) {
        // As a connection that could not be made: no transcript of it is kept.
        transcript_connected = false;
        if (end.ended)
            complain("the proxy command closed its output before sending anything");
        else
            complain("the proxy command %s", proxy_end_text(end).c_str());
        return -1;
    }
    if (!end.ended && (!end.exited || end.status != 0))
        complain("the proxy command %s", proxy_end_text(end).c_str());
    return report_end(result, path, options);
}

// The session on a connection that has been made, and the end of its output stages.
SessionResult run_connected(BufferedSocket& connection, const Options& options) {
    SessionLimits limits = options.limits;
    static CleanCopy copy(standard_output);
    if (options.clean_copy) {
        clean_copy = &copy;
        limits.clean_copy = clean_copy;
    }
    if (event_log.active()) {
        limits.log = &event_log;
        limits.shown_commands = shown_commands;
    }
    if (masker != nullptr && !masker->empty()) {
        copy.set_masker(masker);
        limits.masker = masker;
        // Enough of the line for a tail of 64 bytes with a whole value in it.
        limits.recent_bytes = 128 + static_cast<int32_t>(masker->longest());
    }
    const SessionResult result = run_session(connection, limits);
    session_connection = nullptr;
    // The rest of the last line, and what the masker held back, before any message about the
    // end.
    if (clean_copy != nullptr) clean_copy->finish();
    if (masker != nullptr) masker->finish();
    return result;
}

// -o at the end of the run, before standard output is closed: a complete run (status 0, no stop)
// replaces FILE with the transcript, flushed to disk; any other leaves FILE as it was and keeps
// the transcript as FILE.failed, unless the host was never reached. The status, 74 when writing
// or replacing failed.
int finish_transcript(int status) {
    if (!transcript.active()) return status;
    const char* path = transcript.path().c_str();
    int error = 0;
    if (standard_output.flush() != 0 || transcript.sync() != 0) error = errno;
    if (error == 0 && status == 0 && stop_signal == 0) {
        if (transcript.replace() == 0) return 0;
        error = errno;
        if (!transcript.active()) {
            // Renamed: the file holds this run's whole transcript, only its folder's sync failed.
            complain("error writing %s: %s (the folder's sync; %s holds this run's transcript)",
                     path, std::strerror(error), path);
            return OUTPUT_ERROR;
        }
    }
    if (error != 0) complain("error writing %s: %s", path, std::strerror(error));
    if (!transcript_connected) {
        transcript.discard();
    } else if (transcript.keep_failed() == 0) {
        complain("%s kept; this run's transcript is in %s.failed", path, path);
    } else {
        complain("error writing %s.failed: %s", path, std::strerror(errno));
        transcript.discard();
        error = error != 0 ? error : EIO;
    }
    return error != 0 ? OUTPUT_ERROR : status;
}

int usage_error(const std::string& message) {
    complain("%s", message.c_str());
    std::fputs(USAGE, stderr);
    return USAGE_ERROR;
}

// quilder -n: the script is the only operand, or the second as in a run.
int check_only(char** argv, const Options& options) {
    const char* path = argv[options.first_operand + (options.operand_count >= 2 ? 1 : 0)];
    const ScriptCheck check = check_script(path);
    if (check.status < 0) {
        complain("cannot read the script %s: %s", path, check.error.c_str());
        return -1;
    }
    standard_output.put_text(check.listing.c_str());
    standard_output.put_text(options_listing(options).c_str());
    standard_output.flush();
    std::fputs(check.warnings.c_str(), stderr);
    return check.status;
}

// A command line that begins with an option.
int run_with_options(char** argv, const Options& options) {
    if (!options.error.empty()) return usage_error(options.error);
    if (options.help) {
        standard_output.put_text(USAGE);
        standard_output.put_text(
            "\noptions, before hostname (after file they are ignored, as every "
            "further argument is):\n");
        standard_output.put_text(options_help().c_str());
        standard_output.put_text("\n");
        standard_output.put_text(status_help().c_str());
        return 0;
    }
    if (options.version) {
        standard_output.put_format("quilder %s\n", QUILDER_VERSION);
        return 0;
    }
    if (options.check_only) {
        if (options.operand_count < 1) return usage_error("missing script operand");
        return check_only(argv, options);
    }
    if (options.operand_count < 2)
        return usage_error(options.operand_count == 0 ? "missing hostname and file operands"
                                                      : "missing file operand");
    return run_script(argv[options.first_operand], argv[options.first_operand + 1], options);
}

}  // namespace

int quilder_main(int argc, char** argv) {
    open_standard_descriptors();
    set_up_standard_output();

    const Options options = parse_options(argc, argv);
    int status = 0;
    if (options.given) {
        status = run_with_options(argv, options);
    } else if (argc < 3) {
        standard_output.put_text(USAGE);
    } else {
        status = run_script(argv[1], argv[2], options);
    }
    // The connection has been shut down and closed by now, as at every other end of the run.
    // Whatever the run's outcome, output that could not be written makes it fail; only a stop
    // signal wins over that. A transcript file has said so itself.
    const bool into_file = transcript.active();
    status = finish_transcript(status);
    const bool output_failed = standard_output.close() != 0 && !into_file;
    const int output_error = errno;
    if (stop_signal != 0) {
        event_log.event("end, stopped by signal " + std::to_string(stop_signal));
        event_log.finish();
        end_by(stop_signal);
    }
    if (output_failed) {
        complain("error writing standard output: %s", std::strerror(output_error));
        status = OUTPUT_ERROR;
    }
    event_log.event("end, status " + std::to_string(status & 0xFF));
    event_log.finish();
    return status;
}
