#include "device/netns.h"

#include "sockfuncs/primitives.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Sets *why to "what failed: errno's text. advice" and gives -1; errno is read first.
int fail(std::string* why, const std::string& what, const char* advice) {
    const std::string reason = std::strerror(errno);
    if (why != nullptr) *why = what + " failed: " + reason + ". " + advice;
    return -1;
}

// Writes text to a file of /proc/self at once, as the kernel wants for the id maps.
bool write_proc_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = write(fd, text.data(), text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(text.size());
}

// True when the process runs in a chroot, as far as can be told: its root is not that of the
// first process it can see (readable for root only), or no mount is shown at its root (the mount
// table shows only the mounts below the process's root, and a chroot's folder is seldom a mount
// of its own). False when neither can be read. Leaves errno as it was.
bool in_a_chroot() {
    const int saved = errno;
    bool chrooted = false;
    struct stat own {};
    struct stat first {};
    if (stat("/", &own) == 0 && stat("/proc/1/root/", &first) == 0) {
        chrooted = own.st_dev != first.st_dev || own.st_ino != first.st_ino;
    } else {
        std::ifstream mounts("/proc/self/mountinfo");
        bool root_mount = false;
        int lines = 0;
        std::string line;
        while (!root_mount && std::getline(mounts, line)) {
            ++lines;
            // Mount id, parent id, device, root in the file system, mount point, ...
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            root_mount = point == "/";
        }
        chrooted = lines > 0 && !root_mount;
    }
    errno = saved;
    return chrooted;
}

// Why a user namespace (with a network namespace in it) could not be made, as far as can be told.
const char* user_namespace_advice() {
    if (in_a_chroot())
        return "This process runs in a chroot, and the kernel makes no user namespace there, "
               "whatever the sysctls say; as root a network namespace alone is made, which a "
               "chroot allows: run as root";
    if (geteuid() == 0)
        return "As root, even a network namespace alone was refused: this looks like a container "
               "without the right to make namespaces (start it with --cap-add SYS_ADMIN "
               "--security-opt seccomp=unconfined, or --privileged)";
    return "Unprivileged user namespaces may be switched off on this machine (as root: sysctl -w "
           "kernel.unprivileged_userns_clone=1, sysctl -w user.max_user_namespaces=15000, and on "
           "Ubuntu 23.10 or later sysctl -w kernel.apparmor_restrict_unprivileged_userns=0), a "
           "container may forbid unshare (it needs --cap-add SYS_ADMIN --security-opt "
           "seccomp=unconfined, or --privileged), or the process had started a thread already; "
           "or run as root";
}

// A user namespace in which the caller's uid and gid are root, and a network namespace in it.
// Root there keeps its powers across exec, so programs started later can bind low ports such as
// 23, as they could in the root case.
int enter_user_and_network(std::string* why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return fail(why, "unshare(CLONE_NEWUSER | CLONE_NEWNET)", user_namespace_advice());
    // setgroups must be denied before an unprivileged process may write its gid map.
    if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT)
        return fail(why, "writing /proc/self/setgroups", user_namespace_advice());
    if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
        return fail(why, "writing /proc/self/uid_map", user_namespace_advice());
    if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return fail(why, "writing /proc/self/gid_map", user_namespace_advice());
    return 0;
}

// The new namespace's loopback interface starts down.
int bring_loopback_up(std::string* why) {
    const char advice[] = "The new network namespace has no usable loopback interface";
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_DATAGRAM);
    if (fd < 0) return fail(why, "socket(AF_INET, SOCK_DGRAM) in the new namespace", advice);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        result = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    const int saved = errno;
    sock_close(fd);
    errno = saved;
    if (result != 0) return fail(why, "ioctl(SIOCSIFFLAGS) bringing lo up", advice);
    return 0;
}

// Binding a stream socket to 127.0.0.1 proves the address is there.
int check_loopback(std::string* why) {
    const char advice[] = "127.0.0.1 is not usable in the new network namespace";
    const int fd = sock_create(SOCK_DOMAIN_IPV4, SOCK_TYPE_STREAM);
    if (fd < 0) return fail(why, "socket(AF_INET, SOCK_STREAM) in the new namespace", advice);
    const int result = sock_bind(fd, "127.0.0.1", 0);
    const int saved = errno;
    sock_close(fd);
    errno = saved;
    if (result != 0) return fail(why, "bind to 127.0.0.1", advice);
    return 0;
}

}  // namespace

int enter_private_network(std::string* why) {
    if (geteuid() == 0) {
        // Root inside a container may lack the capability for a bare network namespace; a user
        // namespace of its own still gives it one.
        if (unshare(CLONE_NEWNET) != 0 && enter_user_and_network(why) != 0) return -1;
    } else if (enter_user_and_network(why) != 0) {
        return -1;
    }
    if (bring_loopback_up(why) != 0) return -1;
    return check_loopback(why);
}

std::string private_network_advice(const std::string& opening, const std::string& command) {
    return opening + "  " + command +
           "\n"
           "or, as root, allow unprivileged user namespaces:\n"
           "  sysctl -w kernel.unprivileged_userns_clone=1   (Debian and older Ubuntu kernels)\n"
           "  sysctl -w user.max_user_namespaces=15000\n"
           "  sysctl -w kernel.apparmor_restrict_unprivileged_userns=0   (Ubuntu 23.10 and later)\n"
           "Inside a chroot no sysctl helps (the kernel makes no user namespace there): run it as "
           "root.\n"
           "In a container, start the container with the right to make namespaces (for Docker:\n"
           "--cap-add SYS_ADMIN --security-opt seccomp=unconfined, or --privileged).\n";
}
