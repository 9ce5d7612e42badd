#ifndef QUILDER_FUZZ_SUPPORT_H
#define QUILDER_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/script.h"

// Helpers shared by the fuzz targets. A target that finds a fault calls require(false, ...):
// the message goes to standard error and the process aborts, which the fuzzer records as a crash
// together with the input.

namespace fuzz_support {

// Aborts with what on standard error unless condition holds.
void require(bool condition, const char* what);

// A file of the process's own in the temporary directory ($TMPDIR, else /tmp), created on first
// use and removed at exit. Its path stays the same for the whole run.
const char* scratch_path(const char* role);

// Replaces the contents of the scratch file for role with size bytes of data and returns its path.
const char* write_scratch(const char* role, const uint8_t* data, size_t size);

// For targets that block in receives. An interrupted receive fails (EINTR) and ends a session,
// so the fuzzer's per-input timer, which is SIGALRM, must never reach them: this blocks SIGALRM
// in the calling thread and in every thread it starts later (call it from LLVMFuzzerInitialize,
// before the fuzzer starts its own threads), and starts a watchdog thread that aborts the process
// when one input runs longer than seconds, which the fuzzer records as a crash with the input.
void watch_inputs(int seconds);

// Marks the start and the end of one input for the watchdog.
class WatchedInput {
public:
    WatchedInput();
    ~WatchedInput();
    WatchedInput(const WatchedInput&) = delete;
    WatchedInput& operator=(const WatchedInput&) = delete;
};

// A trigger table taken out of the globals: its records and the blocks that hold their texts,
// owned by the holder.
struct TriggerTable {
    Trigger* records = nullptr;
    int32_t count = 0;
    TriggerTexts* texts = nullptr;
};

// Moves the global trigger table and its texts into the result and leaves the globals empty (no
// storage, count 0), so that the next load_script starts a new table.
TriggerTable take_triggers();

// Frees the records of table and the blocks of its texts.
void free_triggers(TriggerTable& table);

}  // namespace fuzz_support

#endif
