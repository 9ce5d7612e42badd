// Arbitrary bytes as a script file: load_script must read them without fault, and the trigger
// table must hold what the loader's model expects.

#include <cstdint>
#include <vector>

#include "fuzz/support.h"
#include "runner/script.h"
#include "tests/model/script_model.h"

namespace {

using fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = fuzz_support::write_scratch("script", data, size);
    require(load_script(path) == 0, "a readable script was refused");

    const std::vector<script_model::Pair> expected =
        script_model::pairs({reinterpret_cast<const char*>(data), size});
    fuzz_support::TriggerTable loaded = fuzz_support::take_triggers();
    require(loaded.count == static_cast<int32_t>(expected.size()), "wrong number of triggers");
    for (int32_t i = 0; i < loaded.count; ++i) {
        const Trigger& record = loaded.records[i];
        require(expected[static_cast<size_t>(i)].pattern == record.pattern, "wrong pattern");
        require(expected[static_cast<size_t>(i)].command == record.command, "wrong command");
        require(record.skip_lines == 1, "skip_lines is not 1");
    }
    // Each input starts a table of its own, so memory stays bounded however long the run.
    fuzz_support::free_triggers(loaded);
    return 0;
}
