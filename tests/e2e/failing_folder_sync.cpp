// Preloaded into the program by a test (LD_PRELOAD): fsync of a folder fails with EIO, as on a
// disk that fails under the file system; every other fsync is the C library's.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

extern "C" int fsync(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    static const Fsync next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return next != nullptr ? next(descriptor) : -1;
}
