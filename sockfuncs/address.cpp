#include "sockfuncs/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

int make_address(sockaddr_in* record, const char* host, int32_t port) {
    std::memset(record, 0, sizeof *record);
    record->sin_family = AF_INET;

    const in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        record->sin_addr.s_addr = numeric;
    } else {
        const hostent* entry = gethostbyname(host);
        if (entry == nullptr) return -1;
        // The address field holds exactly four bytes: an answer of another family or length is
        // not an IPv4 address and is refused rather than cut or copied past the record.
        if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
            entry->h_addr_list[0] == nullptr) {
            return -1;
        }
        std::memcpy(&record->sin_addr.s_addr, entry->h_addr_list[0], 4);
    }

    record->sin_port = htons(static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu));
    return 0;
}

const char* lookup_failure(const char* host) {
    if (inet_addr(host) != INADDR_NONE) return nullptr;
    const hostent* entry = gethostbyname(host);
    if (entry == nullptr) return hstrerror(h_errno);
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        return "no IPv4 address";
    }
    return nullptr;
}
