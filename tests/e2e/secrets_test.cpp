// Secrets (-S NAME=SOURCE), end to end: each source, each refusal (a usage error before the host
// is contacted), the value sent exactly where a command says ${NAME}, and the value never written
// in the clear: not in the transcript, the -o files, the clean copy, the messages or the -n
// listing, however the host's echo of it comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/rows.h"

namespace {

using testing_rows::operator<<;

// Exit status of a refused command line. The tests that expect it also expect the message and then
// USAGE_TEXT, and no contact with a host.
constexpr int USAGE_ERROR = 64;

// The secret of most tests, the variable that holds it and the -S that names it.
const char VALUE[] = "secret-value";
// VARIABLE is what the tests set and FROM_VARIABLE is what the program is told to read, so both
// must spell the same variable. Some table rows below spell it out again, so a new name has to be
// changed there too.
const char VARIABLE[] = "QUILDER_TEST_SECRET";
const char FROM_VARIABLE[] = "pw=env:QUILDER_TEST_SECRET";
// A variable that no test sets.
const char UNSET[] = "QUILDER_TEST_UNSET";

// A login: the password is the secret pw.
const char LOGIN[] = "<\"Password: \"\n>\"${pw}\"\n<\"# \"\n>\"exit\"\n";

// Makes a file at path with text and exactly mode (whatever the umask), its folders first.
void put_file(const std::string& path, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Opened as 0600 whatever mode asks for. The rights are checked at open, so the text can still
    // be written through this descriptor when the file ends up as 0400.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT leaves this helper only, and needs a function that returns void; the test
    // that called it goes on.
    ASSERT_GE(descriptor, 0) << "cannot make " << path;
    EXPECT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The mode given to open is cut by the umask, but the one given to fchmod is not. Under a
    // umask of 077 a file opened as 0644 would come out as 0600, and the rows about files open to
    // others would test nothing.
    EXPECT_EQ(fchmod(descriptor, mode), 0);
    close(descriptor);
}

// text with every occurrence of word replaced by by.
std::string replaced(std::string text, const std::string& word, const std::string& by) {
    // The search goes on behind the inserted text, so by may contain word. For "a\nb" with "\n"
    // replaced by "\r\n", the LF is found at 1, the text becomes "a\r\nb" and the next search
    // starts at 3; starting at 1 again would find the same LF for ever. word must not be empty, as
    // an empty one is found at every position and the loop would not end.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
        text.replace(at, word.size(), by);
    return text;
}

// What a terminal shows of text: each LF as CR LF.
std::string as_shown(const std::string& text) { return replaced(text, "\n", "\r\n"); }

// The host of LOGIN: asks for the password, wants value, answers with echo (the host's echo of
// what was typed, then its prompt) and wants exit.
std::vector<HostStep> login_host(const std::string& value, const HostStep& echo) {
    // The echo is a step and not a text, so that a caller can choose whether it comes in one piece
    // or byte by byte. It has to end with "# ", the second pattern of LOGIN, or exit is not sent
    // and the host waits for it.
    return {host_send("Password: "), host_expect(value + "\r\n"), echo, host_expect("exit\r\n"),
            host_close()};
}

// --- Where the value comes from ------------------------------------------------------------------

struct SourceRow {
    const char* name;
    // The folder is known only while a test runs, but the table is built before that, hence the
    // word DIR in its place.
    std::string source;  // after "pw="; DIR stands for the test's folder
    std::string path;    // the file to make (DIR as above), or ""
    std::string text;    // the file's content
    // Used only when path is not empty; the environment rows give 0.
    mode_t mode;
    // Kept apart from text because the two differ: from "secret-value\r\nsecond line\r\n" just
    // "secret-value" must arrive.
    std::string sent;  // what the host must receive for ${pw}
};

const SourceRow SOURCES[] = {
    {"environment", "env:QUILDER_TEST_SECRET", "", "", 0, VALUE},
    {"environment_bytes_as_they_are", "env:QUILDER_TEST_ODD", "", "", 0, "p\"a$${pw}\\ ${x}\t"},
    {"file_first_line", "file:DIR/pw", "DIR/pw", "secret-value\nsecond line\n", 0600, VALUE},
    {"file_cr_lf", "file:DIR/pw", "DIR/pw", "secret-value\r\nsecond line\r\n", 0600, VALUE},
    {"file_without_a_line_end", "file:DIR/pw", "DIR/pw", "secret-value", 0600, VALUE},
    {"file_readable_by_its_owner_only", "file:DIR/pw", "DIR/pw", "secret-value\n", 0400, VALUE},
    {"file_blanks_kept", "file:DIR/pw", "DIR/pw", " secret value\t\n", 0600, " secret value\t"},
    {"file_named_for_the_host", "file:DIR/%h.pw", "DIR/127.0.0.1.pw", "secret-value\n", 0600,
     VALUE},
    {"file_in_a_folder_named_for_the_host", "file:DIR/%h/password", "DIR/127.0.0.1/password",
     "secret-value\n", 0600, VALUE},
};

class SecretSources : public ProgramTest, public testing::WithParamInterface<SourceRow> {};

// The host echoes what it should have received, so one run checks two things: the value reaches
// the host in the clear, and its echo is masked in the output.
TEST_P(SecretSources, GivesTheValueThatIsSent) {
    const SourceRow& row = GetParam();
    Environment environment;
    // Both variables are set for the file rows too, so the body needs no case for the kind of
    // source.
    environment.set(VARIABLE, VALUE);
    environment.set("QUILDER_TEST_ODD", "p\"a$${pw}\\ ${x}\t");
    // The file has to be there before the program starts, and DIR is replaced here exactly as in
    // the option below, so that both name the same file.
    if (!row.path.empty()) put_file(replaced(row.path, "DIR", folder()), row.text, row.mode);
    const Outcome result =
        run({"-S", "pw=" + replaced(row.source, "DIR", folder()), "127.0.0.1", write_script(LOGIN)},
            login_host(row.sent, host_send(row.sent + "\r\n# ")));
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, row.sent + "\r\nexit\r\n");
    // The same text for each row, since the mark stands for the whole value whatever it holds.
    // That needs values of at least 4 bytes; shorter ones are not masked, as SecretLength shows.
    EXPECT_EQ(result.process.output, "Password: ${pw}\r\n# ");
}

// The last argument names the tests after their rows. GoogleTest accepts only names made of
// letters, digits and underscores, without duplicates in a suite, so a new row has to keep to
// that.
INSTANTIATE_TEST_SUITE_P(Secrets, SecretSources, testing::ValuesIn(SOURCES),
                         testing_rows::RowName());

// --- Refusals: usage errors before the host is contacted -----------------------------------------

struct RefusalRow {
    const char* name;
    // Each entry becomes a -S of its own, in this order. The order matters for a name given twice,
    // where the message quotes the second one.
    std::vector<std::string> secrets;  // the values of -S, DIR for the test's folder
    // The usage text that follows the message is added by the test and is not part of the row.
    std::string message;               // after "quilder: "; DIR and SCRIPT replaced
    // Called with the test's folder before the program starts, to make what the source names; null
    // when there is nothing to make. It is a plain function pointer, so a lambda in the table
    // cannot capture anything and gets the folder as its argument.
    void (*prepare)(const std::string& folder) = nullptr;
    // The host and the script come last and have defaults, so that only the rows about them need
    // to spell them out, with nullptr for prepare in front.
    std::string host = "127.0.0.1";
    const char* script = LOGIN;
};

