// main() for test binaries whose tests must run in a private network namespace: those that play a
// host on 127.0.0.1:23, and those that ask the resolver about names that do not exist, which would
// otherwise send queries to the machine's name servers.

#include <gtest/gtest.h>

#include <string>

#include "device/netns.h"
#include "tests/support/private_network_test.h"

int main(int argc, char** argv) {
    // Before InitGoogleTest, while the process has a single thread.
    std::string why;
    const int entered = enter_private_network(&why);
    testing::InitGoogleTest(&argc, argv);
    // The tests must not run against the machine's own network.
    if (entered != 0) without_private_network(why);
    return RUN_ALL_TESTS();
}
