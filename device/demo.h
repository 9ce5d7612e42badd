#ifndef QUILDER_DEVICE_DEMO_H
#define QUILDER_DEVICE_DEMO_H

#include <cstdint>
#include <string>
#include <vector>

#include "device/description.h"

// The demo device: a router's console, which quilder-device serves unless given a device file,
// and which the demo and the tests run quilder against. The same device is described by the
// installed file demo.device (examples/devices/demo.device), with its running configuration in
// demo-running-config.txt beside it. It behaves the way such gear does:
//
//   - it opens with IAC DO TERMINAL-TYPE (24), IAC DO NAWS (31), IAC WILL ECHO (1) and
//     IAC WILL SUPPRESS-GO-AHEAD (3), all in one send, and reads the client's answers like any
//     other input (they change nothing: it echoes whatever the client answered);
//   - it prints DEVICE_BANNER, then asks "Username: " and "Password: " without line ends. Since
//     it offered to echo, it echoes the username's characters itself, and the line end as CR LF;
//     the password is not echoed, only its line end;
//   - a wrong username or password gets "% Login invalid" and a new "Username: "; after
//     DEVICE_LOGIN_TRIES wrong logins it closes the connection;
//   - once logged in it prompts with DEVICE_PROMPT and answers "show version", "show clock"
//     (the current time in UTC), "show running-config" (or "show run"), "terminal length N" and
//     "exit" (which closes the connection); an empty line gets a new prompt, anything else
//     "% Unknown command";
//   - it pages its answers (the running configuration, device_running_config(), each line ended
//     by CR LF, is the one longer than a page) in pages of DEVICE_PAGE_LINES lines (or as
//     "terminal length" set them): after each page that has more behind it, DEVICE_MORE, no
//     line end, and a wait for a key. A space gives the next page; any other key ends the
//     listing (a CR with the LF or NUL behind it). Either way the prompt is erased first, in
//     the description's way (backspaces unless told another, see MoreErasure); the next page or
//     the device's prompt then goes on in the same line;
//   - "terminal length N", N a decimal number from 0 to DEVICE_MAX_PAGE_LINES, sets pages of N
//     lines for the rest of the connection, without an answer; 0 switches paging off, so the
//     running configuration then comes whole, in one send. Any other "terminal ..." line gets
//     "% Unknown command" and leaves the page length as it was;
//   - like a console's idle time-out, it closes the connection when no input comes for a minute.

extern const char DEVICE_USERNAME[];  // "admin"
extern const char DEVICE_PASSWORD[];  // "quilder"
extern const char DEVICE_PROMPT[];    // "demo-router# "
extern const char DEVICE_BANNER[];    // some lines of text, each ended by CR LF
constexpr int32_t DEVICE_LOGIN_TRIES = 3;
extern const char DEVICE_MORE[];           // " --More-- "
constexpr int32_t DEVICE_PAGE_LINES = 20;  // until "terminal length" sets another

// The lines of the running configuration, without line ends: 200 of them, none holding "# ".
std::vector<std::string> device_running_config();
// The bytes that erase DEVICE_MORE in the given way (for BACKSPACES ten backspaces, ten blanks,
// ten backspaces; for NONE the empty string).
std::string device_more_erasure(MoreErasure erasure = MoreErasure::BACKSPACES);

// The demo device as a description.
DeviceDescription demo_device();

#endif
