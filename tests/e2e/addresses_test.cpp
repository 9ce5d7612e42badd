// The host argument once an option is given: IPv4 and IPv6 addresses, names with every address of
// both families, -4 and -6, and -t shared among the addresses. The hosts are the demo device on
// loopback addresses of the test's namespace; the names come from a private /etc/hosts, bound
// over the machine's in a mount namespace of the test process.

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sockfuncs/primitives.h"
#include "testbed/device_host.h"
#include "tests/e2e/harness.h"

namespace {

constexpr int FAILED = 255;
constexpr int USAGE_ERROR = 64;

// An IPv6 address of lo besides ::1, for names that must have no IPv4 address: glibc answers an
// IPv4 lookup of a name that /etc/hosts gives as ::1 with 127.0.0.1.
const char PRIVATE_V6[] = "fd00::1";
// A link-local address of lo, which is written with its zone.
const char LINK_LOCAL[] = "fe80::1";

// Logs in to the demo device and leaves.
const char LOGIN_SCRIPT[] =
    "<\"Username: \"\n>\"admin\"\n<\"Password: \"\n>\"quilder\"\n<\"demo-router# \"\n>\"exit\"\n";

// Adds address/128 to lo in the test's network namespace. "" when done, else why not.
std::string add_to_loopback(const char* address) {
    // The kernel's in6_ifreq, which its own header cannot give beside <netinet/in.h>.
    struct {
        in6_addr address;
        uint32_t prefix_length;
        int interface_index;
    } request{};
    if (inet_pton(AF_INET6, address, &request.address) != 1) return "not an IPv6 address";
    request.prefix_length = 128;
    request.interface_index = static_cast<int>(if_nametoindex("lo"));
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return std::string("socket(AF_INET6): ") + std::strerror(errno);
    const int result = ioctl(fd, SIOCSIFADDR, &request);
    const int error = errno;
    close(fd);
    if (result != 0 && error != EEXIST) return std::string("SIOCSIFADDR: ") + std::strerror(error);
    // The address takes a moment to become usable (EADDRNOTAVAIL until then): wait until a
    // listener can be bound to it.
    // A link-local address is bound with its zone.
    const std::string where =
        std::string(address) + (IN6_IS_ADDR_LINKLOCAL(&request.address) ? "%lo" : "");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int probe = host_listen(0, where.c_str());
        if (probe >= 0) {
            sock_close(probe);
            return "";
        }
        if (errno != EADDRNOTAVAIL || std::chrono::steady_clock::now() > limit)
            return std::string("binding to it: ") + std::strerror(errno);
        poll(nullptr, 0, 5);
    }
}

// A private /etc/hosts of the given text for this process and the programs it starts: a mount
// namespace of the test process's own (once), with the file bound over the machine's, undone at
// destruction.
class PrivateHosts {
public:
    PrivateHosts(const std::string& folder, const std::string& text) {
        const std::string file = folder + "/hosts";
        std::ofstream(file) << text;
        reason = enter_private_mounts();
        if (!reason.empty()) {
            mountable = false;
            return;
        }
        if (mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            reason = std::string("binding over /etc/hosts: ") + std::strerror(errno);
        else
            bound = true;
    }
    ~PrivateHosts() {
        if (bound) umount("/etc/hosts");
    }
    PrivateHosts(const PrivateHosts&) = delete;
    PrivateHosts& operator=(const PrivateHosts&) = delete;

    bool ready() const { return bound; }
    // False when no mount namespace of the test's own could be made (a chroot).
    bool mounts() const { return mountable; }
    const std::string& why() const { return reason; }

private:
    bool bound = false;
    bool mountable = true;
    std::string reason;
};

const char HOSTS[] =
    "127.0.0.1 localhost\n"
    // Only an IPv6 address.
    "fd00::1 v6only\n"
    // The first address refuses (nobody listens), the second answers.
    "127.0.0.2 second\n"
    "127.0.0.3 second\n"
    // Both families, the IPv6 one first in the file.
    "fd00::1 both\n"
    "127.0.0.4 both\n"
    // The first address never answers (its SYNs are dropped), the second does.
    "127.0.0.5 blackhole\n"
    "127.0.0.6 blackhole\n"
    // Every address refuses.
    "127.0.0.7 nowhere\n"
    "127.0.0.8 nowhere\n";

struct RefusalRow {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // on standard error
};

class AddressesTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        for (const char* address : {PRIVATE_V6, LINK_LOCAL}) {
            const std::string why = add_to_loopback(address);
            ASSERT_EQ(why, "") << "adding " << address << " to lo";
        }
        script = write_script(LOGIN_SCRIPT);
    }

    // Runs the program with options, host and the login script while the demo device listens
    // on address:port (given to the program with -p unless it is 23); the device's outcome. A
    // port that a session used stays taken for a while: a test's sessions each take their own.
    DeviceOutcome session_at(const char* address, int32_t port, std::vector<std::string> args,
                             ProcessResult* process) {
        DeviceHost device(port, 60000, address);
        EXPECT_TRUE(device.listening()) << address << " port " << port;
        if (port != 23) args.insert(args.begin(), {"-p", std::to_string(port)});
        device.start(with_run_limit({}).limit_ms);
        args.push_back(script);
        *process = run_program(args);
        return device.finish();
    }

    // Each row run with the login script: a connection failure with the row's message and
    // nothing on standard output.
    template <size_t N>
    void expect_refused(const RefusalRow (&rows)[N]) {
        for (const RefusalRow& row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<std::string> args = row.args;
            args.push_back(script);
            const ProcessResult process = run_program(args);
            expect_ended_with(process, FAILED, row.message);
            EXPECT_EQ(process.output, "");
        }
    }

    std::string script;
};

