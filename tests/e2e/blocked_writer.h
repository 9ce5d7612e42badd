#ifndef QUILDER_TESTS_E2E_BLOCKED_WRITER_H
#define QUILDER_TESTS_E2E_BLOCKED_WRITER_H

#include <sys/syscall.h>

#include <cstdint>

#include "testbed/process.h"

// Watches a child whose output is held unread: blocked() is true once the child has been seen
// twice in a row waiting in a write to its standard output with the same bytes unread.
class BlockedWriter {
public:
    bool blocked(const RunningChild& child) {
        const SystemCall call = waiting_call(child.pid);
        const int64_t unread = unread_bytes(child.output);
        const bool writing = call.number == SYS_write && call.arguments[0] == 1 && unread > 0;
        const bool seen_before = writing && unread == last_unread;
        last_unread = writing ? unread : -1;
        if (!seen_before) return false;
        blocked_unread = unread;
        blocked_write_size = static_cast<int64_t>(call.arguments[2]);
        return true;
    }
    // At the last blocked(): the bytes that the reader has not read yet, and the size of the
    // write that waits (bytes that the program holds and has not written).
    int64_t unread() const { return blocked_unread; }
    int64_t write_size() const { return blocked_write_size; }

private:
    int64_t last_unread = -1;
    int64_t blocked_unread = -1;
    int64_t blocked_write_size = -1;
};

#endif
