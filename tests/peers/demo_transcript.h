#ifndef QUILDER_TESTS_PEERS_DEMO_TRANSCRIPT_H
#define QUILDER_TESTS_PEERS_DEMO_TRANSCRIPT_H

#include <string>

#include "testbed/device_host.h"
#include "tests/support/transcript.h"

// Checks what quilder showed of examples/demo.qs run against the demo device: the device's text
// without its negotiation, the echo of the user name but not of the password, each command's
// echo and answer, and the end at exit.
inline void expect_demo_transcript(const std::string& output) {
    expect_pieces(
        output, 0,
        {std::string(DEVICE_BANNER) +
             "Username: admin\r\nPassword: \r\n\r\n"
             "demo-router# show version\r\nDemo Router Software, Version 1.0 (simulated)\r\n",
         "demo-router# show clock\r\n", " UTC ", "demo-router# exit\r\n"});
}

#endif
