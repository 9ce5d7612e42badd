// The session loop in this process, over a loopback connection whose peer also receives the
// session's standard output: what the peer gets is the echo, the printed lines and the sent bytes
// in the very order the session produced them, so a command sent one byte early or late shows.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runner/script.h"
#include "runner/session.h"
#include "runner/telnet.h"
#include "sockets/buffered_socket.h"
#include "tests/model/session_model.h"
#include "tests/support/loopback.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

using session_model::Answers;
using session_model::Entry;
using session_model::Script;

const std::string IAC_IAC = {static_cast<char>(TN_IAC), static_cast<char>(TN_IAC)};
const std::string IAC_WILL_ECHO = {static_cast<char>(TN_IAC), static_cast<char>(TN_WILL),
                                   static_cast<char>(OPTION_ECHO)};

// Appends the script to the trigger table and makes it the awaited part, so that sessions of
// several tests can run one after another in one process.
void load(const Script& script) {
    skip_lines = 0;
    next_trigger = trigger_count;
    for (const Entry& e : script) add_trigger(e.pattern.c_str(), e.command.c_str(), e.skip_lines);
}

// Runs one session against peer, with standard output going to the peer too, and closes the
// connection after it.
void run_session_with_output_to(testing_support::LoopbackPeer& peer,
                                const SessionLimits& limits = {}) {
    BufferedSocket host("TEL");
    if (host.connect("127.0.0.1", peer.port()) != 0) {
        ADD_FAILURE() << "cannot connect to the loopback peer";
        return;
    }
    const int saved_output = dup(STDOUT_FILENO);
    dup2(host.get_descriptor(), STDOUT_FILENO);
    run_session(host, limits);
    dup2(saved_output, STDOUT_FILENO);
    close(saved_output);
    host.close();
}

// Runs one session on what the host sends and gives what the host received: standard output
// and the session's sends, interleaved as they happened: standard_output is interactive, as it is
// until the program sets it up, so the echo is written before every send and every receive.
std::string transcript(const Script& script, const std::string& from_host,
                       const SessionLimits& limits = {}) {
    load(script);
    testing_support::LoopbackPeer peer(
        [&from_host](int fd) { testing_support::send_bytes(fd, from_host); });
    run_session_with_output_to(peer, limits);
    return peer.received();
}

// Failure texts and pager prompts as a session takes them.
SessionLimits limits_of(const Answers& answers) {
    SessionLimits limits;
    for (const std::string& text : answers.failures) limits.failure_texts.push_back(text.c_str());
    for (const std::string& text : answers.prompts) limits.pager_prompts.push_back(text.c_str());
    return limits;
}

// What the session's model says the host receives: the printed bytes and the sends in order.
std::string plain_search_transcript(const Script& script, const std::string& from_host,
                                    const Answers& answers = {}) {
    return session_model::run(script, from_host, answers).transcript;
}

struct Row {
    const char* name;
    Script script;
    std::string from_host;
};

const std::string FULL_LINE = "y" + std::string("S") + std::string(4093, 'x');

const Row ROWS[] = {
    {"overlapping_prefixes",
     {{"aab", "1", 1}, {"abab", "2", 1}, {"aaa", "3", 1}},
     "aaab\nabaabab\naaaa\n"},
    {"fallback_inside_the_pattern",
     {{"abcabd", "1", 1}, {"abcabd", "2", 1}},
     "abcabcabd\nabcababcabd\n"},
    {"next_pattern_already_in_the_line_fires_at_the_next_byte",
     {{"c", "1", 0}, {"a", "2", 0}, {"b", "3", 0}},
     std::string("abc\0d", 5)},
    {"next_pattern_already_in_the_line_is_lost_at_the_line_end",
     {{"c", "1", 0}, {"a", "2", 1}},
     "abc\nxa\n"},
    {"empty_patterns_fire_on_consecutive_bytes",
     {{"", "1", 0}, {"", "2", 0}, {"", "3", 1}},
     std::string("\x80\0z\nq", 5)},
    {"skip_two_line_ends", {{"go", "1", 2}, {"", "2", 1}}, "go\nno\nyes\n"},
    {"pattern_spans_iac_sequences",
     {{"a\xFF"
       "b",
       "1", 1}},
     "a" + IAC_WILL_ECHO + IAC_IAC + "\x7F" + "b\n"},
    {"pattern_at_the_end_of_an_overlong_line", {{"ab", "1", 1}}, std::string(5000, 'a') + "b"},
    // At the firing of "Q" the line's newest 4095 bytes still begin with "S"; the next byte
    // pushes it out, so "S" must not fire until it comes again.
    {"match_pushed_out_of_an_overlong_line_no_longer_counts",
     {{"Q", "1", 0}, {"S", "2", 1}},
     FULL_LINE + "Qz" + "S\n"},
    // Of the overlapping matches of "SS" in "SSS", the later one is still in the line.
    {"overlapping_match_outlives_the_one_pushed_out",
     {{"Q", "1", 0}, {"SS", "2", 1}},
     "ySSS" + std::string(4091, 'x') + "Qz\n"},
    {"match_kept_in_an_overlong_line_still_counts",
     {{"Q", "1", 0}, {"x", "2", 1}},
     FULL_LINE + "Qz\n"},
    {"pattern_of_4095_bytes_fits",
     {{std::string(4095, 'a'), "1", 1}},
     std::string(6000, 'a') + "\n"},
    {"pattern_longer_than_the_line_never_fires",
     {{std::string(4096, 'a'), "1", 1}},
     std::string(6000, 'a') + "\n"},
};

