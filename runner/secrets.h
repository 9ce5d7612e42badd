#ifndef QUILDER_RUNNER_SECRETS_H
#define QUILDER_RUNNER_SECRETS_H

#include <cstdint>
#include <string>
#include <vector>

class Output;

// Secrets (quilder -S NAME=SOURCE): values that the script's commands name as ${NAME}, read from
// outside the script, and never written in the clear by the program.

// One -S as given: its name and where its value comes from.
struct SecretSource {
    std::string name;
    std::string source;  // "env:VAR", "file:PATH" or "ask"
};

// A secret with its value.
struct Secret {
    std::string name;
    std::string value;
};

// Why NAME=SOURCE is not a secret's description (NAME [A-Za-z_][A-Za-z0-9_]*, SOURCE env:VAR
// with VAR not empty, file:PATH with PATH not empty, or ask), or "" when it is; *taken holds it.
std::string parse_secret_source(const char* text, SecretSource* taken);

// Reads the value of source for host: "" and *value set, or why not (a sentence naming the
// source, never holding a value):
//   env:VAR    the environment variable VAR;
//   file:PATH  the first line of the file (without its LF or CR LF), %h in PATH standing for host
//              (refused when host is empty, "." or "..", or holds "/"); opened without following a
//              link at its last component and without blocking, and refused unless it is a
//              regular file owned by the effective user or by root whose mode gives group and
//              others nothing (no bit of 077);
//   ask        read from the controlling terminal with echo off after the prompt
//              "NAME for HOST: " (echo is back on at every end, a stop signal included).
// A value that is empty, holds a CR, a LF or a NUL, or holds a byte from 127 to 255 (which the
// echo would not show as sent, so that it could not be masked) is refused.
std::string read_secret(const SecretSource& source, const std::string& host, std::string* value);

// The command text with each ${NAME} replaced by its secret's value and each $${ by ${: "" and
// *sent set, or why not (an unterminated ${, or a NAME that no secret has).
std::string substitute_secrets(const char* command, const std::vector<Secret>& secrets,
                               std::string* sent);
// "" when every ${NAME} of command, read as substitute_secrets reads it, is among names; else
// why not (an unterminated ${, or the first NAME that is not among them).
std::string check_secret_names(const char* command, const std::vector<std::string>& names);

// The shortest value that is masked: a shorter one would mask ordinary text.
constexpr size_t SHORTEST_MASKED = 4;

// Writes text to an output with every occurrence of a secret's value written as ${NAME}, also
// when it comes in pieces over several calls: bytes that may begin a value are held back until it
// is decided. Values shorter than SHORTEST_MASKED are not masked. Only the bytes it is given are
// searched: the session gives it the echo, which holds no byte 127..254 (read_secret refuses a
// value that holds one).
class Masker {
public:
    Masker(const std::vector<Secret>& secrets, Output& output);
    Masker(const Masker&) = delete;
    Masker& operator=(const Masker&) = delete;

    bool empty() const { return values.empty(); }
    // The longest value masked (0 for none).
    size_t longest() const { return longest_value; }

    void take(const char* bytes, int32_t count);
    // Writes what is held back (a whole value in it masked, the start of one as it is): the end
    // of the run.
    void finish();
    // text with every value masked, in one piece (a message's tail, say).
    std::string masked(const std::string& text) const;

private:
    struct Value {
        std::string name;
        std::string bytes;
    };
    // The earliest occurrence of a value in text[from, size): its place and index, or size.
    size_t find(const char* text, size_t size, size_t from, size_t* which) const;
    // The longest end of text[from, size) that is the start of a value (shorter than it).
    size_t held_end(const char* text, size_t size, size_t from) const;
    void write(const char* text, size_t size);

    std::vector<Value> values;
    size_t longest_value = 0;
    Output& out;
    std::string held;
    std::string joined;
};

// The tail of a message from the newest bytes of the line (recent, line ends included; cut: older
// bytes came before them): the current line's last 64 bytes, or the last line's (without CR LF)
// when the current one is empty; with the values masked when masker is not null, never cut inside
// a ${NAME}, and without what may be the end of a value that began before recent.
std::string message_tail(const std::string& recent, bool cut, const Masker* masker);

#endif
