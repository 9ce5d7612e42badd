#include "testbed/linked_network.h"

#include "sockfuncs/address.h"
#include "sockfuncs/primitives.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

const char NEAR_LINK[] = "near0";
const char FAR_LINK[] = "far0";
const char NEAR_ADDRESS[] = "10.0.0.1";
const char FAR_ADDRESS[] = "10.0.0.2";

namespace {

const char NAMESPACE_ADVICE[] =
    "The process may not make or enter network namespaces here (see device/netns.h)";
const char VETH_ADVICE[] =
    "The kernel may lack virtual Ethernet pairs (CONFIG_VETH; as root outside any container: "
    "modprobe veth)";
const char LINK_ADVICE[] = "The link was made, but its end cannot be addressed or brought up";

// The calling thread's network namespace (a thread may be in another than its process), closed on
// exec; -1 (errno as open left it).
int open_thread_namespace() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// Appends size bytes, padded to netlink's alignment.
void append_aligned(std::string& message, const void* data, size_t size) {
    if (size > 0) message.append(static_cast<const char*>(data), size);
    message.resize(NLMSG_ALIGN(message.size()), '\0');
}

// Appends an attribute, header and data; gives where it starts, so that a nested attribute can be
// closed there once its members are in.
size_t add_attribute(std::string& message, unsigned short type, const void* data = nullptr,
                     size_t size = 0) {
    const size_t start = message.size();
    rtattr header{};
    header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    header.rta_type = type;
    append_aligned(message, &header, sizeof header);
    append_aligned(message, data, size);
    return start;
}

// The nested attribute that starts at start covers everything appended since.
void close_nest(std::string& message, size_t start) {
    rtattr header{};
    std::memcpy(&header, message.data() + start, sizeof header);
    header.rta_len = static_cast<unsigned short>(message.size() - start);
    std::memcpy(&message[start], &header, sizeof header);
}

// Sends the request on the rtnetlink socket fd and reads the kernel's acknowledgement. 0, or -1
// with errno the kernel's answer (EPROTO for an answer that is not an acknowledgement).
int exchange(int fd, const std::string& message) {
    const int32_t size = static_cast<int32_t>(message.size());
    if (sock_send(fd, message.data(), size) != size) return -1;
    alignas(nlmsghdr) char answer[4096];
    int32_t got = 0;
    do {
        got = sock_recv(fd, answer, static_cast<int32_t>(sizeof answer));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    nlmsghdr reply{};
    nlmsgerr error{};
    if (got < static_cast<int32_t>(NLMSG_LENGTH(sizeof error))) {
        errno = EPROTO;
        return -1;
    }
    std::memcpy(&reply, answer, sizeof reply);
    std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
    if (reply.nlmsg_type != NLMSG_ERROR) {
        errno = EPROTO;
        return -1;
    }
    if (error.error == 0) return 0;
    errno = -error.error;
    return -1;
}

// Completes the link request's header and has the kernel carry it out on a rtnetlink socket of
// its own. 0, or -1 with errno as exchange gives it.
int ask_kernel(std::string& message) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(message.size());
    header.nlmsg_type = RTM_NEWLINK;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    header.nlmsg_seq = 1;
    std::memcpy(&message[0], &header, sizeof header);

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    const int result = exchange(fd, message);
    const int saved = errno;
    sock_close(fd);
    errno = saved;
    return result;
}

// A veth pair: near_name in the calling thread's namespace, far_name in the namespace whose file
// far_namespace is. 0, or -1 with errno.
int add_veth_pair(const char* near_name, const char* far_name, int far_namespace) {
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    std::string message(sizeof(nlmsghdr), '\0');
    append_aligned(message, &link, sizeof link);
    add_attribute(message, IFLA_IFNAME, near_name, std::strlen(near_name) + 1);
    const size_t info = add_attribute(message, IFLA_LINKINFO);
    add_attribute(message, IFLA_INFO_KIND, "veth", sizeof "veth");
    const size_t data = add_attribute(message, IFLA_INFO_DATA);
    // The peer's description is a link message's body of its own.
    const size_t peer = add_attribute(message, VETH_INFO_PEER);
    append_aligned(message, &link, sizeof link);
    add_attribute(message, IFLA_IFNAME, far_name, std::strlen(far_name) + 1);
    const uint32_t in_namespace = static_cast<uint32_t>(far_namespace);
    add_attribute(message, IFLA_NET_NS_FD, &in_namespace, sizeof in_namespace);
    close_nest(message, peer);
    close_nest(message, data);
    close_nest(message, info);
    return ask_kernel(message);
}

ifreq request_for(const char* link) {
    ifreq request{};
    std::strncpy(request.ifr_name, link, IFNAMSIZ - 1);
    return request;
}

// Gives link, in the namespace of the datagram socket control, address/24 and brings it up. 0, or
// -1 with *step naming the failing ioctl (errno as it left it).
int address_link(int control, const char* link, const char* address, const char** step) {
    sockaddr_in record{};
    make_address(&record, address, 0);
    ifreq request = request_for(link);
    std::memcpy(&request.ifr_addr, &record, sizeof record);
    *step = "ioctl(SIOCSIFADDR)";
    if (ioctl(control, SIOCSIFADDR, &request) != 0) return -1;
    make_address(&record, "255.255.255.0", 0);
    std::memcpy(&request.ifr_netmask, &record, sizeof record);
    *step = "ioctl(SIOCSIFNETMASK)";
    if (ioctl(control, SIOCSIFNETMASK, &request) != 0) return -1;
    *step = "ioctl(SIOCGIFFLAGS)";
    if (ioctl(control, SIOCGIFFLAGS, &request) != 0) return -1;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    *step = "ioctl(SIOCSIFFLAGS)";
    return ioctl(control, SIOCSIFFLAGS, &request) == 0 ? 0 : -1;
}

// A default route through gateway, in the namespace of the datagram socket control. 0, or -1
// (errno as ioctl SIOCADDRT left it).
int route_through(int control, const char* gateway) {
    rtentry route{};
    sockaddr_in record{};
    make_address(&record, "0.0.0.0", 0);
    std::memcpy(&route.rt_dst, &record, sizeof record);
    std::memcpy(&route.rt_genmask, &record, sizeof record);
    make_address(&record, gateway, 0);
    std::memcpy(&route.rt_gateway, &record, sizeof record);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    return ioctl(control, SIOCADDRT, &route) == 0 ? 0 : -1;
}

}  // namespace

