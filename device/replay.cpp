#include "device/replay.h"

#include <cstdio>

#include "device/session_log.h"
#include "runner/escape.h"
#include "runner/options.h"
#include "runner/telnet.h"

namespace {

// The run was made with -S: its commands' ${NAME} are secrets. The words are read as quilder
// reads its options: letters without a value may share a word, and an option's value (the rest
// of its word, or the next word) is no option, so that -a -S is a failure text.
bool with_secrets(const LogLine& start) {
    const std::vector<std::string> words = log_start_words(start);
    for (size_t w = 0; w < words.size(); ++w) {
        const std::string& word = words[w];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-' || word[1] == '-') continue;
        for (size_t i = 1; i < word.size(); ++i) {
            if (word[i] == 'S') return true;
            const OptionRow* option = option_row(word[i]);
            if (option == nullptr) break;
            if (option->value_name != nullptr) {
                if (i + 1 == word.size()) ++w;
                break;
            }
        }
    }
    return false;
}

std::string escaped(const std::string& bytes) {
    std::string text;
    escape_bytes(bytes.data(), bytes.size(), false, text);
    return "\"" + text + "\"";
}

// A limit in milliseconds as seconds, the way -t takes it: "5", "0.5", "1.25".
std::string seconds_text(int32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return text;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    text += fraction;
    while (text.back() == '0') text.pop_back();
    return text;
}

std::string expected_text(const ReplayStep& step) {
    std::string text;
    for (const ReplayPart& part : step.parts) {
        if (part.any_line) {
            text += "(any line)";
        } else {
            escape_bytes(part.bytes.data(), part.bytes.size(), false, text);
        }
    }
    return "\"" + text + "\"";
}

}  // namespace

std::string read_replay(const std::string& log_text, const std::string& log_name,
                        std::vector<ReplayStep>* steps) {
    steps->clear();
    std::vector<LogLine> lines;
    const std::string why = read_log_lines(log_text, &lines);
    if (!why.empty()) return log_name + ": " + why;
    if (lines.empty() || !is_log_start(lines.front()))
        return log_name + ":1: not the start of a run of quilder -l";
    const LogDollars sent_dollars =
        with_secrets(lines.front()) ? LogDollars::SECRETS : LogDollars::PLAIN;
    for (size_t i = 1; i < lines.size(); ++i) {
        const LogLine& line = lines[i];
        const std::string where = log_name + ":" + std::to_string(i + 1) + ": ";
        if (is_log_start(line)) break;
        if (line.mark == "#") continue;
        std::string bytes;
        std::vector<LogPiece> pieces;
        const bool received = line.mark == "<" || line.mark == "!<";
        std::string fault;
        if (line.mark == "<" || line.mark == ">") {
            fault =
                read_log_text(line.text, received ? LogDollars::RECEIVED : sent_dollars, &pieces);
        } else {
            fault = read_log_telnet(line.text, &bytes);
            pieces.push_back({bytes, ""});
        }
        if (!fault.empty()) return where + fault;
        if (received) {
            if (steps->empty() || !steps->back().send) steps->push_back({true, "", {}, 0, ""});
            for (const LogPiece& piece : pieces) {
                if (!piece.name.empty()) {
                    steps->back().bytes += "${" + piece.name + "}";
                    continue;
                }
                for (const char byte : piece.bytes) {
                    // The log holds the data byte 255 that an IAC IAC stood for.
                    if (line.mark == "<" && byte == static_cast<char>(TN_IAC))
                        steps->back().bytes += static_cast<char>(TN_IAC);
                    steps->back().bytes += byte;
                }
            }
            continue;
        }
        ReplayStep step;
        step.line = i + 1;
        step.text = line.mark + " " + line.text;
        for (const LogPiece& piece : pieces)
            step.parts.push_back({piece.bytes, !piece.name.empty()});
        steps->push_back(step);
    }
    return "";
}

namespace {

// Matches one expected step against what comes from *taken on. "" once it is all there, with
// *taken past it.
class StepMatch {
public:
    StepMatch(const ReplayStep& expected, const std::string& record, size_t from)
        : step(expected), received(record), start(from), at(from) {}

    // True when what has come so far still fits; *done once the whole step has come.
    bool fits(bool* done) {
        while (part < step.parts.size()) {
            const ReplayPart& expected = step.parts[part];
            if (expected.any_line) {
                while (at < received.size() && received[at] != '\r' && received[at] != '\n') ++at;
                // Any line ends where its line end is: only then does the next part begin.
                if (at == received.size()) break;
                ++part;
                continue;
            }
            while (offset < expected.bytes.size() && at < received.size()) {
                if (received[at] != expected.bytes[offset]) return false;
                ++at;
                ++offset;
            }
            if (offset < expected.bytes.size()) break;
            ++part;
            offset = 0;
        }
        *done = part == step.parts.size();
        return true;
    }
    size_t end() const { return at; }
    // What came for the step, up to the byte that did not fit (included) or all there is.
    std::string came(bool with_next) const {
        return received.substr(start, at - start + (with_next && at < received.size() ? 1 : 0));
    }

private:
    const ReplayStep& step;
    const std::string& received;
    const size_t start;
    size_t at;
    size_t part = 0;
    size_t offset = 0;
};

}  // namespace

std::string play_replay(const std::vector<ReplayStep>& steps, const std::string& log_name,
                        HostConnection& connection, const std::string& received, int32_t limit_ms) {
    size_t taken = 0;
    size_t last_line = 0;
    for (const ReplayStep& step : steps) {
        if (step.send) {
            if (!connection.send(step.bytes))
                return log_name + ": the connection failed while the replay was sending";
            continue;
        }
        last_line = step.line;
        const std::string where =
            log_name + ":" + std::to_string(step.line) + ": expected " + expected_text(step);
        StepMatch match(step, received, taken);
        const HostClock::time_point deadline = host_deadline(limit_ms);
        for (;;) {
            bool done = false;
            if (!match.fits(&done)) return where + ", came " + escaped(match.came(true));
            if (done) break;
            if (connection.ended())
                return where + ", the connection ended after " + escaped(match.came(false));
            if (host_ms_until(deadline) == 0)
                return where + ", came " + escaped(match.came(false)) + " and then nothing for " +
                       seconds_text(limit_ms) + " s";
            connection.receive_for(host_ms_until(deadline));
        }
        taken = match.end();
    }
    // The log is done: the device closes, and the client ends without sending more.
    connection.close_orderly(limit_ms);
    if (received.size() > taken)
        return log_name + ":" + std::to_string(last_line) + ": the log ends there, came " +
               escaped(received.substr(taken));
    return "";
}