void expect_logged_in(const DeviceOutcome& device, const ProcessResult& process) {
    expect_ended(process, 0);
    EXPECT_TRUE(device.logged_in);
    EXPECT_TRUE(device.said_exit);
}

// A listener that nobody must reach: true when a connection waits on it.
bool contacted(int listener) { return sock_poll(listener, false, 0) > 0; }

// --- Addresses given as such ---------------------------------------------------------------

struct ReachRow {
    const char* name;
    const char* listen;  // where the device listens
    int32_t port;
    std::vector<std::string> args;  // the options and the host
};

TEST_F(AddressesTest, EachFormOfAnAddressReachesTheDevice) {
    const ReachRow rows[] = {
        {"ipv6", "::1", 23, {"-t", "30", "::1"}},
        {"ipv6_in_brackets", "::1", 2301, {"-e", "[::1]"}},
        {"ipv6_only", "::1", 2302, {"-6", "::1"}},
        {"ipv6_with_zone", "fe80::1%lo", 23, {"-t", "30", "fe80::1%lo"}},
        {"ipv6_with_zone_in_brackets", "fe80::1%lo", 2303, {"-t", "30", "[fe80::1%lo]"}},
        {"ipv4_short_form", "127.0.0.1", 23, {"-t", "30", "127.1"}},
        {"ipv4_only", "127.0.0.1", 2304, {"-4", "127.0.0.1"}},
        {"another_ipv6_address", PRIVATE_V6, 23, {"-t", "30", PRIVATE_V6}},
    };
    for (const ReachRow& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessResult process;
        const DeviceOutcome device = session_at(row.listen, row.port, row.args, &process);
        expect_logged_in(device, process);
    }
}

// An address of the family that -4 or -6 excludes is a connection failure with its reason, while
// a listener of that family waits in vain.
TEST_F(AddressesTest, FamilyOptionsRefuseTheOtherFamily) {
    const int v4 = host_listen(23, "127.0.0.1");
    const int v6 = host_listen(23, "::1");
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    const RefusalRow rows[] = {
        {"ipv6_under_4",
         {"-4", "::1"},
         "quilder: cannot connect to ::1 port 23: an IPv6 address, and -4 allows IPv4 only\n"},
        {"bracketed_ipv6_under_4",
         {"-4", "-t", "5", "[::1]"},
         "quilder: cannot connect to [::1] port 23: an IPv6 address, and -4 allows IPv4 only\n"},
        {"ipv4_under_6",
         {"-6", "127.0.0.1"},
         "quilder: cannot connect to 127.0.0.1 port 23: an IPv4 address, and -6 allows IPv6 "
         "only\n"},
    };
    expect_refused(rows);
    EXPECT_FALSE(contacted(v4));
    EXPECT_FALSE(contacted(v6));
    sock_close(v4);
    sock_close(v6);
}

TEST_F(AddressesTest, BothFamilyOptionsAtOnceAreAUsageError) {
    const std::vector<std::vector<std::string>> lines = {{"-4", "-6"}, {"-6", "-t", "5", "-4"}};
    for (const auto& args : lines) {
        std::vector<std::string> line = args;
        line.insert(line.end(), {"::1", script});
        const ProcessResult process = run_program(line);
        EXPECT_EQ(process.exit_status, USAGE_ERROR);
        EXPECT_EQ(process.errors.rfind("quilder: -4 and -6 cannot be given together\n", 0), 0u)
            << process.errors;
    }
}

// Without options the host is taken as it always was: an IPv6 address is no host, and a device
// listening on it is never contacted.
TEST_F(AddressesTest, ThePlainCommandLineKeepsToIpv4) {
    const int v6 = host_listen(23, "::1");
    ASSERT_GE(v6, 0);
    const ProcessResult process = run_program({"::1", script});
    expect_ended(process, FAILED);
    EXPECT_EQ(process.output, "Connection to ::1 failed.\n");
    EXPECT_FALSE(contacted(v6));
    sock_close(v6);
}

// --- Names --------------------------------------------------------------------------------------