int add_local_network(const char* label, const char* address, std::string* why) {
    const int control = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    if (control < 0) {
        *why = std::string("socket(AF_INET, SOCK_DGRAM) failed: ") + std::strerror(errno);
        return -1;
    }
    const char* step = "";
    const int result = address_link(control, label, address, &step);
    if (result != 0) *why = std::string(step) + " on " + label + " failed: " + std::strerror(errno);
    sock_close(control);
    return result;
}

LinkedNetwork::LinkedNetwork(const LinkEnds& link_ends) : ends(link_ends) { is_made = make() == 0; }

LinkedNetwork::~LinkedNetwork() {
    for (const int fd : {near_control, far_control}) {
        if (fd >= 0) sock_close(fd);
    }
    for (const int fd : {near_namespace, far_namespace}) {
        if (fd >= 0) close(fd);
    }
}

int LinkedNetwork::in_far(const std::function<void()>& make_there) {
    if (!is_made) {
        errno = EINVAL;
        return -1;
    }
    if (setns(far_namespace, CLONE_NEWNET) != 0) return -1;
    make_there();
    return setns(near_namespace, CLONE_NEWNET) == 0 ? 0 : -1;
}

int LinkedNetwork::cut_near_to_far() {
    if (!is_made) {
        errno = EINVAL;
        return -1;
    }
    arpreq entry{};
    sockaddr_in far{};
    make_address(&far, ends.far_address, 0);
    std::memcpy(&entry.arp_pa, &far, sizeof far);
    entry.arp_ha.sa_family = ARPHRD_ETHER;
    std::memcpy(entry.arp_ha.sa_data, far_hardware, sizeof far_hardware);
    // The last byte differs, so the address is another station's, unicast all the same.
    entry.arp_ha.sa_data[5] = static_cast<char>(far_hardware[5] ^ 1);
    entry.arp_flags = ATF_PERM | ATF_COM;
    std::strncpy(entry.arp_dev, ends.near_link, sizeof entry.arp_dev - 1);
    return ioctl(near_control, SIOCSARP, &entry) == 0 ? 0 : -1;
}

int LinkedNetwork::fail(const std::string& what, const char* advice) {
    reason = what + " failed: " + std::strerror(errno) + ". " + advice;
    return -1;
}

int LinkedNetwork::make() {
    near_namespace = open_thread_namespace();
    if (near_namespace < 0) return fail("open /proc/thread-self/ns/net", NAMESPACE_ADVICE);
    near_control = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    if (near_control < 0) return fail("socket(AF_INET, SOCK_DGRAM)", NAMESPACE_ADVICE);

    // Sockets keep the namespace they were made in, so one visit gives the far side's handles;
    // the thread comes back at once, whatever happened there.
    if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET)", NAMESPACE_ADVICE);
    far_namespace = open_thread_namespace();
    if (far_namespace >= 0) far_control = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    const int there = errno;
    if (setns(near_namespace, CLONE_NEWNET) != 0)
        return fail("setns back to the near namespace", NAMESPACE_ADVICE);
    errno = there;
    if (far_namespace < 0)
        return fail("open /proc/thread-self/ns/net in the far namespace", NAMESPACE_ADVICE);
    if (far_control < 0)
        return fail("socket(AF_INET, SOCK_DGRAM) in the far namespace", NAMESPACE_ADVICE);

    if (add_veth_pair(ends.near_link, ends.far_link, far_namespace) != 0)
        return fail("RTM_NEWLINK of a veth pair over rtnetlink", VETH_ADVICE);
    const char* step = "";
    if (address_link(near_control, ends.near_link, ends.near_address, &step) != 0)
        return fail(std::string(step) + " on " + ends.near_link, LINK_ADVICE);
    if (address_link(far_control, ends.far_link, ends.far_address, &step) != 0)
        return fail(std::string(step) + " on " + ends.far_link, LINK_ADVICE);
    if (route_through(far_control, ends.near_address) != 0)
        return fail(std::string("ioctl(SIOCADDRT) of the default route on ") + ends.far_link,
                    LINK_ADVICE);
    ifreq request = request_for(ends.far_link);
    if (ioctl(far_control, SIOCGIFHWADDR, &request) != 0)
        return fail(std::string("ioctl(SIOCGIFHWADDR) on ") + ends.far_link, LINK_ADVICE);
    std::memcpy(far_hardware, request.ifr_hwaddr.sa_data, sizeof far_hardware);
    return 0;
}
