/*
 * Points descriptor 1 at a temporary file and later settles that file by a rename or an unlink.
 * open comes first; sync belongs before replace or keep_failed, which sync the folder but not the
 * file's data. Those two clear temporary only once their rename has succeeded, so after a failed
 * one the file can still be discarded.
 */
#include "runner/transcript.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// FILE's folder ("." for a bare name) and its last component.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/log" has its slash at 0, where substr would give an empty folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncs the folder, so that a rename in it is on disk. 0 or -1 (errno).
int sync_folder(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    const int result = fsync(descriptor);
    // close may overwrite the errno that fsync left.
    const int error = errno;
    close(descriptor);
    errno = error;
    return result;
}

}  // namespace

int Transcript::open(const std::string& path) {
    const std::string folder = folder_of(path);
    // In FILE's own folder, since rename cannot cross file systems: "a/b" gives
    // "a/.b.quilder-XXXXXX".
    std::string pattern = folder + "/." + name_of(path) + ".quilder-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return -1;
    // The permissions of the file it replaces; a link or anything else at FILE gets 0600.
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        fchmod(descriptor, existing.st_mode & 0777);
    // The duplicate does not inherit O_CLOEXEC, so descriptor 1 stays open across an exec.
    if (dup2(descriptor, STDOUT_FILENO) < 0) {
        const int error = errno;
        close(descriptor);
        unlink(name.data());
        errno = error;
        return -1;
    }
    close(descriptor);
    file = path;
    temporary = name.data();
    return 0;
}

int Transcript::sync() const { return fsync(STDOUT_FILENO); }

int Transcript::replace() {
    if (rename(temporary.c_str(), file.c_str()) != 0) return -1;
    temporary.clear();
    return sync_folder(folder_of(file));
}

int Transcript::keep_failed() {
    const std::string failed = file + ".failed";
    if (rename(temporary.c_str(), failed.c_str()) != 0) return -1;
    temporary.clear();
    return sync_folder(folder_of(file));
}

// Descriptor 1 stays open on the unlinked file.
void Transcript::discard() {
    unlink(temporary.c_str());
    temporary.clear();
}
