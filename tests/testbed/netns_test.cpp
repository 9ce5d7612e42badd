// Private network namespaces: the test process and its children see only a loopback of their
// own, and every call makes a fresh one. This file's main() moves the whole test bed's test
// binary into the first namespace before any test runs.

#include "device/netns.h"
#include "testbed/process.h"
#include "testbed/scripted_host.h"
#include "tests/support/private_network_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The network namespace the test process started in, noted before it left it.
ino_t original_network = 0;

ino_t network_namespace() {
    struct stat info {};
    return stat("/proc/self/ns/net", &info) == 0 ? info.st_ino : 0;
}

// The interfaces named in /proc/net/dev text, in order.
std::vector<std::string> interfaces(const std::string& net_dev) {
    std::vector<std::string> names;
    std::istringstream lines(net_dev);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t start = line.find_first_not_of(' ');
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

TEST(PrivateNetwork, HoldsOnlyLoopbackForTheProcessAndItsChildren) {
    ASSERT_NE(original_network, 0u);
    EXPECT_NE(network_namespace(), original_network);
    const ProcessResult child = run_process({"/bin/cat", "/proc/self/net/dev"});
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(interfaces(child.output), std::vector<std::string>{"lo"});

    // A fresh namespace again, with a loopback of its own where port 23 is free.
    const ino_t first = network_namespace();
    ScriptedHost earlier({}, 23);
    std::string why;
    ASSERT_EQ(enter_private_network(&why), 0) << why;
    EXPECT_NE(network_namespace(), first);
    ScriptedHost later({}, 23);
    EXPECT_TRUE(later.listening());
}

}  // namespace

int main(int argc, char** argv) {
    // Before GoogleTest starts anything: the namespace needs a process with one thread.
    original_network = network_namespace();
    std::string why;
    const int entered = enter_private_network(&why);
    testing::InitGoogleTest(&argc, argv);
    if (entered != 0) without_private_network(why);
    return RUN_ALL_TESTS();
}
