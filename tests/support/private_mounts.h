#ifndef QUILDER_TESTS_SUPPORT_PRIVATE_MOUNTS_H
#define QUILDER_TESTS_SUPPORT_PRIVATE_MOUNTS_H

#include <string>
#include <vector>

// Files and folders of a test's own in place of the machine's (/etc/hosts, /etc/passwd, /run), for
// the test process and the programs it starts from then on: a mount namespace of the process's
// own (enter_private_mounts), made at construction, and mounts in it that are undone at
// destruction, the newest first. Nothing on the machine changes.
class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    // False when no mount namespace of the process's own could be made (a chroot); why() says
    // why, and every mount below fails.
    bool entered() const { return made; }
    // Binds the file or folder source over target, which must exist. False, with why() set, when
    // it cannot.
    bool bind(const std::string& source, const std::string& target);
    // Mounts an empty tmpfs (mode 0755, no devices, no set-user-ID) on the folder target. False,
    // with why() set, when it cannot.
    bool mount_tmpfs(const std::string& target);
    // Why the namespace or the last mount failed.
    const std::string& why() const { return reason; }

private:
    bool made = false;
    std::vector<std::string> mounted;
    std::string reason;
};

#endif
