/*
 * Builds the simulated router as plain data: its fixed texts, a generated running configuration
 * and the description that ties them together. demo_device() joins the configuration's lines into
 * the stored answer of one command, so a change to the lines changes what that command prints. The
 * pager's prompt is shared by the description and by the bytes that erase it.
 */
#include "device/demo.h"

#include "runner/telnet.h"

const char DEVICE_USERNAME[] = "admin";
const char DEVICE_PASSWORD[] = "quilder";
const char DEVICE_PROMPT[] = "demo-router# ";
const char DEVICE_MORE[] = " --More-- ";
// The login is spelled out in this text, not taken from DEVICE_USERNAME and DEVICE_PASSWORD, so a
// change to either has to be repeated here.
const char DEVICE_BANNER[] =
    "\r\n"
    "demo-router: a simulated network device for trying quilder\r\n"
    "Authorized access only. Log in as admin, password quilder.\r\n"
    "\r\n";

std::vector<std::string> device_running_config() {
    std::vector<std::string> lines = {
        "Building configuration...",
        "",
        "Current configuration : 4870 bytes",
        "!",
        "version 1.0",
        "service timestamps log datetime msec",
        "no service password-encryption",
        "!",
        "hostname demo-router",
        "!",
        "enable secret 5 $1$demo$QuilderDemoSecret0",
        "username admin privilege 15 secret 5 $1$demo$QuilderDemoAdmin0",
        "!",
        "ip domain-name example.net",
        "ip name-server 192.0.2.53",
        "ntp server 192.0.2.123",
        "logging host 192.0.2.114",
        "snmp-server community demo RO",
        "!",
        "vlan 10",
        " name users",
        "!",
    };
    // 22 lines before, 34 ports of 5 lines and 8 lines after make the 200 that the header states:
    // ten pages of DEVICE_PAGE_LINES.
    for (int port = 1; port <= 34; ++port) {
        const std::string number = std::to_string(port);
        lines.push_back("interface GigabitEthernet0/" + number);
        lines.push_back(" description access port " + number);
        lines.push_back(" switchport access vlan 10");
        lines.push_back(" no shutdown");
        lines.push_back("!");
    }
    for (const char* line :
         {"ip route 0.0.0.0 0.0.0.0 192.0.2.1", "!", "line con 0", " logging synchronous",
          "line vty 0 4", " login local", " transport input telnet", "end"})
        lines.emplace_back(line);
    return lines;
}

std::string device_more_erasure(MoreErasure erasure) {
    return more_erasure_bytes(DEVICE_MORE, erasure);
}

DeviceDescription demo_device() {
    // Fields not set below, such as those for enable and prompt_delay_ms, keep the defaults of
    // DeviceDescription.
    DeviceDescription demo;
    demo.offers = {{TN_DO, OPTION_TERMINAL_TYPE},
                   {TN_DO, OPTION_NAWS},
                   {TN_WILL, OPTION_ECHO},
                   {TN_WILL, OPTION_SUPPRESS_GO_AHEAD}};
    demo.banner = DEVICE_BANNER;
    demo.users = {{DEVICE_USERNAME, DEVICE_PASSWORD}};
    demo.login_prompt = "Username: ";
    demo.password_prompt = "Password: ";
    demo.login_failed = "% Login invalid\r\n\r\n";
    demo.login_tries = DEVICE_LOGIN_TRIES;
    demo.welcome = "\r\n";
    demo.prompt = DEVICE_PROMPT;
    std::string config;
    // The last line gets its CR LF too, so the prompt after the listing starts a line of its own.
    for (const std::string& line : device_running_config()) config += line + "\r\n";
    // Each entry pairs the names of a command with its output; the last has two names for one
    // answer. $(uptime) and $(clock) are stored here as plain text.
    demo.commands = {
        {{{"show", "version"}},
         "Demo Router Software, Version 1.0 (simulated)\r\n"
         "demo-router uptime is $(uptime) minutes\r\n"
         "Processor board ID DEMO0001, 1 telnet console\r\n"},
        {{{"show", "clock"}}, "$(clock)\r\n"},
        {{{"show", "running-config"}, {"show", "run"}}, config},
    };
    demo.exit_commands = {{"exit"}};
    demo.unknown = "% Unknown command\r\n";
    demo.more = DEVICE_MORE;
    demo.page_lines = DEVICE_PAGE_LINES;
    demo.erasure = MoreErasure::BACKSPACES;
    demo.length_command = {"terminal", "length"};
    demo.idle_ms = 60000;
    demo.idle_message = "\r\n% Idle timeout, closing the session\r\n";
    return demo;
}
