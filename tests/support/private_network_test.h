#ifndef QUILDER_TESTS_SUPPORT_PRIVATE_NETWORK_TEST_H
#define QUILDER_TESTS_SUPPORT_PRIVATE_NETWORK_TEST_H

#include <gtest/gtest.h>

#include <string>

// A test with a private network namespace and a temporary folder of its own. The test binary's
// main() (private_network_main.cpp) has moved the process into a private network before the first
// test; every later test takes a new one, so that the ports of the hosts and servers before it
// (port 23 above all, which stays taken for a while after a connection on it closed) are free,
// also when all the tests of a binary run in one process.
class PrivateNetworkTest : public testing::Test {
protected:
    // prefix names the temporary folder: /tmp/PREFIX-XXXXXX.
    explicit PrivateNetworkTest(const char* prefix) : folder_prefix(prefix) {}
    void SetUp() override;
    // Removes the folder and everything in it.
    void TearDown() override;

    const std::string& folder() const { return made_folder; }

private:
    std::string folder_prefix;
    std::string made_folder;
};

// For a test binary whose process could not enter a private network namespace (why: the
// reason), called after testing::InitGoogleTest: every test is skipped with the reason, since
// the machine does not allow one (not root where user namespaces are switched off, a chroot, a
// container without the right); with QUILDER_REQUIRE_NAMESPACES=1 in the environment (CI, as
// root) every test fails with it instead. The tests never run on the machine's own network.
void without_private_network(const std::string& why);

// For a test that needs namespaces beside its own and could not make them (why: the reason): skips
// the running test with the reason, or fails it with QUILDER_REQUIRE_NAMESPACES=1, as above.
// Called from a fixture's SetUp, which then returns; the test's body is not run either way.
void without_more_namespaces(const std::string& why);

// Moves the calling process into a mount namespace of its own with / made private, so that what
// it mounts shows nowhere else and goes with the process: "" or why not (a chroot cannot: making
// / private fails there, and the tests that need it skip, also in CI).
std::string enter_private_mounts();

#endif