class SameFiringsAsPlainSearch : public testing::TestWithParam<Row> {};

TEST_P(SameFiringsAsPlainSearch, Table) {
    const Row& row = GetParam();
    EXPECT_EQ(transcript(row.script, row.from_host),
              plain_search_transcript(row.script, row.from_host));
}

INSTANTIATE_TEST_SUITE_P(Session, SameFiringsAsPlainSearch, testing::ValuesIn(ROWS),
                         testing_rows::RowName());

// A random stream from the host over a small alphabet ("a" and "b"), so that partial matches
// abound, with now and then a line end, a byte that never joins the line, IAC IAC, IAC WILL ECHO
// and, with nul_and_long_lines, a NUL and a line long enough to push bytes out of line_buffer.
// pick(n) gives a number from 0 to n - 1.
std::string random_host_stream(const std::function<int(int)>& pick, bool nul_and_long_lines) {
    std::string from_host;
    for (int n = 50 + pick(300); n > 0; --n) {
        const int kind = pick(40);
        if (kind < 2 || (kind == 2 && !nul_and_long_lines))
            from_host += '\n';
        else if (kind == 2)
            from_host += '\0';
        else if (kind == 3)
            from_host += '\x80';
        else if (kind == 4)
            from_host += IAC_IAC;
        else if (kind == 5)
            from_host += IAC_WILL_ECHO;
        else if (kind == 6 && nul_and_long_lines && pick(10) == 0)
            from_host += std::string(static_cast<size_t>(4000 + pick(12000)), 'a');
        else
            from_host += "ab"[pick(2)];
    }
    return from_host;
}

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
        const std::string from_host = random_host_stream(pick, true);
        const std::string expected = plain_search_transcript(script, from_host);
        ASSERT_EQ(transcript(script, from_host), expected) << "round " << round;
    }
}

// The same with failure texts and pager prompts of the same few bytes: each answered at the very
// byte that completes it, in the block path and the single-byte path alike, before the pattern.
TEST(SessionAnswers, RandomSessionsAnswerAsPlainSearch) {
    std::mt19937 random(18);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string text_bytes = "aab\xFF";
    auto text = [&]() {
        std::string t(static_cast<size_t>(1 + pick(4)), ' ');
        for (char& byte : t) byte = text_bytes[static_cast<size_t>(pick(4))];
        return t;
    };
    for (int round = 0; round < 300; ++round) {
        Script script;
        for (int e = 1 + pick(3); e > 0; --e)
            script.push_back({text() + text(), "c" + std::to_string(e), pick(2)});
        Answers answers;
        for (int n = pick(3); n > 0; --n) answers.failures.push_back(text() + text() + text());
        for (int n = 1 + pick(3); n > 0; --n) answers.prompts.push_back(text());
        const std::string from_host = random_host_stream(pick, false);
        const std::string expected = plain_search_transcript(script, from_host, answers);
        ASSERT_EQ(transcript(script, from_host, limits_of(answers)), expected) << "round " << round;
    }
}

// --- Blocks ----------------------------------------------------------------------------------

// The host sends its stream in pieces, each received by the session in a receive of its own: after
// each piece the host waits until it has got back what the piece makes the session print and
// send (shown), so the session has taken the whole piece and waits in its next receive when the
// next piece goes out. in_order tells whether every piece's part came before the next was sent.
std::string transcript_in_pieces(const Script& script, const std::vector<std::string>& pieces,
                                 const std::vector<std::string>& shown, bool* in_order) {
    load(script);
    std::string seen;
    *in_order = true;
    testing_support::LoopbackPeer peer([&](int fd) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            testing_support::send_bytes(fd, pieces[i]);
            const std::string part = testing_support::receive_exactly(fd, shown[i].size(), 10000);
            if (part != shown[i]) *in_order = false;
            seen += part;
        }
    });
    run_session_with_output_to(peer);
    return seen + peer.received();
}

struct PiecesRow {
    const char* name;
    Script script;
    std::vector<std::string> pieces;
    std::vector<std::string> shown;  // what the host gets back for each piece
};

