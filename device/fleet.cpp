#include "device/fleet.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/connection.h"
#include "device/netns.h"
#include "device/options.h"
#include "device/server.h"
#include "sockfuncs/primitives.h"

namespace {

const int32_t FLEET_PORT = 23;
const int32_t LISTEN_BACKLOG = 64;
// Descriptors beyond the listeners: the standard three, the signal pipe, a session's connection.
const rlim_t SPARE_DESCRIPTORS = 64;
const int MOST_FILE_DESCRIPTORS = 64;

const char OPENING[] =
    "quilder-device -f serves its devices on port 23 of a network namespace of its own, so that\n"
    "they never touch this machine's network. The reason above says what stood in the way.\n"
    "Either run it as root (where there is no sudo, log in as root or use su):\n";

int fail(const std::string& what) {
    std::fprintf(stderr, "quilder-device: %s: %s\n", what.c_str(), std::strerror(errno));
    return -1;
}

// Room for a listener per device: the soft limit of open files raised towards the hard one.
void make_room(size_t listeners) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= listeners + SPARE_DESCRIPTORS)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                         ? listeners + SPARE_DESCRIPTORS
                         : std::min<rlim_t>(limit.rlim_max, listeners + SPARE_DESCRIPTORS);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Writes text to a new file at path, readable and writable by its owner only (whatever the
// umask): 0, or -1 with the reason on standard error. The file must not be there (nor a link in
// its place).
int write_private_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot make " + path);
    const bool written = fchmod(fd, 0600) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : saved;
        return fail("cannot write " + path);
    }
    return 0;
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// The private temporary folder and what it holds, removed with whatever the command put there.
class FleetFolder {
public:
    ~FleetFolder() {
        if (!path.empty())
            nftw(path.c_str(), remove_entry, MOST_FILE_DESCRIPTORS, FTW_DEPTH | FTW_PHYS);
    }
    // Makes the folder, its hosts file and, when a device has a login, its secrets folder: 0, or
    // -1 with the reason on standard error.
    int make(const Fleet& fleet) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string name = std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") +
                           "/quilder-fleet.XXXXXX";
        const std::string like = name;
        if (mkdtemp(&name[0]) == nullptr) return fail("cannot make a folder like " + like);
        path = name;
        // mkdtemp's 0700 less the umask: the owner needs all three.
        if (chmod(path.c_str(), 0700) != 0) return fail("cannot make " + path + " the owner's");
        hosts = path + "/hosts";
        std::string lines;
        bool logins = false;
        for (size_t i = 0; i < fleet.devices.size(); ++i) {
            lines += fleet_address(static_cast<int32_t>(i)) + "\n";
            logins = logins || !fleet.descriptions[fleet.devices[i]].users.empty();
        }
        if (write_private_file(hosts, lines) != 0) return -1;
        if (!logins) return 0;
        secrets = path + "/secrets";
        // The umask may take more than the group's and others' rights away: the mode is set after.
        if (mkdir(secrets.c_str(), 0700) != 0 || chmod(secrets.c_str(), 0700) != 0)
            return fail("cannot make " + secrets);
        for (size_t i = 0; i < fleet.devices.size(); ++i) {
            const DeviceDescription& device = fleet.descriptions[fleet.devices[i]];
            if (device.users.empty()) continue;
            const std::string file = secrets + "/" + fleet_address(static_cast<int32_t>(i)) + ".pw";
            if (write_private_file(file, device.users.front().password + "\n") != 0) return -1;
        }
        return 0;
    }

    std::string path;
    std::string hosts;
    std::string secrets;
};

// A listener on port 23 of each device's address: their descriptors, or none with the reason on
// standard error.
std::vector<DeviceListener> listen_all(const Fleet& fleet) {
    std::vector<DeviceListener> listeners;
    for (size_t i = 0; i < fleet.devices.size(); ++i) {
        const std::string address = fleet_address(static_cast<int32_t>(i));
        const int fd = host_listen(FLEET_PORT, address.c_str(), LISTEN_BACKLOG, true);
        if (fd < 0) {
            fail("cannot listen on " + address + ":" + std::to_string(FLEET_PORT));
            for (const DeviceListener& listener : listeners) sock_close(listener.fd);
            return {};
        }
        listeners.push_back({fd, &fleet.descriptions[fleet.devices[i]]});
    }
    return listeners;
}

// The signals that run_fleet takes through sigwaitinfo: blocked from its start, unblocked in
// its children (as the caller had them).
sigset_t fleet_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, number);
    return set;
}

// The server's child: it ends with its parent, as a fleet outlives no run.
pid_t start_server(const std::vector<DeviceListener>& listeners, const sigset_t& old_mask) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0) return child;
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(1);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    _exit(serve_devices(listeners, false));
}

pid_t start_command(const std::vector<char*>& command, const sigset_t& old_mask) {
    const pid_t child = fork();
    if (child != 0) return child;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::vector<char*> argv = command;
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const int saved = errno;
    std::fprintf(stderr, "quilder-device: cannot run %s: %s\n", argv[0], std::strerror(saved));
    _exit(saved == ENOENT ? 127 : 126);
}

int status_of(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Waits for the command to end, passing on the signals sent to this process: its status.
int wait_for(pid_t command, const sigset_t& signals) {
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&signals, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            // A terminal's signal reaches the whole process group, the command with it.
            if (info.si_code != SI_KERNEL) kill(command, info.si_signo);
            continue;
        }
        int status = 0;
        if (waitpid(command, &status, WNOHANG) == command) return status_of(status);
    }
}

}  // namespace

int run_fleet(const Fleet& fleet, const std::vector<char*>& command) {
    // From here a stop waits until the command runs, which then gets it: nothing is made that a
    // signal could leave behind. A SIGCHLD that the caller ignored would reap the children
    // unseen.
    signal(SIGCHLD, SIG_DFL);
    const sigset_t signals = fleet_signals();
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &signals, &old_mask);
    std::string why;
    if (enter_private_network(&why) != 0) {
        std::fprintf(stderr, "quilder-device: cannot make a private network namespace.\n%s\n\n%s",
                     why.c_str(), private_network_advice(OPENING, "quilder-device -f ...").c_str());
        return 1;
    }
    make_room(fleet.devices.size());
    const std::vector<DeviceListener> listeners = listen_all(fleet);
    if (listeners.empty()) return 1;
    FleetFolder folder;
    if (folder.make(fleet) != 0) {
        for (const DeviceListener& listener : listeners) sock_close(listener.fd);
        return 1;
    }
    setenv("QUILDER_FLEET_HOSTS", folder.hosts.c_str(), 1);
    if (folder.secrets.empty()) {
        unsetenv("QUILDER_FLEET_SECRETS");
    } else {
        setenv("QUILDER_FLEET_SECRETS", folder.secrets.c_str(), 1);
    }
    // The listeners listen already: a client that comes before the server polls waits in the
    // backlog.
    const pid_t server = start_server(listeners, old_mask);
    for (const DeviceListener& listener : listeners) sock_close(listener.fd);
    const pid_t child = server < 0 ? -1 : start_command(command, old_mask);
    int status = 1;
    if (server < 0) {
        fail("cannot start the devices");
    } else if (child < 0) {
        fail(std::string("cannot run ") + command.front());
    } else {
        status = wait_for(child, signals);
    }
    if (server > 0) {
        kill(server, SIGTERM);
        while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {}
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}
