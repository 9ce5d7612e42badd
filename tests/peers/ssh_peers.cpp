/*
 * Gives a test its own hosts, accounts and /run by binding files from the test's folder over the
 * system's, inside a private mount namespace, and makes the keys and configuration that an sshd
 * there needs. SetUp must have succeeded before the rest is used, and need_sshd must have located
 * ssh-keygen before make_key runs it. A step that skips or fails returns only to its caller, so
 * callers ask ready() before they go on.
 */
#include "tests/peers/ssh_peers.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

void SshPeerTest::SetUp() {
    PeerTest::SetUp();
    if (!ready()) return;
    mounts = std::make_unique<PrivateMounts>();
    // As the names tests: a chroot has no mount namespace of its own to give.
    if (!mounts->entered())
        GTEST_SKIP() << "no private mount namespace of our own: " << mounts->why();
    ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
    // sshd's privilege-separation user, whose home /run/sshd it needs empty and root's.
    const std::string accounts = "root:x:0:0:root:" + home() +
                                 ":/bin/sh\n"
                                 "sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin\n";
    // The chain stops at the first mount that fails. /run is covered before /run/sshd is made
    // below, so that directory lands in the tmpfs and not in the machine's /run.
    const bool bound = mounts->bind(write_file("hosts", hosts_text), "/etc/hosts") &&
                       mounts->bind(write_file("passwd", accounts), "/etc/passwd") &&
                       // root's password: none, and not locked ("*"), which sshd without PAM
                       // requires of an account it lets in with a key.
                       mounts->bind(write_file("shadow", "root:*:::::::\n"), "/etc/shadow") &&
                       mounts->mount_tmpfs("/run");
    if (!bound) {
        without_more_namespaces(mounts->why());
        return;
    }
    ASSERT_EQ(mkdir("/run/sshd", 0755), 0);
}

// The base class is torn down first, while the test's own mounts are still in place.
void SshPeerTest::TearDown() {
    PeerTest::TearDown();
    mounts.reset();
}

void SshPeerTest::need_sshd() {
    if (ready() && !every_id_mapped())
        GTEST_SKIP() << "sshd needs setgroups(), which the user namespace of a user other "
                        "than root does not allow";
    if (ready()) locate(OPENSSH_SERVER, &sshd);
    if (ready()) locate(SSH_CLIENT, &ssh);
    if (ready()) locate(SSH_KEYGEN, &keygen);
}

// Uses EXPECT, since ASSERT cannot return a value; the caller stops on the false.
bool SshPeerTest::make(const std::vector<std::string>& argv) {
    const ProcessResult made = run_process(argv);
    EXPECT_EQ(made.exit_status, 0) << argv[0] << " failed: " << made.errors;
    return made.exit_status == 0;
}

// ssh-keygen asks before it overwrites a key, so a name should be used once in a test's folder.
bool SshPeerTest::make_key(const std::string& name) {
    return make({keygen, "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path(name)});
}

std::string SshPeerTest::known_host(const std::string& host, const std::string& key) const {
    std::istringstream fields(read_file(path(key + ".pub")));
    std::string type, value;
    fields >> type >> value;
    return host + " " + type + " " + value + "\n";
}

bool every_id_mapped() {
    std::ifstream map("/proc/self/uid_map");
    // The first line of the map reads "0 0 4294967295" when all ids are mapped to themselves, but
    // for example "0 1000 1" when only one user is. If the file cannot be read, the -1 values stay
    // and the answer is false.
    long inside = -1, outside = -1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295L;
}

// sshd splits AuthorizedKeysFile at blanks, so that path must hold none.
std::string sshd_config(const std::string& listen, const std::string& host_key,
                        const std::string& authorized_keys) {
    return "ListenAddress " + listen + "\n" + "HostKey " + host_key + "\n" + "AuthorizedKeysFile " +
           authorized_keys + "\n" +
           // The test's folder is in /tmp, which everyone may write.
           "StrictModes no\n"
           "UsePAM no\n"
           "PasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\n"
           "PidFile none\n"
           "LogLevel VERBOSE\n";
}