// The name is fixed to pw because the file rows give DIR/pw as their source.
void make_password_file(const std::string& folder, const std::string& text, mode_t mode) {
    put_file(folder + "/pw", text, mode);
}

// A message quotes the option with its control characters escaped: ESC comes out as \x1b and CR as
// \r. For a file, one permission bit for group or others is enough, the execute bit included: 0610
// and 0601 are refused like 0644. The row with a FIFO also checks that the program does not hang,
// as a plain open for reading waits for a writer. An error in the script is told with the line of
// the command: the fifth line of the script with a comment on top.
const RefusalRow REFUSALS[] = {
    // The option itself.
    {"name_given_twice",
     {"pw=env:A", "pw=env:B"},
     "bad secret for -S: \"pw=env:B\" (a name given twice)"},
    {"name_with_a_digit_first",
     {"1x=env:A"},
     "bad secret for -S: \"1x=env:A\" (NAME is letters, digits and _, not a digit first)"},
    {"name_empty",
     {"=env:A"},
     "bad secret for -S: \"=env:A\" (NAME is letters, digits and _, not a digit first)"},
    {"name_with_a_dash",
     {"a-b=env:A"},
     "bad secret for -S: \"a-b=env:A\" (NAME is letters, digits and _, not a digit first)"},
    {"source_unknown",
     {"pw=web:x"},
     "bad secret for -S: \"pw=web:x\" (SOURCE is env:VAR, file:PATH or ask)"},
    {"source_env_without_a_variable",
     {"pw=env:"},
     "bad secret for -S: \"pw=env:\" (SOURCE is env:VAR, file:PATH or ask)"},
    {"source_file_without_a_path",
     {"pw=file:"},
     "bad secret for -S: \"pw=file:\" (SOURCE is env:VAR, file:PATH or ask)"},
    {"source_ask_with_more",
     {"pw=asking"},
     "bad secret for -S: \"pw=asking\" (SOURCE is env:VAR, file:PATH or ask)"},
    {"source_empty", {"pw="}, "bad secret for -S: \"pw=\" (SOURCE is env:VAR, file:PATH or ask)"},
    {"without_an_equals_sign", {"pw"}, "bad secret for -S: \"pw\" (NAME=SOURCE)"},
    {"shown_escaped",
     {"pw=web:\x1b[2J\r"},
     "bad secret for -S: \"pw=web:\\x1b[2J\\r\" (SOURCE is env:VAR, file:PATH or ask)"},
    // The environment.
    {"variable_missing",
     {"pw=env:QUILDER_TEST_UNSET"},
     "secret pw: the environment has no QUILDER_TEST_UNSET"},
    {"variable_empty", {"pw=env:QUILDER_TEST_EMPTY"}, "secret pw: the value is empty"},
    {"variable_with_a_lf",
     {"pw=env:QUILDER_TEST_LF"},
     "secret pw: the value holds a CR, a LF or a NUL"},
    {"variable_with_a_cr",
     {"pw=env:QUILDER_TEST_CR"},
     "secret pw: the value holds a CR, a LF or a NUL"},
    // Not ASCII: the echo drops bytes 127..254, so such a value could not be masked.
    {"variable_not_ascii",
     {"pw=env:QUILDER_TEST_UTF8"},
     "secret pw: the value holds a byte from 127 to 255"},
    {"variable_with_a_255",
     {"pw=env:QUILDER_TEST_FF"},
     "secret pw: the value holds a byte from 127 to 255"},
    {"second_secret_missing",
     {FROM_VARIABLE, "key=env:QUILDER_TEST_UNSET"},
     "secret key: the environment has no QUILDER_TEST_UNSET"},
    // Files.
    {"file_missing",
     {"pw=file:DIR/pw"},
     "secret pw: cannot open DIR/pw: No such file or directory"},
    {"file_below_a_file",
     {"pw=file:DIR/pw/x"},
     "secret pw: cannot open DIR/pw/x: Not a directory",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0600); }},
    {"file_a_symbolic_link",
     {"pw=file:DIR/pw"},
     "secret pw: cannot open DIR/pw: Too many levels of symbolic links",
     [](const std::string& dir) {
         // The file behind the link is a regular one with mode 0600, which would be accepted under
         // its own name. So the link is the one reason left for the refusal.
         put_file(dir + "/real", "secret-value\n", 0600);
         // The expected text is that of ELOOP, which open gives for a link as the last part of a
         // path when it is told not to follow it (O_NOFOLLOW).
         EXPECT_EQ(symlink((dir + "/real").c_str(), (dir + "/pw").c_str()), 0);
     }},
    {"file_a_fifo",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: not a regular file",
     [](const std::string& dir) { EXPECT_EQ(mkfifo((dir + "/pw").c_str(), 0600), 0); }},
    {"file_a_folder",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: not a regular file",
     [](const std::string& dir) { EXPECT_EQ(mkdir((dir + "/pw").c_str(), 0700), 0); }},
    {"file_readable_by_all",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0644); }},
    {"file_group_may_read",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0640); }},
    {"file_group_may_write",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0620); }},
    {"file_group_may_execute",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0610); }},
    {"file_others_may_read",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0604); }},
    {"file_others_may_write",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0602); }},
    {"file_others_may_execute",
     {"pw=file:DIR/pw"},
     "secret pw: DIR/pw: group or others may read or write it",
     [](const std::string& dir) { make_password_file(dir, "secret-value\n", 0601); }},
    {"file_empty",
     {"pw=file:DIR/pw"},
     "secret pw: the value is empty",
     [](const std::string& dir) { make_password_file(dir, "", 0600); }},
    {"file_first_line_empty",
     {"pw=file:DIR/pw"},
     "secret pw: the value is empty",
     [](const std::string& dir) { make_password_file(dir, "\nsecret-value\n", 0600); }},
    {"file_first_line_a_cr_lf",
     {"pw=file:DIR/pw"},
     "secret pw: the value is empty",
     [](const std::string& dir) { make_password_file(dir, "\r\nsecret-value\r\n", 0600); }},
    {"file_first_line_with_a_cr",
     {"pw=file:DIR/pw"},
     "secret pw: the value holds a CR, a LF or a NUL",
     [](const std::string& dir) { make_password_file(dir, "secret\r-value\n", 0600); }},
    {"file_first_line_with_a_nul",
     {"pw=file:DIR/pw"},
     "secret pw: the value holds a CR, a LF or a NUL",
     [](const std::string& dir) {
         // The length is given because a string made from the bare literal would end at the NUL
         // and hold just "secret". It counts 6 bytes, the NUL, 6 bytes and the LF: 14.
         make_password_file(dir, std::string("secret\0-value\n", 14), 0600);
     }},
    {"file_first_line_not_ascii",
     {"pw=file:DIR/pw"},
     "secret pw: the value holds a byte from 127 to 255",
     [](const std::string& dir) { make_password_file(dir, "gr\xc3\xbc\xc3\x9f-dich\n", 0600); }},
    // A host that %h cannot stand for.
    {"host_with_a_slash",
     {"pw=file:DIR/%h.pw"},
     "secret pw: the host \"a/b\" cannot stand for %h in a path",
     nullptr,
     "a/b"},
    {"host_dot_dot",
     {"pw=file:DIR/%h"},
     "secret pw: the host \"..\" cannot stand for %h in a path",
     nullptr,
     ".."},
    {"host_dot",
     {"pw=file:DIR/%h"},
     "secret pw: the host \".\" cannot stand for %h in a path",
     nullptr,
     "."},
    {"host_empty",
     {"pw=file:DIR/%h"},
     "secret pw: the host \"\" cannot stand for %h in a path",
     nullptr,
     ""},
    // The script.
    {"script_names_another_secret",
     {FROM_VARIABLE},
     "SCRIPT:5: ${X} is not a secret of -S",
     nullptr,
     "127.0.0.1",
     "# a login\n<\"Password: \"\n>\"${pw}\"\n<\"# \"\n>\"show ${X}\"\n"},
    {"script_names_an_empty_secret",
     {FROM_VARIABLE},
     "SCRIPT:2: ${} is not a secret of -S",
     nullptr,
     "127.0.0.1",
     "<\"Password: \"\n>\"${}\"\n"},
    {"script_with_an_unterminated_name",
     {FROM_VARIABLE},
     "SCRIPT:4: unterminated ${",
     nullptr,
     "127.0.0.1",
     "<\"Password: \"\n>\"${pw}\"\n<\"# \"\n>\"echo ${pw\"\n"},
};

