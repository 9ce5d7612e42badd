// main() for test binaries whose tests must run in a private network namespace: those that play a
// host on 127.0.0.1:23, and those that ask the resolver about names that do not exist, which would
// otherwise send queries to the machine's name servers.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "hosts/netns.h"

namespace {

// Fails every test with the reason when the private network could not be made: the tests must
// not run against the machine's own network, nor be skipped.
class NoPrivateNetwork : public testing::Environment {
public:
    explicit NoPrivateNetwork(std::string why) : why_(std::move(why)) {}
    void SetUp() override { FAIL() << "no private network namespace: " << why_; }

private:
    std::string why_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before InitGoogleTest, while the process has a single thread.
    std::string why;
    const int entered = enter_private_network(&why);
    testing::InitGoogleTest(&argc, argv);
    if (entered != 0) testing::AddGlobalTestEnvironment(new NoPrivateNetwork(why));
    return RUN_ALL_TESTS();
}
