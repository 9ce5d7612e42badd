// The linked network against raw sockets: each end in a namespace of its own with its own
// address, a connection across the link, and the cut, which loses what the near end sends and
// nothing else; links of other names and addresses beside each other, whose far ends reach a
// network of the near side's loopback through their routes.

#include "testbed/linked_network.h"
#include "device/clock.h"
#include "sockfuncs/address.h"
#include "sockfuncs/primitives.h"
#include "testbed/host_connection.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network_test.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using testing_support::receive_exactly;
using testing_support::send_bytes;

namespace {

class LinkedNetworkTest : public PrivateNetworkTest {
protected:
    LinkedNetworkTest() : PrivateNetworkTest("quilder-link") {}
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        network = std::make_unique<LinkedNetwork>();
        if (!network->made()) without_more_namespaces(network->why());
    }

    std::unique_ptr<LinkedNetwork> network;
};

// Whether a stream socket of the calling thread's namespace can bind address, which it can only
// when the address is that namespace's own.
bool binds(const char* address) {
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    const bool bound = fd >= 0 && sock_bind(fd, address, 0) == 0;
    if (fd >= 0) sock_close(fd);
    return bound;
}

// Waits at most limit_ms for the kernel to send something on fd again for want of an
// acknowledgement.
bool retransmitted(int fd, int32_t limit_ms) {
    const HostClock::time_point deadline = host_deadline(limit_ms);
    for (;;) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
        if (info.tcpi_total_retrans > 0) return true;
        if (HostClock::now() >= deadline) return false;
        poll(nullptr, 0, 10);
    }
}

TEST_F(LinkedNetworkTest, EachEndHoldsItsOwnAddress) {
    EXPECT_TRUE(binds(NEAR_ADDRESS));
    EXPECT_FALSE(binds(FAR_ADDRESS));
    bool far_binds_far = false;
    bool far_binds_near = true;
    ASSERT_EQ(network->in_far([&] {
        far_binds_far = binds(FAR_ADDRESS);
        far_binds_near = binds(NEAR_ADDRESS);
    }),
              0)
        << std::strerror(errno);
    EXPECT_TRUE(far_binds_far);
    EXPECT_FALSE(far_binds_near);
    // The thread is back in the near namespace.
    EXPECT_TRUE(binds(NEAR_ADDRESS));
}

TEST_F(LinkedNetworkTest, CarriesAConnectionAndTheCutLosesOnlyWhatTheNearEndSends) {
    int listener = -1;
    ASSERT_EQ(network->in_far([&] { listener = host_listen(0, FAR_ADDRESS); }), 0)
        << std::strerror(errno);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const int near = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    ASSERT_GE(near, 0);
    ASSERT_EQ(sock_connect(near, FAR_ADDRESS, sock_local_port(listener)), 0)
        << std::strerror(errno);
    const int far = host_accept_one(&listener, 5000);
    ASSERT_GE(far, 0);
    EXPECT_TRUE(send_bytes(near, "hello"));
    EXPECT_EQ(receive_exactly(far, 5), "hello");
    EXPECT_TRUE(send_bytes(far, "hi"));
    EXPECT_EQ(receive_exactly(near, 2), "hi");

    ASSERT_EQ(network->cut_near_to_far(), 0) << std::strerror(errno);
    EXPECT_TRUE(send_bytes(far, "still"));
    EXPECT_EQ(receive_exactly(near, 5), "still");
    EXPECT_TRUE(send_bytes(near, "lost"));
    // A copy that had arrived would have been acknowledged at once, and none sent again; once a
    // second copy is out, the far end would hold the first.
    EXPECT_TRUE(retransmitted(near, 10000)) << "the near end's bytes were acknowledged";
    EXPECT_EQ(sock_unread(far), 0);

    // Reset both ends, so that neither kernel goes on sending to the other.
    for (const int fd : {near, far}) {
        sock_set_linger(fd, 5);
        sock_close(fd);
    }
}

// Two far namespaces, each on a link of its own, connect to a listener on an address of the near
// side's local network (beyond both links' /24s): only their default routes lead there, and the
// near side sees each connection come from its far end's address.
TEST_F(LinkedNetworkTest, FarEndsReachTheNearSidesLocalNetworkThroughTheirRoutes) {
    std::string why;
    ASSERT_EQ(add_local_network("lo:1", "192.0.2.1", &why), 0) << why;
    // An address of the /24 other than the one given is the near side's too.
    const int listener = host_listen(0, "192.0.2.77", 2);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const LinkEnds links[] = {{"to-m1", "eth0", "10.0.1.1", "10.0.1.2"},
                              {"to-m2", "eth0", "10.0.2.1", "10.0.2.2"}};
    for (const LinkEnds& link : links) {
        LinkedNetwork far(link);
        ASSERT_TRUE(far.made()) << far.why();
        int client = -1;
        ASSERT_EQ(far.in_far([&] {
            client = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
            if (client >= 0 && sock_connect(client, "192.0.2.77", sock_local_port(listener)) != 0) {
                sock_close(client);
                client = -1;
            }
        }),
                  0)
            << std::strerror(errno);
        ASSERT_GE(client, 0) << link.near_link << ": " << std::strerror(errno);
        // Connected already: the accept does not wait.
        const int near = sock_accept(listener);
        ASSERT_GE(near, 0);
        Endpoint peer;
        ASSERT_EQ(sock_peer_endpoint(near, &peer), 0);
        EXPECT_EQ(endpoint_text(peer), link.far_address);
        EXPECT_TRUE(send_bytes(client, "up"));
        EXPECT_EQ(receive_exactly(near, 2), "up");
        sock_close(near);
        sock_close(client);
    }
    sock_close(listener);
}

}  // namespace
