#include "runner/clean_copy.h"

#include <algorithm>
#include <cstring>

#include "runner/byte_runs.h"
#include "runner/output.h"
#include "runner/secrets.h"

namespace {

constexpr unsigned char BS = 8;
constexpr unsigned char TAB = 9;
constexpr unsigned char LF = 10;
constexpr unsigned char CR = 13;
constexpr unsigned char ESC = 27;

// The bytes drawn as a column of their own: text, TAB and 255 (the data byte of IAC IAC).
struct DrawnBytes {
    bool drawn[256] = {};
    constexpr DrawnBytes() {
        for (int byte = 32; byte <= 126; ++byte) drawn[byte] = true;
        drawn[TAB] = true;
        drawn[255] = true;
    }
};
constexpr DrawnBytes DRAWN;

bool is_drawn(unsigned char byte) { return DRAWN.drawn[byte]; }

// The number of drawn bytes at the start of bytes[0, count): eight at a time while all of them
// are text (32..126), then byte by byte, which also takes TAB and 255.
size_t drawn_length(const unsigned char* bytes, size_t count) {
    size_t length = words_within(reinterpret_cast<const char*>(bytes), count, 32);
    while (length < count && is_drawn(bytes[length])) ++length;
    return length;
}

// The largest count of a cursor move that is taken as it is; a larger one is as good as it.
constexpr uint32_t LARGEST_PARAMETER = 1u << 20;

}  // namespace

CleanCopy::CleanCopy(Output& output) : out(output) {}

void CleanCopy::take(const char* bytes, int32_t count) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = at + (count > 0 ? count : 0);
    while (at < end) {
        if (state == State::TEXT && is_drawn(*at)) {
            // Runs of text, the bulk of a stream, are drawn in one go.
            const size_t run = drawn_length(at, static_cast<size_t>(end - at));
            const unsigned char* run_end = at + run;
            // A whole line of plain text, the usual case, goes out as it is, without being drawn:
            // nothing could have changed it.
            if (line.empty() && cursor == 0 && prompts.empty() && run_end < end) {
                const unsigned char* line_end = run_end;
                if (*line_end == CR && line_end + 1 < end && line_end[1] == LF) ++line_end;
                if (*line_end == LF) {
                    write_line(reinterpret_cast<const char*>(at), run);
                    at = line_end + 1;
                    continue;
                }
            }
            draw(reinterpret_cast<const char*>(at), run);
            at = run_end;
            continue;
        }
        take_byte(*at++);
    }
}

void CleanCopy::take_byte(unsigned char byte) {
    switch (state) {
    case State::CR:
        state = State::TEXT;
        if (byte == LF) {
            end_line(true);
            return;
        }
        cursor = 0;
        break;
    case State::ESCAPE:
        if (byte == '[') {
            state = State::CSI;
            parameter = 0;
            parameter_given = false;
            plain_parameter = true;
        } else {
            state = State::TEXT;
        }
        return;
    case State::CSI:
        if (byte >= '0' && byte <= '9') {
            parameter = std::min(parameter * 10 + (byte - '0'), LARGEST_PARAMETER);
            parameter_given = true;
            return;
        }
        if (byte >= 0x20 && byte <= 0x3F) {
            // Another parameter byte (";", "?") or an intermediate: a sequence this copy drops.
            plain_parameter = false;
            return;
        }
        state = State::TEXT;
        if (byte >= 0x40 && byte <= 0x7E) {
            control_sequence(byte);
            return;
        }
        // A control byte cuts the sequence short and is taken as it is.
        break;
    case State::TEXT: break;
    }
    if (is_drawn(byte)) {
        const char c = static_cast<char>(byte);
        draw(&c, 1);
        return;
    }
    switch (byte) {
    case LF: end_line(true); return;
    case CR: state = State::CR; return;
    case ESC: state = State::ESCAPE; return;
    case BS:
        if (cursor > 0) --cursor;
        return;
    default: return;  // BEL and the other control bytes leave nothing
    }
}

void CleanCopy::control_sequence(unsigned char final_byte) {
    if (!plain_parameter) return;
    const uint32_t count = parameter_given && parameter > 0 ? parameter : 1;
    switch (final_byte) {
    case 'D': cursor = count >= cursor ? 0 : cursor - count; return;
    case 'C': cursor = std::min(cursor + count, LINE_LIMIT); return;
    case 'K':
        if (!parameter_given || parameter == 0) {
            if (cursor < line.size()) line.resize(cursor);
        } else if (parameter == 1) {
            std::fill_n(line.begin(), std::min(cursor + 1, line.size()), ' ');
        } else if (parameter == 2) {
            std::fill(line.begin(), line.end(), ' ');
        }
        return;
    default: return;
    }
}

void CleanCopy::draw(const char* text, size_t count) {
    if (cursor == line.size()) {
        // Text that goes on at the line's end, the usual case.
        line.append(text, count);
        cursor += count;
        if (line.size() >= LINE_LIMIT) end_line(false);
        return;
    }
    if (cursor > line.size()) line.append(cursor - line.size(), ' ');
    const size_t over = std::min(count, line.size() - cursor);
    line.replace(cursor, over, text, over);
    line.append(text + over, count - over);
    cursor += count;
    if (line.size() >= LINE_LIMIT) end_line(false);
}

void CleanCopy::prompt_answered(const char* text) {
    const size_t length = std::strlen(text);
    // Only a prompt of text bytes was drawn column by column up to the cursor.
    for (size_t i = 0; i < length; ++i)
        if (!is_drawn(static_cast<unsigned char>(text[i]))) return;
    if (state != State::TEXT || length > cursor) return;
    prompts.push_back({cursor - length, text});
}

void CleanCopy::end_line(bool line_end) {
    // The latest first, so that the columns of an earlier prompt stay where they were.
    for (auto prompt = prompts.rbegin(); prompt != prompts.rend(); ++prompt) {
        const size_t size = prompt->text.size();
        if (prompt->start + size <= line.size() &&
            line.compare(prompt->start, size, prompt->text) == 0)
            line.erase(prompt->start, prompt->text.size());
    }
    prompts.clear();
    if (line_end) {
        write_line(line.data(), line.size());
    } else {
        emit(line.data(), line.size());
    }
    line.clear();
    cursor = 0;
}

void CleanCopy::write_line(const char* text, size_t count) {
    while (count > 0 && (text[count - 1] == ' ' || text[count - 1] == '\t')) --count;
    emit(text, count);
    emit("\n", 1);
}

void CleanCopy::emit(const char* text, size_t count) {
    if (masker != nullptr) {
        masker->take(text, static_cast<int32_t>(count));
    } else {
        out.put(text, static_cast<int32_t>(count));
    }
}

void CleanCopy::finish() {
    state = State::TEXT;
    if (!line.empty() || !prompts.empty()) end_line(true);
}
