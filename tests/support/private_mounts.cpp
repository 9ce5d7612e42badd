#include "tests/support/private_mounts.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "tests/support/private_network_test.h"

PrivateMounts::PrivateMounts() {
    reason = enter_private_mounts();
    made = reason.empty();
}

PrivateMounts::~PrivateMounts() {
    while (!mounted.empty()) {
        // Lazily: a program of the test that still has a file of it open must not keep the
        // mount, and with it the test's files, over the next test.
        umount2(mounted.back().c_str(), MNT_DETACH);
        mounted.pop_back();
    }
}

bool PrivateMounts::bind(const std::string& source, const std::string& target) {
    if (!made) return false;
    // A bind takes no file system type; a named one keeps memcheck from taking the ignored
    // argument for a bad pointer.
    if (mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) != 0) {
        reason = "binding " + source + " over " + target + ": " + std::strerror(errno);
        return false;
    }
    mounted.push_back(target);
    return true;
}

bool PrivateMounts::mount_tmpfs(const std::string& target) {
    if (!made) return false;
    if (mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        reason = "mounting a tmpfs on " + target + ": " + std::strerror(errno);
        return false;
    }
    mounted.push_back(target);
    return true;
}
