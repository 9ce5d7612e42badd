#ifndef QUILDER_TESTS_PEERS_SSH_PEERS_H
#define QUILDER_TESTS_PEERS_SSH_PEERS_H

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/support/private_mounts.h"

// Peers that need names and accounts of the test's own, above all OpenSSH's sshd.
//
// The names (/etc/hosts), the accounts (/etc/passwd and /etc/shadow: root, with its home in the
// test's folder so that no ~/.ssh of the machine is read or written, and sshd's
// privilege-separation user) and /run (a tmpfs, for sshd's /run/sshd) are the test's own, bound
// in a mount namespace of the test process's own: nothing on the machine changes. The programs
// the test starts, in whatever network namespace, see the same files.
class SshPeerTest : public PeerTest {
protected:
    // hosts: the text of the test's /etc/hosts.
    explicit SshPeerTest(const char* hosts) : hosts_text(hosts) {}
    // Binds the files above, or skips the test when the process cannot have mounts of its own.
    void SetUp() override;
    void TearDown() override;

    // For a fixture that runs sshd: skips the test where sshd cannot run (see every_id_mapped),
    // locates sshd, ssh and ssh-keygen into the members below (a missing one skips or fails, as
    // locate does).
    void need_sshd();

    bool ready() const { return !HasFatalFailure() && !IsSkipped(); }
    std::string path(const std::string& name) const { return folder() + "/" + name; }
    // root's home: path("home"), mode 0700.
    std::string home() const { return path("home"); }

    // Runs a program that makes files (ssh-keygen, openssl); false, with a failure, when it fails.
    bool make(const std::vector<std::string>& argv);
    // An ed25519 key pair without a passphrase at path(name) and path(name).pub, commented name.
    bool make_key(const std::string& name);
    // The known-hosts line of host with the public key at path(key).pub.
    std::string known_host(const std::string& host, const std::string& key) const;

    std::string sshd;
    std::string ssh;
    std::string keygen;

private:
    const char* hosts_text;
    std::unique_ptr<PrivateMounts> mounts;
};

// Whether the test runs with the machine's own user ids (as root); else in a user namespace of
// its own where only its user is mapped, as 0. sshd takes its privilege-separation user's groups
// (setgroups) before it reads what a client sends, which the second does not allow.
bool every_id_mapped();

// The configuration of an sshd that listens at listen (ADDRESS:PORT) with the host key and the
// authorized keys at those paths, and takes root's key only: no PAM, no password, no PID file,
// its connections logged.
std::string sshd_config(const std::string& listen, const std::string& host_key,
                        const std::string& authorized_keys);

#endif
