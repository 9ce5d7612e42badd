#ifndef QUILDER_TESTBED_LINKED_NETWORK_H
#define QUILDER_TESTBED_LINKED_NETWORK_H

#include <functional>
#include <string>

// Two network namespaces joined by a virtual Ethernet cable (a veth pair): the near one, where
// the thread that makes the link runs (a private one, see device/netns.h), and a far one made for
// the link. The near end is a link with an address/24, the far end another with an address of
// the same /24 and a default route through the near end's address, so that the far namespace
// reaches every address of the near one (a machine on a network whose router is the near side);
// both are private to their namespaces, and nothing of the machine's own network is touched.
// Between them runs a real network path: neighbour resolution, frames that a link can lose, and
// the kernel's own retransmissions and time-outs.
extern const char NEAR_LINK[];     // "near0"
extern const char FAR_LINK[];      // "far0"
extern const char NEAR_ADDRESS[];  // "10.0.0.1"
extern const char FAR_ADDRESS[];   // "10.0.0.2"

// The names and IPv4 addresses of a link's two ends (names of at most 15 bytes; the near one
// must be free in the near namespace, where several links may be made).
struct LinkEnds {
    const char* near_link = NEAR_LINK;
    const char* far_link = FAR_LINK;
    const char* near_address = NEAR_ADDRESS;
    const char* far_address = FAR_ADDRESS;
};

class LinkedNetwork {
public:
    // Makes the far namespace and the link from the calling thread's namespace to it (over
    // rtnetlink), gives each end its address, brings both ends up and routes the far namespace
    // through the near end; only the calling thread visits the far namespace meanwhile, and it is
    // back in its own when the constructor returns. Other threads may run. made() tells whether
    // all of that worked, why() why not.
    explicit LinkedNetwork(const LinkEnds& ends = LinkEnds{});
    // Closes the descriptors held; the far namespace and the link go with the last socket that
    // lives in the far namespace.
    ~LinkedNetwork();
    LinkedNetwork(const LinkedNetwork&) = delete;
    LinkedNetwork& operator=(const LinkedNetwork&) = delete;

    bool made() const { return is_made; }
    // When not made: the failing step, errno's text, and what usually causes it.
    const std::string& why() const { return reason; }

    // Runs make_there on the calling thread inside the far namespace, then moves the thread back
    // to the near one: the sockets it opens (a host's listener on the far address, say) live in the
    // far namespace for good, and so do the connections they accept, and a process it starts (a
    // server) lives there with its children. 0; -1 when the thread could not
    // enter the far namespace (make_there is not run) or not come back (errno as setns left it;
    // EINVAL when the link was not made).
    int in_far(const std::function<void()>& make_there);

    // From now on every frame the near end sends to the far address is lost, while the far end's
    // frames still arrive: the near end's neighbour entry for FAR_ADDRESS becomes a permanent one
    // with a hardware address that differs from the far end's, so the far end drops those frames
    // as meant for another station. A connection between the two stays open at both ends, and
    // nothing the near end sends on it is acknowledged any more. May be called from any thread.
    // 0, or -1 (errno as ioctl SIOCSARP left it; EINVAL when the link was not made).
    int cut_near_to_far();

private:
    // The constructor's steps: 0, or -1 with reason set.
    int make();
    // Sets reason to "what failed: errno's text. advice" and gives -1.
    int fail(const std::string& what, const char* advice);

    LinkEnds ends;
    int near_namespace = -1;  // the namespace files (/proc/thread-self/ns/net) of the two sides
    int far_namespace = -1;
    int near_control = -1;  // datagram sockets of each side, for the ioctls on its end
    int far_control = -1;
    unsigned char far_hardware[6] = {};
    bool is_made = false;
    std::string reason;
};

// Gives the loopback of the calling thread's namespace the address/24 as an alias (label, "lo:1"
// say), so that every address of that /24 is the namespace's own, as those of 127.0.0.0/8 are: a
// host may listen on any of them, and a far namespace routed through a link reaches it there. 0,
// or -1 with *why naming the failing step and errno's text.
int add_local_network(const char* label, const char* address, std::string* why);

#endif
