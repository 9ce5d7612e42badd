// The consumer project, built against the installed tree by the install_tree test with CMake and
// with pkg-config, run against a loopback peer: the installed headers, libraries and package files
// make a working program either way.

#include <gtest/gtest.h>

#include <string>

#include "testbed/process.h"
#include "tests/support/loopback.h"

namespace {

class InstalledLibrary : public testing::TestWithParam<const char*> {};

TEST_P(InstalledLibrary, ConsumerProjectTalksToALoopbackPeer) {
    const std::string greeting = "hello from the consumer\r\n";
    std::string heard;
    testing_support::LoopbackPeer peer([&](int fd) {
        heard = testing_support::receive_exactly(fd, greeting.size());
        testing_support::send_bytes(fd, "welcome\r\n");
    });
    const ProcessResult run = run_process({GetParam(), std::to_string(peer.port())});
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(heard, greeting);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.output, "peer said: welcome\nhttp is port 80\n");
}

INSTANTIATE_TEST_SUITE_P(BuiltWith, InstalledLibrary,
                         testing::Values(CONSUMER_PROGRAM, CONSUMER_PC_PROGRAM),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.index == 0 ? "cmake" : "pkg_config");
                         });

}  // namespace
