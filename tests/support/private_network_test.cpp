#include "tests/support/private_network_test.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "hosts/netns.h"

namespace {

bool first_test = true;

}  // namespace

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
