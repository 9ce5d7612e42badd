#ifndef QUILDER_TESTS_TESTBED_DEVICE_LISTING_H
#define QUILDER_TESTS_TESTBED_DEVICE_LISTING_H

#include <string>
#include <vector>

#include "testbed/device_host.h"

// The running configuration as the simulated device shows it in pages of page_lines lines when
// its first pages pages are asked for: each page's lines, DEVICE_MORE after every page that has
// more behind it, and its erasure (the given way's) before what follows. With all pages asked
// for, no prompt follows the last. page_lines 0 (paging off): the whole listing, however many
// pages.
inline std::string running_config_shown(size_t pages, size_t page_lines = DEVICE_PAGE_LINES,
                                        MoreErasure erasure = MoreErasure::BACKSPACES) {
    const std::vector<std::string> lines = device_running_config();
    const std::string more = DEVICE_MORE + device_more_erasure(erasure);
    const size_t shown_lines = page_lines == 0 ? lines.size() : pages * page_lines;
    std::string shown;
    for (size_t at = 0; at < lines.size() && at < shown_lines; ++at) {
        if (page_lines > 0 && at > 0 && at % page_lines == 0) shown += more;
        shown += lines[at] + "\r\n";
    }
    if (shown_lines < lines.size()) shown += more;
    return shown;
}

#endif