class SecretRefusal : public ProgramTest, public testing::WithParamInterface<RefusalRow> {};

// The body is the same for each kind of refusal: set up the variables and files, run with the
// row's options, then compare the whole of standard error and check that no connection was made.
TEST_P(SecretRefusal, IsAUsageErrorAndContactsNobody) {
    const RefusalRow& row = GetParam();
    Environment environment;
    // The rows that use FROM_VARIABLE need a first secret that is in order, so that the refusal
    // can come only from the second secret or from the script.
    environment.set(VARIABLE, VALUE);
    // Taken out explicitly, as the environment the tests are started from could hold it.
    environment.unset(UNSET);
    // Set but empty is told apart from not set: the first gives "the value is empty", the second
    // "the environment has no ...".
    environment.set("QUILDER_TEST_EMPTY", "");
    environment.set("QUILDER_TEST_LF", "secret\n-value");
    environment.set("QUILDER_TEST_UTF8", "p\xc3\xa4sswort");
    environment.set("QUILDER_TEST_FF", "pass\xffword");
    environment.set("QUILDER_TEST_CR", "secret-value\r");
    // Before the script is written and the program started, because the source is read at the
    // start of the run.
    if (row.prepare != nullptr) row.prepare(folder());
    const std::string script = write_script(row.script);
    std::vector<std::string> args;
    // DIR is replaced in the option and, further down, in the message, so the path the program
    // quotes is the one it was given.
    for (const std::string& secret : row.secrets) {
        args.push_back("-S");
        args.push_back(replaced(secret, "DIR", folder()));
    }
    args.push_back(row.host);
    args.push_back(script);
    const Outcome result = run_expecting_no_contact(args);
    // The script's path is put in last, so a DIR that happened to be part of it would stay as it
    // is.
    const std::string message = replaced(replaced(row.message, "DIR", folder()), "SCRIPT", script);
    // The usage text has to follow the message directly, and nothing else may be on standard
    // error.
    expect_ended_with(result.process, USAGE_ERROR, "quilder: " + message + "\n" + USAGE_TEXT);
    EXPECT_EQ(result.process.output, "");
    // No connection at all, not merely no login: the value must be known to be usable before the
    // host sees anything.
    EXPECT_FALSE(result.host.accepted);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretRefusal, testing::ValuesIn(REFUSALS),
                         testing_rows::RowName());

using SecretRefusalWithOutput = ProgramTest;

// A refusal comes before the -o file is touched: no temporary file, no FILE.failed.
TEST_F(SecretRefusalWithOutput, LeavesTheFileAlone) {
    Environment environment;
    environment.unset(UNSET);
    const std::string file = folder() + "/router1.txt";
    // The old content is what a run that opens the file for writing too early would destroy.
    put_file(file, "the last good transcript\n", 0600);
    const std::string script = write_script(LOGIN);
    const Outcome result = run_expecting_no_contact(
        {"-o", file, "-S", "pw=env:QUILDER_TEST_UNSET", "127.0.0.1", script});
    expect_ended_with(result.process, USAGE_ERROR,
                      "quilder: secret pw: the environment has no QUILDER_TEST_UNSET\n" +
                          std::string(USAGE_TEXT));
    EXPECT_FALSE(result.host.accepted);
    EXPECT_EQ(read_file(file), "the last good transcript\n");
    std::vector<std::string> names;
    // The whole folder is listed, and not just FILE.failed looked for, so that a temporary file of
    // whatever name is found as well.
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives the names in no particular order.
    std::sort(names.begin(), names.end());
    // Just the old transcript and the script that write_script made. A temporary file or a
    // router1.txt.failed would be a third name.
    EXPECT_EQ(names, (std::vector<std::string>{"router1.txt", "script1.txt"}));
}

using SecretOwner = ProgramTest;

