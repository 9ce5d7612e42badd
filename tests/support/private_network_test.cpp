#include "tests/support/private_network_test.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "testbed/netns.h"

namespace {

bool first_test = true;

class NoPrivateNetwork : public testing::Environment {
public:
    explicit NoPrivateNetwork(std::string why) : why_(std::move(why)) {}
    void SetUp() override {
        const char* required = std::getenv("QUILDER_REQUIRE_NAMESPACES");
        if (required != nullptr && std::string(required) == "1")
            FAIL() << "no private network namespace: " << why_
                   << " QUILDER_REQUIRE_NAMESPACES=1: namespaces are required.";
        GTEST_SKIP() << "no private network namespace can be made here: " << why_;
    }

private:
    std::string why_;
};

}  // namespace

void without_private_network(const std::string& why) {
    testing::AddGlobalTestEnvironment(new NoPrivateNetwork(why));
}

void PrivateNetworkTest::SetUp() {
    if (!first_test) {
        std::string why;
        ASSERT_EQ(enter_private_network(&why), 0) << why;
    }
    first_test = false;

    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a temporary folder";
    folder_ = pattern;
}

void PrivateNetworkTest::TearDown() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}