const PiecesRow PIECES[] = {
    // The command goes out at the byte that completes the pattern, before the rest of the block
    // is echoed; the rest of that line is skipped, and the next lines of the same block are
    // searched for the next pattern.
    {"pattern_in_the_middle_of_a_block_with_more_lines_after_it",
     {{"login: ", "admin", 1}, {"word: ", "secret", 1}},
     {"Welcome\r\nlogin: x word: \r\npassword: ok\r\n$ "},
     {"Welcome\r\nlogin: admin\r\nx word: \r\npassword: secret\r\nok\r\n$ "}},
    {"command_sequence_split_after_iac",
     {},
     {"ab\xFF",
      "\xFD\x18"
      "cd"},
     {"ab",
      "\xFF\xFC\x18"
      "cd"}},
    {"command_sequence_split_before_the_option",
     {},
     {"ab\xFF\xFB",
      "\x18"
      "cd\xFF",
      "\xF1"},
     {"ab",
      "\xFF\xFE\x18"
      "cd",
      "Command 241\n"}},
    {"iac_iac_split",
     {{"a\xFF"
       "b",
       "hit", 1}},
     {"xa\xFF",
      "\xFF"
      "b\n"},
     {"xa",
      "\xFF"
      "bhit\r\n\n"}},
    // The CR stays in the line until the LF of the next block empties it; the empty pattern then
    // fires at that LF.
    {"cr_lf_split",
     {{"ok\r", "1", 1}, {"", "2", 1}},
     {"say ok\r", "\nmore\n"},
     {"say ok\r1\r\n", "\n2\r\nmore\n"}},
    {"pattern_split",
     {{"login: ", "admin", 1}},
     {"Welcome\r\nlog", "in: "},
     {"Welcome\r\nlog", "in: admin\r\n"}},
    // The command goes out before the session waits for the next block.
    {"block_ends_at_the_patterns_last_byte",
     {{"$ ", "ls", 1}, {"$ ", "exit", 1}},
     {"motd\r\n$ ", "ls\r\nfile\r\n$ "},
     {"motd\r\n$ ls\r\n", "ls\r\nfile\r\n$ exit\r\n"}},
};

class ReceivedInPieces : public testing::TestWithParam<PiecesRow> {};

TEST_P(ReceivedInPieces, Table) {
    const PiecesRow& row = GetParam();
    bool in_order = false;
    std::string expected;
    for (const std::string& part : row.shown) expected += part;
    EXPECT_EQ(transcript_in_pieces(row.script, row.pieces, row.shown, &in_order), expected);
    EXPECT_TRUE(in_order) << "a piece's output or command came only after the next piece";
}

INSTANTIATE_TEST_SUITE_P(Session, ReceivedInPieces, testing::ValuesIn(PIECES),
                         testing_rows::RowName());

void record_stop(int signal_number) { stop_signal = signal_number; }

// A stop signal that comes while the session sends a command in the middle of a block: that
// command is still sent whole, no later one goes out, the rest of the block is still echoed, and
// no receive follows. The command is far larger than the sockets hold, so the session is still
// sending when the host, having read part of it, sends the signal. rest is the block after the
// firing; what the host received is compared with what it must receive.
void stop_in_the_middle_of_a_block(const std::string& rest, const SessionLimits& limits) {
    struct sigaction stop {};
    stop.sa_handler = record_stop;
    sigemptyset(&stop.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &stop, &before), 0);
    const pthread_t session_thread = pthread_self();

    const std::string command(16 << 20, 'c');
    load({{"go", command, 1}, {"second", "never", 1}});
    const std::string block = "go" + rest;
    std::string seen;
    testing_support::LoopbackPeer peer([&](int fd) {
        testing_support::send_bytes(fd, block);
        seen = testing_support::receive_exactly(fd, 1 << 20, 10000);
        pthread_kill(session_thread, SIGUSR1);
        // Without a half-close, so that a receive after the stop would wait for ever (and the
        // test's time limit would end it): the session must end by itself.
        char chunk[65536];
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
            seen.append(chunk, static_cast<size_t>(n));
    });
    run_session_with_output_to(peer, limits);
    const int32_t fired = next_trigger;
    const int stopped_by = stop_signal;
    stop_signal = 0;
    sigaction(SIGUSR1, &before, nullptr);

    EXPECT_EQ(stopped_by, SIGUSR1);
    EXPECT_EQ(fired, trigger_count - 1);
    const std::string received = seen + peer.received();
    EXPECT_TRUE(received == "go" + command + "\r\n" + rest)
        << received.size() << " bytes, ending in " << received.substr(received.size() - 40);
}

TEST(SessionStop, InTheMiddleOfABlockSendsNothingMoreAndEchoesTheRest) {
    stop_in_the_middle_of_a_block("\nrest of the block\nsecond\n", {});
}

// After the stop, a pager prompt gets no space and a failure text does not cut the rest of the
// block off: the stop ends the session.
TEST(SessionStop, FailureTextsAndPagerPromptsAfterItChangeNothing) {
    SessionLimits limits;
    limits.failure_texts = {"Login invalid"};
    limits.pager_prompts = {" --More-- "};
    stop_in_the_middle_of_a_block("\nrest --More--  of % Login invalid\nsecond\n", limits);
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