TEST_F(SecretOwner, AFileOfAnotherUserIsRefused) {
    // Without root the chown below fails, so the test is skipped and not counted as a failure.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string path = folder() + "/pw";
    // With mode 0600 the file passes the check of the permissions, which leaves the owner as the
    // only reason for a refusal.
    put_file(path, "secret-value\n", 0600);
    // A group of -1 leaves the group as it is. Root can read the file whoever owns it, so the
    // refusal has to come from looking at the owner and not from an open that fails. ASSERT,
    // because with the owner unchanged the run would be a normal one.
    ASSERT_EQ(chown(path.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    const Outcome result =
        run_expecting_no_contact({"-S", "pw=file:" + path, "127.0.0.1", write_script(LOGIN)});
    expect_ended_with(result.process, USAGE_ERROR,
                      "quilder: secret pw: " + path + ": owned by another user\n" + USAGE_TEXT);
    EXPECT_EQ(result.process.output, "");
    EXPECT_FALSE(result.host.accepted);
}

// --- ${NAME} in the commands ---------------------------------------------------------------------

struct CommandRow {
    const char* name;
    std::vector<std::string> options;
    // Both are set between quotes in the script without any escaping, so a row must not use a
    // quote in them.
    std::string pattern, command;  // as the script writes them
    // prompt repeats pattern in each row: ${pw} in a pattern is awaited as those five characters.
    // sent differs from command only where something is substituted.
    std::string prompt, sent;      // what the host sends and must receive
};

// Substitution is switched on by the first -S; without one even $${ keeps both its dollars, and -e
// changes nothing about that. With it, ${NAME} becomes the value and $${ becomes ${, also when no
// closing brace follows: "a$${pw}b$${" is sent as "a${pw}b${". Other dollars, such as $pw or $$
// before a blank, go out as they are.
const CommandRow COMMANDS[] = {
    {"without_secrets_nothing_is_substituted",
     {},
     "Password: ",
     "${password} $${pw} $",
     "Password: ",
     "${password} $${pw} $"},
    {"without_secrets_with_other_options", {"-e"}, "Password: ", "${pw}", "Password: ", "${pw}"},
    {"name_replaced_by_the_value",
     {"-S", FROM_VARIABLE},
     "Password: ",
     "${pw}",
     "Password: ",
     VALUE},
    {"name_inside_text",
     {"-S", FROM_VARIABLE},
     "> ",
     "login admin ${pw} now",
     "> ",
     "login admin secret-value now"},
    {"dollar_dollar_brace_sends_dollar_brace",
     {"-S", FROM_VARIABLE},
     "> ",
     "a$${pw}b$${",
     "> ",
     "a${pw}b${"},
    {"other_dollars_stay",
     {"-S", FROM_VARIABLE},
     "> ",
     "$pw $ {pw} $$ $}",
     "> ",
     "$pw $ {pw} $$ $}"},
    {"two_secrets_in_one_command",
     {"-S", FROM_VARIABLE, "-S", "user=env:QUILDER_TEST_USER"},
     "> ",
     "${user}:${pw}${pw}",
     "> ",
     "admin:secret-valuesecret-value"},
    {"a_pattern_is_not_substituted", {"-S", FROM_VARIABLE}, "${pw}? ", "${pw}", "${pw}? ", VALUE},
};

class SecretCommand : public ProgramTest, public testing::WithParamInterface<CommandRow> {};

TEST_P(SecretCommand, SendsWhatItSays) {
    const CommandRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    // A second variable for the row that puts two secrets into one command; the other rows do not
    // name it.
    environment.set("QUILDER_TEST_USER", "admin");
    std::vector<std::string> args = row.options;
    args.push_back("127.0.0.1");
    // A script of one pair: once its command is sent nothing is awaited any more, so the host's
    // close is a normal end with status 0.
    args.push_back(write_script("<\"" + row.pattern + "\"\n>\"" + row.command + "\"\n"));
    const Outcome result =
        run(args, {host_send(row.prompt), host_expect(row.sent + "\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, row.sent + "\r\n");
    // The host does not echo here, and what the program sends is not written by the program
    // itself. That leaves the prompt alone in the output.
    EXPECT_EQ(result.process.output, row.prompt);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretCommand, testing::ValuesIn(COMMANDS),
                         testing_rows::RowName());

// -n reads no source: an unset variable, a missing file and ask are all fine, and the listing
// shows the commands as written and each secret's source, never a value.
using SecretCheck = ProgramTest;

TEST_F(SecretCheck, ListsTheSourcesAndReadsNone) {
    Environment environment;
    environment.set(VARIABLE, VALUE);
    // If the listing read this source, the run would be a usage error, as in SecretRefusal.
    environment.unset(UNSET);
    // The path does not exist and ask would need someone to answer, so reading either source would
    // show. The tab in the path checks that the listing escapes what it quotes.
    const Outcome result = run_expecting_no_contact(
        {"-n", "-S", FROM_VARIABLE, "-S", "key=file:/nonexistent/%h\t.pw", "-S",
         "user=env:QUILDER_TEST_UNSET", "-S", "tok=ask", "127.0.0.1",
         write_script("<\"Password: \"\n>\"${pw}\"\n<\"Key: \"\n>\"${key} $${tok} ${tok} "
                      "${user}\"\n")});
    expect_ended(result.process, 0);
    // The secrets follow the pairs, in the order of their -S. %h stays as written, since no path
    // is opened, and $${tok} keeps both dollars because the commands are shown before
    // substitution.
    EXPECT_EQ(result.process.output,
              "1: \"Password: \" -> \"${pw}\"\n"
              "2: \"Key: \" -> \"${key} $${tok} ${tok} ${user}\"\n"
              "secret: ${pw} <- env:QUILDER_TEST_SECRET\n"
              "secret: ${key} <- file:/nonexistent/%h\\t.pw\n"
              "secret: ${user} <- env:QUILDER_TEST_UNSET\n"
              "secret: ${tok} <- ask\n");
    EXPECT_FALSE(result.host.accepted);
}

// --- The value is never written ------------------------------------------------------------------

struct PlaceRow {
    const char* name;
    // FILE and not a path, for the same reason as DIR above: the table is built before a test has
    // a folder.
    std::vector<std::string> options;  // before the host; FILE stands for the -o file
    // Steps per row, because the end of the session differs: the login finishes, the host closes
    // early, or the program gives up while the host is still there.
    std::vector<HostStep> steps;
    int status;
    std::string errors;    // SCRIPT and FILE replaced
    std::string output;    // standard output
    // A row without -o expects the old content here, which shows that the file was not touched.
    std::string file;      // the -o file afterwards (before the run it holds OLD_TRANSCRIPT)
    std::string failed;    // FILE.failed afterwards ("" when there is none)
    // The value in the clear in each row: the masking is for what is written and must not change
    // what is sent.
    std::string received;  // what the host received
};

const char OLD_TRANSCRIPT[] = "the last good transcript\n";

// The host echoes the password, then goes on as then says.
std::vector<HostStep> echoed_login(std::string then, bool closes) {
    // The reply to the password comes without "# " in the rows that use this, so the second pair
    // stays open and the end of the session is what the row is about.
    std::vector<HostStep> steps = {host_send("Password: "), host_expect("secret-value\r\n"),
                                   host_send(std::move(then))};
    if (closes) {
        // The host ends the session while a pattern is still awaited. That gives status 1 with -e
        // or -o; without them it is a normal end.
        steps.push_back(host_close());
    } else {
        // The program never sends this, so the host keeps the connection open and the program has
        // to end the session by itself, through its time-out or a failure text.
        steps.push_back(host_expect("never sent", 60000));
    }
    return steps;
}

// In each row the value comes back right after "Password: ", so "secret-value\r\n# " is written as
// "Password: ${pw}\r\n# ". The clean copy has LF for CR LF, drops the blank after # and ends its
// last line: "Password: ${pw}\n#\n". A failed run with -o leaves FILE alone and puts its
// transcript into FILE.failed. With a failure text the transcript stops at that text, so the CR LF
// that follows "denied" is not in it.
const PlaceRow PLACES[] = {
    {"standard_output",
     {},
     login_host(VALUE, host_send("secret-value\r\n# ")),
     0,
     "",
     "Password: ${pw}\r\n# ",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\nexit\r\n"},
    {"clean_copy",
     {"-c"},
     login_host(VALUE, host_send("secret-value\r\n# ")),
     0,
     "",
     "Password: ${pw}\n#\n",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\nexit\r\n"},
    {"output_file",
     {"-o", "FILE"},
     login_host(VALUE, host_send("secret-value\r\n# ")),
     0,
     "",
     "",
     "Password: ${pw}\r\n# ",
     "",
     "secret-value\r\nexit\r\n"},
    {"clean_copy_in_the_output_file",
     {"-c", "-o", "FILE"},
     login_host(VALUE, host_send("secret-value\r\n# ")),
     0,
     "",
     "",
     "Password: ${pw}\n#\n",
     "",
     "secret-value\r\nexit\r\n"},
    {"failed_output_file",
     {"-o", "FILE"},
     echoed_login("secret-value\r\n", true),
     1,
     "quilder: the connection ended before \"# \" was seen (pair 2 of 2, SCRIPT:3); last "
     "received: \"Password: ${pw}\"\nquilder: FILE kept; this run's transcript is in "
     "FILE.failed\n",
     "",
     OLD_TRANSCRIPT,
     "Password: ${pw}\r\n",
     "secret-value\r\n"},
    {"early_end_message",
     {"-e"},
     echoed_login("secret-value\r\n", true),
     1,
     "quilder: the connection ended before \"# \" was seen (pair 2 of 2, SCRIPT:3); last "
     "received: \"Password: ${pw}\"\n",
     "Password: ${pw}\r\n",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\n"},
    {"time_out_message",
     {"-t", "0.5"},
     echoed_login("secret-value ok", false),
     2,
     "quilder: time-out: \"# \" not seen within 0.5 s (pair 2 of 2, SCRIPT:3); last received: "
     "\"Password: ${pw} ok\"\n",
     "Password: ${pw} ok",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\n"},
    {"failure_text_message",
     {"-a", "denied"},
     echoed_login("secret-value denied\r\n", false),
     3,
     "quilder: failure text \"denied\" seen (pair 2 of 2 awaited, SCRIPT:3); last received: "
     "\"Password: ${pw} denied\"\n",
     "Password: ${pw} denied",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\n"},
    {"clean_copy_and_a_message",
     {"-c", "-e"},
     echoed_login("secret-value\r\n", true),
     1,
     "quilder: the connection ended before \"# \" was seen (pair 2 of 2, SCRIPT:3); last "
     "received: \"Password: ${pw}\"\n",
     "Password: ${pw}\n",
     OLD_TRANSCRIPT,
     "",
     "secret-value\r\n"},
};

class SecretNotWritten : public ProgramTest, public testing::WithParamInterface<PlaceRow> {};

TEST_P(SecretNotWritten, InAnyPlace) {
    const PlaceRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    const std::string file = folder() + "/router1.txt";
    // Made for the rows without -o too, so that all rows can be compared in the same way.
    put_file(file, OLD_TRANSCRIPT, 0600);
    const std::string script = write_script(LOGIN);
    std::vector<std::string> args = {"-S", FROM_VARIABLE};
    // Options that do not contain FILE pass through unchanged.
    for (const std::string& option : row.options) args.push_back(replaced(option, "FILE", file));
    args.push_back("127.0.0.1");
    args.push_back(script);
    const Outcome result = run(args, row.steps);
    // The messages name both files, and FILE.failed turns into the full path of the kept
    // transcript when FILE is replaced.
    expect_ended_with(result.process, row.status,
                      replaced(replaced(row.errors, "SCRIPT", script), "FILE", file));
    EXPECT_EQ(result.process.output, row.output);
    EXPECT_EQ(read_file(file), row.file);
    // read_file gives an empty text for a file that is not there, which is what the rows without a
    // failed transcript expect.
    EXPECT_EQ(read_file(file + ".failed"), row.failed);
    EXPECT_EQ(result.host.received, row.received);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretNotWritten, testing::ValuesIn(PLACES),
                         testing_rows::RowName());

// --- However the host's echo of it comes ---------------------------------------------------------

struct EchoRow {
    const char* name;
    // Without the line end and the prompt, which the tests add. Some rows break a literal in two
    // after an escape such as \xf1, because the e that follows would be read as another
    // hexadecimal digit.
    std::string echo;     // what the host sends back where the value was typed
    // With one byte per receive the program cannot see the value as a whole and has to remember
    // how much of it has matched so far.
    bool bytewise;        // one byte per receive
    std::string shown;    // what the transcript holds in its place
    // Bytes ff fd 18 are telnet's DO for option 24, the terminal type; the program answers ff fc
    // 18, WONT. The other rows cause no reply.
    std::string replies;  // the telnet replies the host receives after the password
};

// What counts is the text of the transcript, not the bytes on the line. A refused DO, a NUL or
// byte 80 inside the value leaves nothing in the transcript, so the value is whole there and
// masked. Command f1 writes "Command 241" into the middle, and ff ff is one data byte 255, so in
// those rows the value never stands in one piece and the rest is shown. In "secret-secret-value"
// the second s breaks the first match but begins the next one; losing it would let the value
// through.
const EchoRow ECHOES[] = {
    {"whole", VALUE, false, "${pw}", ""},
    {"one_byte_per_receive", VALUE, true, "${pw}", ""},
    {"amid_text", "<secret-value>", false, "<${pw}>", ""},
    {"amid_text_one_byte_per_receive", "<secret-value>", true, "<${pw}>", ""},
    {"twice_in_a_row", "secret-valuesecret-value", false, "${pw}${pw}", ""},
    {"twice_in_a_row_one_byte_per_receive", "secret-valuesecret-value", true, "${pw}${pw}", ""},
    {"after_a_false_start", "secret-secret-value", false, "secret-${pw}", ""},
    {"after_a_false_start_one_byte_per_receive", "secret-secret-value", true, "secret-${pw}", ""},
    {"after_a_longer_false_start", "secret-valusecret-value", true, "secret-valu${pw}", ""},
    {"near_miss_unmasked", "secret-valuX", false, "secret-valuX", ""},
    {"near_miss_unmasked_one_byte_per_receive", "secret-valuX", true, "secret-valuX", ""},
    {"near_miss_at_the_line_end", "secret-valu", true, "secret-valu", ""},
    {"split_by_a_command",
     "secr\xff\xf1"
     "et-value",
     false, "secrCommand 241\net-value", ""},
    {"split_by_a_command_one_byte_per_receive",
     "secr\xff\xf1"
     "et-value",
     true, "secrCommand 241\net-value", ""},
    {"split_by_a_refused_do",
     "secr\xff\xfd\x18"
     "et-value",
     false, "${pw}", "\xff\xfc\x18"},
    {"split_by_a_refused_do_one_byte_per_receive",
     "secr\xff\xfd\x18"
     "et-value",
     true, "${pw}", "\xff\xfc\x18"},
    {"split_by_a_nul", std::string("secr\0et-value", 13), false, "${pw}", ""},
    {"split_by_a_nul_one_byte_per_receive", std::string("secr\0et-value", 13), true, "${pw}", ""},
    {"split_by_a_byte_not_echoed",
     "secret-\x80"
     "value",
     true, "${pw}", ""},
    {"data_byte_255_is_not_the_value",
     "secr\xff\xff"
     "et-value",
     false,
     "secr\xff"
     "et-value",
     ""},
};

class SecretEcho : public ProgramTest, public testing::WithParamInterface<EchoRow> {};

TEST_P(SecretEcho, IsMaskedWhereverTheValueShows) {
    const EchoRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    // The prompt at the end brings each row to the second pair, so that bytes held back as a
    // possible beginning of the value are settled by what follows, not by the end of the session.
    const std::string echo = row.echo + "\r\n# ";
    const Outcome result =
        run({"-S", FROM_VARIABLE, "127.0.0.1", write_script(LOGIN)},
            login_host(VALUE, row.bytewise ? host_send_bytewise(echo) : host_send(echo)));
    expect_ended(result.process, 0);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    // The replies come before exit, because the option is asked for inside the echo, and exit is
    // sent only after the prompt behind it.
    EXPECT_EQ(result.host.received, "secret-value\r\n" + row.replies + "exit\r\n");
    EXPECT_EQ(result.process.output, "Password: " + row.shown + "\r\n# ");
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretEcho, testing::ValuesIn(ECHOES), testing_rows::RowName());

// The clean copy is masked as it is written: a value that shows only on the terminal is masked,
// one that the terminal does not show is gone.
const EchoRow CLEAN_ECHOES[] = {
    {"whole", VALUE, false, "${pw}", ""},
    {"one_byte_per_receive", VALUE, true, "${pw}", ""},
    {"drawn_over_on_the_terminal", "secret-valuX\be", false, "${pw}", ""},
    {"returned_over_on_the_terminal", "secret-vXXXX\rPassword: secret-value", true, "${pw}", ""},
    {"split_by_a_control_sequence", "secr\x1b[1met-value\x1b[0m", true, "${pw}", ""},
    {"erased_on_the_terminal", "secret-value\b\b\b\b\bXXXXX", false, "secret-XXXXX", ""},
};

class SecretCleanEcho : public ProgramTest, public testing::WithParamInterface<EchoRow> {};

// The match is made on the line as drawn. In "secret-valuX\be" the backspace goes back onto the X
// and e takes its place, so the value shows although its bytes never came in a row. In
// "secret-value" with five backspaces and XXXXX the bytes came in a row, but "secret-XXXXX" is
// what stays, and nothing is masked. A CR goes back to the start of the line, so that row sends
// "Password: " again before the value.
TEST_P(SecretCleanEcho, IsMaskedAsTheTerminalShowsIt) {
    const EchoRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    const std::string echo = row.echo + "\r\n# ";
    const Outcome result =
        run({"-c", "-S", FROM_VARIABLE, "127.0.0.1", write_script(LOGIN)},
            login_host(VALUE, row.bytewise ? host_send_bytewise(echo) : host_send(echo)));
    expect_ended(result.process, 0);
    EXPECT_EQ(result.host.received, "secret-value\r\nexit\r\n");
    // Same line form as in the clean rows of PLACES: LF alone, no blank after #, and a LF at the
    // end.
    EXPECT_EQ(result.process.output, "Password: " + row.shown + "\n#\n");
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretCleanEcho, testing::ValuesIn(CLEAN_ECHOES),
                         testing_rows::RowName());

// Of two values at one place, the longer one is masked, however the bytes are cut into receives.
struct OverlapRow {
    const char* name;
    bool bytewise;
};

const OverlapRow OVERLAPS[] = {{"whole", false}, {"one_byte_per_receive", true}};

class SecretOverlap : public ProgramTest, public testing::WithParamInterface<OverlapRow> {};

// The shorter value is the beginning of the longer one, so a match of "secret-value" does not
// decide anything yet. The bytes "-2" after the first make it pw2, while the CR after the second
// shows that it was pw. Masking at once would give "${pw}-2".
TEST_P(SecretOverlap, TheLongerValueIsMasked) {
    Environment environment;
    environment.set(VARIABLE, VALUE);
    environment.set("QUILDER_TEST_LONGER", "secret-value-2");
    const std::string echo = "secret-value-2 secret-value\r\n# ";
    // The shorter secret is given first, so taking the first one that matches in the order of the
    // options would give the wrong mark.
    const Outcome result =
        run({"-S", FROM_VARIABLE, "-S", "pw2=env:QUILDER_TEST_LONGER", "127.0.0.1",
             write_script("<\"Password: \"\n>\"${pw2} ${pw}\"\n<\"# \"\n>\"exit\"\n")},
            {host_send("Password: "), host_expect("secret-value-2 secret-value\r\n"),
             GetParam().bytewise ? host_send_bytewise(echo) : host_send(echo),
             host_expect("exit\r\n"), host_close()});
    expect_ended(result.process, 0);
    EXPECT_EQ(result.host.received, "secret-value-2 secret-value\r\nexit\r\n");
    EXPECT_EQ(result.process.output, "Password: ${pw2} ${pw}\r\n# ");
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretOverlap, testing::ValuesIn(OVERLAPS),
                         testing_rows::RowName());

// --- Bytes held back at the end ------------------------------------------------------------------

struct HeldRow {
    const char* name;
    std::vector<std::string> options;
    int status;
    // Only the row with -e has a message; without -e an early end of the connection is no error.
    std::string errors;  // SCRIPT replaced
    std::string output;
};

// "secret-val" is the first 10 of the 12 bytes of the value, so it is held back until more comes.
// At the end nothing more can come, and dropping it would lose text that the host sent. The
// message has to show the same bytes as the transcript.
const HeldRow HELD[] = {
    {"plain", {}, 0, "", "Password: secret-val"},
    {"with_a_message",
     {"-e"},
     1,
     "quilder: the connection ended before \"# \" was seen (pair 2 of 2, SCRIPT:3); last "
     "received: \"Password: secret-val\"\n",
     "Password: secret-val"},
    {"clean_copy", {"-c"}, 0, "", "Password: secret-val\n"},
};

class SecretHeldAtTheEnd : public ProgramTest, public testing::WithParamInterface<HeldRow> {};

// The session ends with the beginning of a value: it is written as it is.
TEST_P(SecretHeldAtTheEnd, IsWrittenAsItIs) {
    const HeldRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    const std::string script = write_script(LOGIN);
    std::vector<std::string> args = {"-S", FROM_VARIABLE};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("127.0.0.1");
    args.push_back(script);
    // No CR LF after the text: a line end would settle that this is not the value, and nothing
    // would be held when the host closes.
    const Outcome result = run(args, echoed_login("secret-val", true));
    expect_ended_with(result.process, row.status, replaced(row.errors, "SCRIPT", script));
    EXPECT_EQ(result.process.output, row.output);
    EXPECT_EQ(result.host.received, "secret-value\r\n");
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretHeldAtTheEnd, testing::ValuesIn(HELD),
                         testing_rows::RowName());

// --- The tail of a long line in a message --------------------------------------------------------

struct TailRow {
    const char* name;
    // Sent without a line end and without "# ", so the line is still open and the second pattern
    // still awaited when the time runs out.
    std::string line;       // what the host sends after the password, the line of the time-out
    std::string tail_ends;  // what the tail ends with
    // The rows built from repeated values contain no y at all, so for them the tail may hold
    // nothing but whole marks before its end.
    char filler;            // the tail is marks, then filler bytes, then tail_ends
};

// First row: the masked line is the 5 bytes of ${pw} and 61 times y, 66 in all, so its last 64
// bytes would begin with "pw}". The tail may leave the mark out or show it whole, but not a part
// of it.
const TailRow TAILS[] = {
    // The last 64 bytes would cut the mark.
    {"mark_at_the_cut", "secret-value" + std::string(61, 'y'), std::string(61, 'y'), 'y'},
    // The oldest bytes kept for the message may be the end of a value.
    {"value_begun_before_the_kept_bytes",
     [] {
         // The lambda is called on the spot to build the line: 20 times 12 bytes and a z, 241
         // bytes. The z ends the last value, so the tail has a fixed end to be compared with.
         std::string line;
         for (int i = 0; i < 20; ++i) line += VALUE;
         return line + "z";
     }(),
     "${pw}z", 'y'},
    {"value_begun_before_the_kept_bytes_of_a_longer_line",
     [] {
         // The 100 bytes in front move the place where the kept bytes begin, giving 461 bytes in
         // all. x is not the filler, so a tail that reached back to it would fail.
         std::string line(100, 'x');
         for (int i = 0; i < 30; ++i) line += VALUE;
         return line + "z";
     }(),
     "${pw}z", 'y'},
};

// The tail without its marks holds only filler bytes before its end.
bool only_marks_and(const std::string& tail, char filler, const std::string& end) {
    // The size is compared first because the subtraction is unsigned and would wrap round for a
    // tail shorter than end.
    if (tail.size() < end.size() || tail.compare(tail.size() - end.size(), end.size(), end) != 0)
        return false;
    // Only whole marks are taken out. A cut one such as "pw}" stays in rest, just as a piece of
    // the value would, and is found in the next line.
    const std::string rest = replaced(tail.substr(0, tail.size() - end.size()), "${pw}", "");
    // An empty rest passes: the tail was then nothing but marks and its end, or just its end.
    return rest.find_first_not_of(filler) == std::string::npos;
}

class SecretTail : public ProgramTest, public testing::WithParamInterface<TailRow> {};

// How long the tail is depends on where it may be cut, so the message is not compared as a whole:
// its fixed start and end are checked and taken off, and what is between them is judged by
// only_marks_and.
TEST_P(SecretTail, NeverShowsAPieceOfAValue) {
    const TailRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, VALUE);
    const std::string script = write_script(LOGIN);
    const Outcome result =
        run({"-S", FROM_VARIABLE, "-t", "0.5", "127.0.0.1", script}, echoed_login(row.line, false));
    EXPECT_EQ(result.process.exit_status, 2) << result.process.errors;
    const std::string start = "quilder: time-out: \"# \" not seen within 0.5 s (pair 2 of 2, " +
                              script + ":3); last received: \"";
    const std::string& errors = result.process.errors;
    // rfind from position 0 can only match at the very beginning, so this asks whether errors
    // starts with start.
    ASSERT_EQ(errors.rfind(start, 0), 0u) << errors;
    // start ends with the opening quote, so with just a LF behind it the text would still end in a
    // quote and a LF. The length taken below would then be 1 - 2, which wraps round. Two more
    // bytes mean that the closing quote is a second one.
    ASSERT_GE(errors.size(), start.size() + 2);
    ASSERT_EQ(errors.substr(errors.size() - 2), "\"\n") << errors;
    const std::string tail = errors.substr(start.size(), errors.size() - start.size() - 2);
    EXPECT_TRUE(only_marks_and(tail, row.filler, row.tail_ends)) << tail;
    // The mark covers the complete values in the transcript as well, including the many that
    // follow each other without a gap.
    EXPECT_EQ(result.process.output.find(VALUE), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretTail, testing::ValuesIn(TAILS), testing_rows::RowName());

// --- A value too short to mask -------------------------------------------------------------------

struct ShortRow {
    const char* name;
    std::string value;
    bool masked;
};

// Three and four bytes are the two sides of the limit, and one byte is the shortest value there
// can be, as an empty one is refused.
const ShortRow SHORTS[] = {
    {"one_byte", "q", false},
    {"three_bytes", "abc", false},
    {"four_bytes", "abcd", true},
};

class SecretLength : public ProgramTest, public testing::WithParamInterface<ShortRow> {};

// A short value is no error: the run ends with status 0 either way, the value is sent, and the
// difference is the warning and whether the echo is masked.
TEST_P(SecretLength, DecidesTheMasking) {
    const ShortRow& row = GetParam();
    Environment environment;
    environment.set(VARIABLE, row.value);
    const Outcome result = run({"-S", FROM_VARIABLE, "127.0.0.1", write_script(LOGIN)},
                               login_host(row.value, host_send(row.value + "\r\n# ")));
    // The warning names the secret and not its value.
    expect_ended_with(result.process, 0,
                      row.masked ? ""
                                 : "quilder: secret pw is shorter than 4 bytes: it is sent, but "
                                   "not masked in what is written\n");
    EXPECT_EQ(result.host.received, row.value + "\r\nexit\r\n");
    EXPECT_EQ(result.process.output,
              "Password: " + (row.masked ? std::string("${pw}") : row.value) + "\r\n# ");
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretLength, testing::ValuesIn(SHORTS), testing_rows::RowName());

// On a terminal, where standard output and error show in one stream: the warning comes before
// the session.
using SecretWarning = ProgramTest;

TEST_F(SecretWarning, ComesBeforeTheSession) {
    Environment environment;
    environment.set(VARIABLE, "abc");
    ProcessOptions options;
    // With separate streams the order of the warning and the session could not be seen; here both
    // land in the same output.
    options.stdout_to = StdoutTo::TERMINAL;
    const Outcome result = run({"-S", FROM_VARIABLE, "127.0.0.1", write_script(LOGIN)},
                               login_host("abc", host_send("abc\r\n# ")), options);
    expect_ended(result.process, 0);
    // as_shown runs over the session too: the host's CR LF already has a CR and the terminal adds
    // one for the LF, so "abc\r\n" shows as "abc\r\r\n".
    EXPECT_EQ(result.process.output,
              as_shown("quilder: secret pw is shorter than 4 bytes: it is sent, but not masked in "
                       "what is written\nPassword: abc\r\n# "));
}

// --- ask -----------------------------------------------------------------------------------------

// Appends to shown what the terminal's master side holds unread.
void take_shown(int master, std::string& shown) {
    // Asked first because a read from a terminal with nothing to give would wait, and the whole
    // run with it. Zero or a negative count leaves shown as it is.
    const int64_t unread = unread_bytes(master);
    if (unread <= 0) return;
    std::string block(static_cast<size_t>(unread), '\0');
    const ssize_t got = read(master, &block[0], block.size());
    // The read may give fewer bytes than announced, so just those are taken; an error adds
    // nothing.
    if (got > 0) shown.append(block, 0, static_cast<size_t>(got));
}

// Linux answers tcgetattr on the master with the settings of the program's side. A failed call
// gives false, the same as echo switched off, so false alone does not prove that the settings
// could be read.
bool echo_on(int master) {
    struct termios settings;
    return tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// Types answers at the terminal that is the program's standard output, as a person would: each
// once its prompt has shown and the program is seen waiting in a read (twice in a row), so that it
// is typed while the terminal is set up for it. Holds the output and reads it itself (shown)
// until every answer is typed, then lets the run read the rest.
class Typist {
public:
    // The two lists go together by index: each answer needs the prompt at its own place, so
    // prompts must be at least as long as answers.
    Typist(std::vector<std::string> prompts_shown, std::vector<std::string> answers_typed)
        : prompts(std::move(prompts_shown)), answers(std::move(answers_typed)) {}

    // For ProcessOptions::output_reading.
    OutputReading step(const RunningChild& child) {
        // Before anything else, so that a prompt that has just arrived is seen in this step.
        take_shown(child.output, shown);
        if (typed == answers.size()) return OutputReading::READ;
        const bool prompted = shown.find(prompts[typed], searched_from) != std::string::npos;
        // The call is looked up only once the prompt is there. Before that a read could be one of
        // something else, such as a secret's file.
        const bool reading = prompted && waiting_call(child.pid).number == SYS_read;
        // True in the second of two steps in a row that find the program in a read; one step that
        // finds it elsewhere starts the count again.
        const bool blocked = reading && was_reading;
        was_reading = reading;
        if (!blocked) return OutputReading::HOLD;
        // Noted before the answer is written, while the terminal is as the program set it up. Once
        // true it stays true, so one bad prompt among several is not forgotten.
        if (echo_on(child.output)) echo_on_when_typed = true;
        // The LF stands for the Enter key; a terminal that reads by lines hands over the answer
        // only when it comes.
        const std::string line = answers[typed] + "\n";
        EXPECT_EQ(write(child.output, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        searched_from = shown.size();
        // The program may still be in the same read for a moment; the next answer has to wait for
        // two new sightings.
        was_reading = false;
        ++typed;
        // After the last answer the run takes over the reading at once, so the output is split
        // between shown and the run's own result. The tests join the two before they compare.
        return typed == answers.size() ? OutputReading::READ : OutputReading::HOLD;
    }

    std::string shown;
    size_t typed = 0;
    bool echo_on_when_typed = false;

private:
    std::vector<std::string> prompts, answers;
    size_t searched_from = 0;
    bool was_reading = false;
};

using SecretAsk = ProgramTest;

// "the-answer" would come out in two ways: from the terminal, if echo was on while it was typed,
// or from the host's echo, if it was not masked. The comparison of all the output at the end
// covers both.
TEST_F(SecretAsk, TheAnswerIsSentAndNeverShown) {
    Typist typist({"pw for 127.0.0.1: "}, {"the-answer"});
    ProcessOptions options;
    options.stdout_to = StdoutTo::TERMINAL;
    // The lambda keeps a reference, so typist has to outlive the run; it also holds the results
    // that are checked afterwards.
    options.output_reading = [&typist](const RunningChild& child) { return typist.step(child); };
    const Outcome result = run({"-S", "pw=ask", "127.0.0.1", write_script(LOGIN)},
                               login_host("the-answer", host_send("the-answer\r\n# ")), options);
    expect_ended(result.process, 0);
    EXPECT_EQ(typist.typed, 1u);
    EXPECT_FALSE(typist.echo_on_when_typed);
    EXPECT_TRUE(result.host.all_expected) << result.host.failed_expect;
    EXPECT_EQ(result.host.received, "the-answer\r\nexit\r\n");
    // The prompt, the line end written for the answer that was not echoed, and the session.
    EXPECT_EQ(typist.shown + result.process.output,
              "pw for 127.0.0.1: \r\nPassword: ${pw}\r\r\n# ");
}

// Several asks are asked in the order given, each once, after every other source has been read.
TEST_F(SecretAsk, EachIsAskedInTurn) {
    Environment environment;
    environment.set(VARIABLE, VALUE);
    // The prompts in the order of the two ask options, though a secret from the environment stands
    // between them.
    Typist typist({"user for 127.0.0.1: ", "key for 127.0.0.1: "}, {"operator", "key-answer"});
    ProcessOptions options;
    options.stdout_to = StdoutTo::TERMINAL;
    options.output_reading = [&typist](const RunningChild& child) { return typist.step(child); };
    // The second command joins a secret that was read with one that was asked for, which shows
    // that each name got its own value.
    const Outcome result =
        run({"-S", "user=ask", "-S", FROM_VARIABLE, "-S", "key=ask", "127.0.0.1",
             write_script("<\"Username: \"\n>\"${user}\"\n<\"Password: \"\n>\"${pw} ${key}\"\n")},
            {host_send("Username: "), host_expect("operator\r\n"), host_send("\r\nPassword: "),
             host_expect("secret-value key-answer\r\n"), host_close()},
            options);
    expect_ended(result.process, 0);
    EXPECT_EQ(typist.typed, 2u);
    EXPECT_FALSE(typist.echo_on_when_typed);
    EXPECT_EQ(result.host.received, "operator\r\nsecret-value key-answer\r\n");
    // The host does not echo here, so no mark is to be seen. Each prompt is followed by one line
    // end, and none is shown twice.
    EXPECT_EQ(typist.shown + result.process.output,
              "user for 127.0.0.1: \r\nkey for 127.0.0.1: \r\nUsername: \r\r\nPassword: ");
}

// A source that fails is told before anything is asked.
TEST_F(SecretAsk, NothingIsAskedWhenAnotherSourceFails) {
    // The ask comes first on the command line, so working through the options strictly in order
    // would show its prompt before the error.
    Environment environment;
    environment.unset(UNSET);
    ProcessOptions options;
    options.stdout_to = StdoutTo::TERMINAL;
    // Nobody listens: a program that went on would say that it cannot connect.
    const ProcessResult process = run_program(
        {"-S", "pw=ask", "-S", "key=env:QUILDER_TEST_UNSET", "127.0.0.1", write_script(LOGIN)},
        options);
    expect_ended(process, USAGE_ERROR);
    EXPECT_EQ(process.output,
              as_shown("quilder: secret key: the environment has no QUILDER_TEST_UNSET\n" +
                       std::string(USAGE_TEXT)));
}

// Once answered the terminal echoes again: seen while the session runs, which is after the host
// has received the answer.
TEST_F(SecretAsk, EchoIsBackOnOnceAnswered) {
    Typist typist({"pw for 127.0.0.1: "}, {"the-answer"});
    // Set once the terminal has been looked at. It keeps a later call from looking again, and
    // tells an echo that is off from a look that never took place.
    bool checked = false;
    bool echo_back = false;
    ProcessOptions options;
    options.stdout_to = StdoutTo::TERMINAL;
    options.output_reading = [&](const RunningChild& child) {
        // The result of step is ignored: after the last answer it would let the run read the
        // output, but here the output is held until the terminal has been looked at.
        if (typist.typed == 0) {
            typist.step(child);
            return OutputReading::HOLD;
        }
        // While the output is held nobody else reads it, so it is collected here and is there for
        // the search at the end.
        take_shown(child.output, typist.shown);
        // The first step sends the prompt and the second receives the answer, so two steps played
        // mean that the question is over and the session is running.
        if (checked || host().steps_played() < 2) return OutputReading::HOLD;
        echo_back = echo_on(child.output);
        checked = true;
        // The host keeps the session open, so the program is ended from here. The echo is looked
        // at before that, because a program that is ending might restore the terminal then, which
        // would prove nothing about the time in between.
        kill(child.pid, SIGTERM);
        return OutputReading::READ;
    };
    // The third step waits for a text that is not sent, which keeps the session going until the
    // signal.
    const Outcome result =
        run({"-S", "pw=ask", "127.0.0.1", write_script(LOGIN)},
            {host_send("Password: "), host_expect("the-answer\r\n"), host_expect("never", 60000)},
            options);
    EXPECT_EQ(result.process.term_signal, SIGTERM);
    EXPECT_FALSE(typist.echo_on_when_typed);
    // Without the look echo_back is still false from the start, and the check after this would
    // blame the echo for it.
    ASSERT_TRUE(checked) << "the program ended before the terminal was looked at";
    EXPECT_TRUE(echo_back);
    EXPECT_EQ(result.host.received, "the-answer\r\n");
    // The text is joined before the search, so an answer that lay across the change from one
    // reader to the other would be found too.
    EXPECT_EQ((typist.shown + result.process.output).find("the-answer"), std::string::npos);
}

}  // namespace