class NamesTest : public AddressesTest {
protected:
    void SetUp() override {
        AddressesTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        hosts = std::make_unique<PrivateHosts>(folder(), HOSTS);
        // As the full-disk output test: a chroot has no mount namespace of its own to give.
        if (!hosts->mounts())
            GTEST_SKIP() << "no private mount namespace of our own: " << hosts->why();
        if (!hosts->ready()) without_more_namespaces(hosts->why());
    }
    void TearDown() override {
        hosts.reset();
        AddressesTest::TearDown();
    }
    std::unique_ptr<PrivateHosts> hosts;
};

TEST_F(NamesTest, ANameOfOnlyAnIpv6AddressIsReached) {
    ProcessResult process;
    const DeviceOutcome device = session_at(PRIVATE_V6, 23, {"-t", "30", "v6only"}, &process);
    expect_logged_in(device, process);
}

TEST_F(NamesTest, AFirstAddressThatRefusesHandsOnToTheSecond) {
    for (const char* timeout : {"", "30"}) {
        SCOPED_TRACE(*timeout ? "under -t" : "without -t");
        std::vector<std::string> args = {"-e", "second"};
        if (*timeout) args.insert(args.begin(), {"-t", timeout});
        ProcessResult process;
        const int32_t port = *timeout ? 2301 : 23;
        const DeviceOutcome device = session_at("127.0.0.3", port, args, &process);
        expect_logged_in(device, process);
    }
}

TEST_F(NamesTest, IPv4AddressesAreTriedFirstAndTheFamilyOptionsChoose) {
    {
        SCOPED_TRACE("both families: IPv4 first, though the file gives IPv6 first");
        const int v6 = host_listen(23, PRIVATE_V6);
        ASSERT_GE(v6, 0) << std::strerror(errno);
        ProcessResult process;
        const DeviceOutcome device = session_at("127.0.0.4", 23, {"-t", "30", "both"}, &process);
        expect_logged_in(device, process);
        EXPECT_FALSE(contacted(v6));
        sock_close(v6);
    }
    {
        SCOPED_TRACE("-6: the IPv6 address alone");
        const int v4 = host_listen(2301, "127.0.0.4");
        ASSERT_GE(v4, 0);
        ProcessResult process;
        const DeviceOutcome device = session_at(PRIVATE_V6, 2301, {"-6", "both"}, &process);
        expect_logged_in(device, process);
        EXPECT_FALSE(contacted(v4));
        sock_close(v4);
    }
    {
        SCOPED_TRACE("-4: a name of only an IPv6 address has no address");
        const ProcessResult process = run_program({"-4", "v6only", script});
        EXPECT_EQ(process.exit_status, FAILED);
        EXPECT_EQ(process.errors.rfind("quilder: cannot connect to v6only port 23: ", 0), 0u)
            << process.errors;
    }
}

// The black-holed first address gets half of -t, so the second still has time to answer; without
// the sharing the first would use it all and the run would fail.
TEST_F(NamesTest, TheTimeOutIsSharedSoABlackHoleCannotUseItAll) {
    FullListener hole("127.0.0.5", 23);
    ASSERT_TRUE(hole.ready);
    ProcessResult process;
    const auto start = std::chrono::steady_clock::now();
    const DeviceOutcome device = session_at("127.0.0.6", 23, {"-t", "2", "blackhole"}, &process);
    expect_logged_in(device, process);
    if (!run_under_wrapper()) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
            << "the first address must have been waited for, its share of the time";
    }
}

TEST_F(NamesTest, AFailureNamesTheLastAddressTried) {
    const RefusalRow rows[] = {
        {"every_address_refuses",
         {"-t", "5", "nowhere"},
         "quilder: cannot connect to nowhere port 23: 127.0.0.8: Connection refused\n"},
        {"without_-t",
         {"-e", "nowhere"},
         "quilder: cannot connect to nowhere port 23: 127.0.0.8: Connection refused\n"},
        {"ipv6_refuses",
         {"-6", "both"},
         "quilder: cannot connect to both port 23: fd00::1: Connection refused\n"},
    };
    expect_refused(rows);
}

TEST_F(NamesTest, TheLastBlackHoleTellsTheTimeOut) {
    FullListener first("127.0.0.5", 23);
    FullListener second("127.0.0.6", 23);
    ASSERT_TRUE(first.ready && second.ready);
    const ProcessResult process = run_program({"-t", "1", "blackhole", script});
    expect_ended_with(process, FAILED,
                      "quilder: cannot connect to blackhole port 23: 127.0.0.6: no answer within "
                      "1 s\n");
}

// A name the resolver cannot resolve: its own text, as getaddrinfo gives it.
TEST_F(NamesTest, ANameThatDoesNotResolveGivesTheResolversText) {
    const char name[] = "no-such-device.invalid";
    const std::string reason = resolver_failure(name);
    ASSERT_NE(reason, "");
    const ProcessResult process = run_program({"-t", "30", name, script});
    expect_ended_with(
        process, FAILED,
        std::string("quilder: cannot connect to ") + name + " port 23: " + reason + "\n");
}

}  // namespace
