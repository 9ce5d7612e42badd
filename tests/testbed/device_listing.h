#ifndef QUILDER_TESTS_TESTBED_DEVICE_LISTING_H
#define QUILDER_TESTS_TESTBED_DEVICE_LISTING_H

#include <string>
#include <vector>

#include "testbed/device_host.h"

// The running configuration as the simulated device shows it when its first pages pages are
// asked for: each page's lines, DEVICE_MORE after every page that has more behind it, and its
// erasure before what follows. With all pages asked for, no prompt follows the last.
inline std::string running_config_shown(size_t pages) {
    const std::vector<std::string> lines = device_running_config();
    std::string shown;
    for (size_t at = 0; at < lines.size() && at < pages * DEVICE_PAGE_LINES; ++at) {
        if (at > 0 && at % DEVICE_PAGE_LINES == 0) shown += DEVICE_MORE + device_more_erasure();
        shown += lines[at] + "\r\n";
    }
    if (pages * DEVICE_PAGE_LINES < lines.size())
        shown += std::string(DEVICE_MORE) + device_more_erasure();
    return shown;
}

#endif
