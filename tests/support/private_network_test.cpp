/*
 * Prepares the surroundings of a test and turns a namespace that cannot be made into a skip or,
 * where the environment requires namespaces, a failure. The fixtures of a process share
 * first_test, which tells whether the network entered before the tests is still unused.
 * enter_private_mounts() only returns a reason and leaves that choice to its caller.
 */
#include "tests/support/private_network_test.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "device/netns.h"

namespace {

bool first_test = true;

bool namespaces_required() {
    const char* required = std::getenv("QUILDER_REQUIRE_NAMESPACES");
    return required != nullptr && std::string(required) == "1";
}

class NoPrivateNetwork : public testing::Environment {
public:
    explicit NoPrivateNetwork(std::string why) : reason(std::move(why)) {}
    // GoogleTest runs no test after a fatal failure or a skip in an environment's SetUp().
    void SetUp() override {
        if (namespaces_required())
            FAIL() << "no private network namespace: " << reason
                   << " QUILDER_REQUIRE_NAMESPACES=1: namespaces are required.";
        GTEST_SKIP() << "no private network namespace can be made here: " << reason;
    }

private:
    std::string reason;
};

}  // namespace

void without_private_network(const std::string& why) {
    // GoogleTest takes ownership of the environment and deletes it.
    testing::AddGlobalTestEnvironment(new NoPrivateNetwork(why));
}

void without_more_namespaces(const std::string& why) {
    if (namespaces_required())
        FAIL() << "the namespaces beside the test's own cannot be made: " << why
               << " QUILDER_REQUIRE_NAMESPACES=1: namespaces are required.";
    GTEST_SKIP() << "the namespaces beside the test's own cannot be made here: " << why;
}

void PrivateNetworkTest::SetUp() {
    if (!first_test) {
        std::string why;
        ASSERT_EQ(enter_private_network(&why), 0) << why;
    }
    first_test = false;

    // mkdtemp writes the final name over the X's, so it needs this writable string; made_folder is
    // set only once the folder exists.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (folder_prefix + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a temporary folder";
    made_folder = pattern;
}

void PrivateNetworkTest::TearDown() {
    // TearDown() also runs after a failed SetUp(), when there may be no folder.
    if (made_folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(made_folder, ignored);
}

std::string enter_private_mounts() {
    // The new namespace starts with copies of mounts that may still propagate to the old one; the
    // recursive MS_PRIVATE below stops that.
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A file system type named, though a change of propagation takes none: memcheck takes a null
    // one for a bad pointer.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        // The root of a chroot that is not a mount point of its own cannot be made private.
        return std::string("making / private: ") + std::strerror(error) +
               (error == EINVAL ? " (/ is no mount point: a chroot)" : "");
    }
    return "";
}
