// The session loop in this process, over a loopback connection whose peer also receives the
// session's standard output: what the peer gets is the echo, the printed lines and the sent bytes
// in the very order the session produced them, so a command sent one byte early or late shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runner/script.h"
#include "runner/session.h"
#include "sockets/buffered_socket.h"
#include "tests/support/loopback.h"

namespace {

struct Entry {
    std::string pattern, command;
    int32_t skip_lines;
};
using Script = std::vector<Entry>;

const std::string IAC_IAC = "\xFF\xFF";
const std::string IAC_WILL_ECHO = "\xFF\xFB\x01";

// Appends the script to the trigger table and makes it the awaited part, so that sessions of
// several tests can run one after another in one process.
void load(const Script& script) {
    skip_lines = 0;
    next_trigger = trigger_count;
    for (const Entry& e : script) add_trigger(e.pattern.c_str(), e.command.c_str(), e.skip_lines);
}

// Runs one session on what the host sends and gives what the host received: standard output
// and the session's sends, interleaved as they happened. Standard output is unbuffered (main).
std::string transcript(const Script& script, const std::string& from_host) {
    load(script);
    testing_support::LoopbackPeer peer(
        [&from_host](int fd) { testing_support::send_bytes(fd, from_host); });
    BufferedSocket host("TEL");
    if (host.connect("127.0.0.1", peer.port()) != 0) {
        ADD_FAILURE() << "cannot connect to the loopback peer";
        return "";
    }
    const int saved_output = dup(STDOUT_FILENO);
    dup2(host.get_descriptor(), STDOUT_FILENO);
    run_session(host);
    dup2(saved_output, STDOUT_FILENO);
    close(saved_output);
    host.close();
    return peer.received();
}

// The session as a plain search of the whole line after every data byte would run it, on a
// stream of data bytes, IAC IAC and IAC WILL ECHO. The line keeps its newest 4095 bytes.
std::string plain_search_transcript(const Script& script, const std::string& from_host) {
    std::string line, out;
    int32_t skip = 0;
    size_t next = 0;
    auto add = [&line, &out](char byte) {
        out += byte;
        if (line.size() == 4095) line.erase(0, 1);
        line += byte;
    };
    for (size_t i = 0; i < from_host.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(from_host[i]);
        if (byte == 255) {
            if (static_cast<unsigned char>(from_host[++i]) == 255) add('\xFF');
            else ++i;
            continue;
        }
        if (byte >= 1 && byte <= 126) add(static_cast<char>(byte));
        if (byte == '\n') {
            line.clear();
            if (skip != 0) --skip;
        }
        if (skip == 0 && next < script.size() &&
            std::strstr(line.c_str(), script[next].pattern.c_str()) != nullptr) {
            out += script[next].command + "\r\n";
            skip = script[next].skip_lines;
            ++next;
        }
    }
    return out;
}

struct Row {
    const char* name;
    Script script;
    std::string from_host;
};

const std::string kFullLine = "y" + std::string("S") + std::string(4093, 'x');

const Row kRows[] = {
    {"overlapping_prefixes", {{"aab", "1", 1}, {"abab", "2", 1}, {"aaa", "3", 1}},
     "aaab\nabaabab\naaaa\n"},
    {"fallback_inside_the_pattern", {{"abcabd", "1", 1}, {"abcabd", "2", 1}},
     "abcabcabd\nabcababcabd\n"},
    {"next_pattern_already_in_the_line_fires_at_the_next_byte",
     {{"c", "1", 0}, {"a", "2", 0}, {"b", "3", 0}}, std::string("abc\0d", 5)},
    {"next_pattern_already_in_the_line_is_lost_at_the_line_end",
     {{"c", "1", 0}, {"a", "2", 1}}, "abc\nxa\n"},
    {"empty_patterns_fire_on_consecutive_bytes", {{"", "1", 0}, {"", "2", 0}, {"", "3", 1}},
     std::string("\x80\0z\nq", 5)},
    {"skip_two_line_ends", {{"go", "1", 2}, {"", "2", 1}}, "go\nno\nyes\n"},
    {"pattern_spans_iac_sequences", {{"a\xFF" "b", "1", 1}},
     "a" + IAC_WILL_ECHO + IAC_IAC + "\x7F" + "b\n"},
    {"pattern_at_the_end_of_an_overlong_line", {{"ab", "1", 1}}, std::string(5000, 'a') + "b"},
    // At the firing of "Q" the line's newest 4095 bytes still begin with "S"; the next byte
    // pushes it out, so "S" must not fire until it comes again.
    {"match_pushed_out_of_an_overlong_line_no_longer_counts", {{"Q", "1", 0}, {"S", "2", 1}},
     kFullLine + "Qz" + "S\n"},
    // Of the overlapping matches of "SS" in "SSS", the later one is still in the line.
    {"overlapping_match_outlives_the_one_pushed_out", {{"Q", "1", 0}, {"SS", "2", 1}},
     "ySSS" + std::string(4091, 'x') + "Qz\n"},
    {"match_kept_in_an_overlong_line_still_counts", {{"Q", "1", 0}, {"x", "2", 1}},
     kFullLine + "Qz\n"},
    {"pattern_of_4095_bytes_fits", {{std::string(4095, 'a'), "1", 1}},
     std::string(6000, 'a') + "\n"},
    {"pattern_longer_than_the_line_never_fires", {{std::string(4096, 'a'), "1", 1}},
     std::string(6000, 'a') + "\n"},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SameFiringsAsPlainSearch : public testing::TestWithParam<Row> {};

TEST_P(SameFiringsAsPlainSearch, Table) {
    const Row& row = GetParam();
    EXPECT_EQ(transcript(row.script, row.from_host),
              plain_search_transcript(row.script, row.from_host));
}

INSTANTIATE_TEST_SUITE_P(Session, SameFiringsAsPlainSearch, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& p) {
                             return std::string(p.param.name);
                         });

// Streams over a small alphabet, so that partial matches abound, with now and then a line long
// enough to push bytes out of line_buffer.
TEST(SessionMatching, RandomScriptsFireAsPlainSearch) {
    std::mt19937 random(20240605);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string pattern_bytes = "aab\xFF";
    for (int round = 0; round < 300; ++round) {
        Script script;
        const int entries = 1 + pick(4);
        for (int e = 0; e < entries; ++e) {
            std::string pattern;
            for (int n = pick(5); n > 0; --n) pattern += pattern_bytes[pick(4)];
            script.push_back({pattern, "c" + std::to_string(e), pick(3)});
        }
        std::string from_host;
        for (int n = 50 + pick(300); n > 0; --n) {
            const int kind = pick(40);
            if (kind < 2) from_host += '\n';
            else if (kind == 2) from_host += '\0';
            else if (kind == 3) from_host += '\x80';
            else if (kind == 4) from_host += IAC_IAC;
            else if (kind == 5) from_host += IAC_WILL_ECHO;
            else if (kind == 6 && pick(10) == 0) from_host += std::string(4000 + pick(12000), 'a');
            else from_host += "ab"[pick(2)];
        }
        const std::string expected = plain_search_transcript(script, from_host);
        ASSERT_EQ(transcript(script, from_host), expected) << "round " << round;
    }
}

TEST(SessionLine, OverlongLineKeepsItsNewestBytes) {
    std::string line;
    // Long enough for the kept window to wrap round its store twice.
    for (int i = 0; i < 20011; ++i) line += static_cast<char>('a' + i % 26);
    transcript({}, line);
    EXPECT_EQ(line_end - line_buffer, 4095);
    EXPECT_EQ(std::string(line_buffer), line.substr(20011 - 4095));
}

TEST(SessionTrace, NegotiationIsTracedBeforeAnyReply) {
    trace_negotiation = 1;
    const std::string got =
        transcript({}, "\xFF\xFB\x01\xFF\xFD\x01\xFF\xFC\x05\xFF\xFE\xFF\xFF\xFB\x25\xFF\xF1");
    trace_negotiation = 0;
    EXPECT_EQ(got,
              "IAC WILL  001\n"
              "IAC DO    001\n\xFF\xFC\x01"
              "IAC WONT  005\n"
              "IAC DONT  255\n"
              "IAC WILL  037\n\xFF\xFE\x25"
              "Command 241\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is written: every printf of the session reaches the descriptor at once,
    // in order with its sends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
