// Arbitrary bytes as a device file (first byte even) or as a session log to replay (odd), after
// that first byte: the reader must answer without fault, either with what it read or with one
// line that names the file and the line at fault; what it read must be whole.

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_file.h"
#include "device/replay.h"
#include "fuzz/support.h"

namespace {

using fuzz_support::require;

const char PATH[] = "fuzz.device";

// The number of lines of text, as the readers count them (a last line without LF counts).
size_t lines_in(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// message is "NAME:LINE: ..." with LINE from 1 to the lines of text (1 for an empty text), or
// "NAME: ...", on one line.
void require_message(const std::string& message, const std::string& name, const std::string& text) {
    require(message.find('\n') == std::string::npos, "a message of more than one line");
    require(message.compare(0, name.size() + 1, name + ":") == 0, "a message without the name");
    const std::string rest = message.substr(name.size() + 1);
    if (rest.compare(0, 1, " ") == 0) return;
    size_t digits = 0;
    size_t line = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        line = line * 10 + static_cast<size_t>(rest[digits++] - '0');
    require(digits > 0 && rest.compare(digits, 2, ": ") == 0, "a message without its line");
    const size_t most = text.empty() ? 1 : lines_in(text);
    require(line >= 1 && line <= most, "a message names a line the text does not have");
}

void device_file(const std::string& text) {
    // A command's output may come from any file the text names: not from this machine's.
    if (text.find("output-file") != std::string::npos) return;
    DeviceDescription device;
    const std::string message = parse_device_file(text, PATH, &device);
    if (!message.empty()) {
        require_message(message, PATH, text);
        return;
    }
    require(!device.prompt.empty(), "a device without a prompt was taken");
    require(!device.enable_command.empty() || device.enable_prompt.empty(),
            "an enable prompt without enable was taken");
    require(device.page_lines >= 0 && device.page_lines <= DEVICE_MAX_PAGE_LINES,
            "a page length out of range was taken");
    require(device.login_tries >= 1, "no login tries");
    for (const DeviceCommand& command : device.commands)
        for (const Words& name : command.names) require(!name.empty(), "a command without words");
}

void session_log(const std::string& text) {
    std::vector<ReplayStep> steps;
    const std::string message = read_replay(text, "fuzz.log", &steps);
    if (!message.empty()) {
        require_message(message, "fuzz.log", text);
        return;
    }
    size_t last_line = 1;
    for (size_t i = 0; i < steps.size(); ++i) {
        const ReplayStep& step = steps[i];
        if (step.send) {
            require(i == 0 || !steps[i - 1].send, "two sends in a row");
            continue;
        }
        require(step.line > last_line && step.line <= lines_in(text), "a step's line is wrong");
        last_line = step.line;
        for (size_t p = 0; p < step.parts.size(); ++p)
            require(step.parts[p].any_line || !step.parts[p].bytes.empty(), "an empty part");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        device_file(text);
    } else {
        session_log(text);
    }
    return 0;
}
