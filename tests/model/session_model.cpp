/*
 * Replays a host's byte stream and records what the session prints and sends. over separates
 * telnet sequences from data; data hands text bytes to join, which extends the line and checks it
 * for failure texts and prompts, and then searches it for the awaited pattern. print and send both
 * append to the transcript, so the order of their calls is the order recorded.
 */
#include "tests/model/session_model.h"

#include "runner/telnet.h"

namespace session_model {

namespace {

constexpr size_t LINE_KEPT = 4095;

bool ends_with_one_of(const std::string& line, const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

class Run {
public:
    Run(const Script& entries, const Answers& texts) : script(entries), answers(texts) {}

    Outcome over(std::string_view stream) {
        for (size_t at = 0; at < stream.size() && !failed;) {
            const int byte = static_cast<unsigned char>(stream[at++]);
            if (byte != TN_IAC) {
                data(byte);
                continue;
            }
            if (at == stream.size()) break;
            const int verb = static_cast<unsigned char>(stream[at++]);
            if (verb == TN_IAC) {
                // Bypasses data, so a pattern completed by this byte waits for the next data byte,
                // and is missed if that is an LF.
                join(static_cast<char>(TN_IAC));
            } else if (verb >= TN_WILL && verb <= TN_DONT) {
                if (at == stream.size()) break;
                const int option = static_cast<unsigned char>(stream[at++]);
                if (verb == TN_DO)
                    send({static_cast<char>(TN_IAC), static_cast<char>(TN_WONT),
                          static_cast<char>(option)});
                if (verb == TN_WILL && option != OPTION_ECHO && option != OPTION_SUPPRESS_GO_AHEAD)
                    send({static_cast<char>(TN_IAC), static_cast<char>(TN_DONT),
                          static_cast<char>(option)});
            } else {
                print("Command " + std::to_string(verb) + "\n");
            }
        }
        return outcome;
    }

private:
    void data(int byte) {
        if (byte == '\n') {
            print("\n");
            line.clear();
            if (skip != 0) --skip;
        } else if (byte >= 1 && byte <= 126) {
            join(static_cast<char>(byte));
            if (failed) return;
        }
        // Bytes 0 and 127 to 254 join nothing but still reach this search. At most one entry fires
        // per byte; with no lines to skip, the next may match the same line one byte later.
        const size_t next = static_cast<size_t>(outcome.fired);
        if (skip != 0 || next >= script.size()) return;
        if (line.find(script[next].pattern) == std::string::npos) return;
        send(script[next].command + "\r\n");
        // With 2, the LF that ends the current line leaves 1 and the following LF leaves 0, so one
        // whole line is passed over.
        skip = script[next].skip_lines;
        ++outcome.fired;
    }

    void join(char byte) {
        print(std::string(1, byte));
        if (line.size() == LINE_KEPT) line.erase(0, 1);
        line += byte;
        // A failure rules out the space here, the command in data and the rest of the stream in
        // over.
        failed = ends_with_one_of(line, answers.failures);
        if (!failed && ends_with_one_of(line, answers.prompts)) send(" ");
    }

    void print(const std::string& text) {
        outcome.printed += text;
        outcome.transcript += text;
    }

    void send(const std::string& bytes) {
        outcome.replies += bytes;
        outcome.transcript += bytes;
    }

    const Script& script;
    const Answers& answers;
    std::string line;
    int32_t skip = 0;
    bool failed = false;
    Outcome outcome;
};

}  // namespace

Outcome run(const Script& script, std::string_view from_host, const Answers& answers) {
    return Run(script, answers).over(from_host);
}

}  // namespace session_model
