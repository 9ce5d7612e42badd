/*
 * Turns a host and port into socket addresses by two separate routes. make_address fills one IPv4
 * record through inet_addr and gethostbyname; lookup_endpoints builds a list, trying the numeric
 * forms before it asks getaddrinfo for a name. Endpoints enter that list with their port already
 * set, and the list is then narrowed to the wanted family and ordered IPv4 first. The remaining
 * functions turn a status or a finished endpoint back into text or a number.
 */
#include "sockfuncs/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int make_address(sockaddr_in* record, const char* host, int32_t port) {
    std::memset(record, 0, sizeof *record);
    record->sin_family = AF_INET;

    const in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        record->sin_addr.s_addr = numeric;
    } else {
        // The answer lies in storage that the resolver owns and a later call may overwrite, so the
        // address is copied out below.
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

namespace {

// Keeps the low 16 bits without a range check: 65616 becomes 80, and -1 becomes 65535.
uint16_t network_port(int32_t port) {
    return htons(static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu));
}

// The answers of getaddrinfo(host) for hints with family and flags, each with port set, appended
// to *addresses; getaddrinfo's status.
int resolve(const char* host, int platform_family, int flags, int32_t port,
            std::vector<Endpoint>* addresses) {
    addrinfo hints{};
    hints.ai_family = platform_family;
    // With socket type and protocol fixed, getaddrinfo does not repeat an address for each kind of
    // socket, which would make a caller try it more than once.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* answer = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &answer);
    if (status != 0) return status;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        // Only records that fit and that carry a port where the families keep it.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.record, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        if (entry->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&endpoint.record)->sin_port = network_port(port);
        else
            reinterpret_cast<sockaddr_in6*>(&endpoint.record)->sin6_port = network_port(port);
        addresses->push_back(endpoint);
    }
    freeaddrinfo(answer);
    // Tests the whole vector, so callers must pass it empty; status 0 then means at least one
    // address.
    return addresses->empty() ? EAI_NONAME : 0;
}

// An IPv6 address in numeric text (a zone included), never looked up: 0 with the endpoint
// appended, else getaddrinfo's status.
int numeric_ipv6(const char* host, int32_t port, std::vector<Endpoint>* addresses) {
    return resolve(host, AF_INET6, AI_NUMERICHOST, port, addresses);
}

}  // namespace

EndpointList lookup_endpoints(const char* host, int32_t port, IpFamily family) {
    EndpointList list;
    const size_t length = std::strlen(host);
    // The length test keeps a lone "[" out, so length - 2 cannot wrap; "[::1]" leaves "::1". A
    // failure inside brackets is final, with no lookup as a name.
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        list.literal = true;
        const std::string inner(host + 1, length - 2);
        list.status = numeric_ipv6(inner.c_str(), port, &list.addresses);
    } else if (inet_addr(host) != INADDR_NONE) {
        // make_address's forms, which getaddrinfo does not all read (trailing white space).
        list.literal = true;
        Endpoint endpoint;
        sockaddr_in* record = reinterpret_cast<sockaddr_in*>(&endpoint.record);
        record->sin_family = AF_INET;
        record->sin_addr.s_addr = inet_addr(host);
        record->sin_port = network_port(port);
        endpoint.length = sizeof *record;
        list.addresses.push_back(endpoint);
    } else if (numeric_ipv6(host, port, &list.addresses) == 0) {
        list.literal = true;
    } else {
        const int platform_family = family == IpFamily::V4   ? AF_INET
                                    : family == IpFamily::V6 ? AF_INET6
                                                             : AF_UNSPEC;
        list.status = resolve(host, platform_family, 0, port, &list.addresses);
        // Only EAI_SYSTEM leaves its reason in errno, which is saved before another call can
        // change it.
        if (list.status == EAI_SYSTEM) list.error = errno;
    }
    if (list.status != 0) {
        list.addresses.clear();
        return list;
    }
    // 0 means no filtering. Literals need this step because their branches ignore family.
    const int wanted = family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : 0;
    if (wanted != 0) {
        list.addresses.erase(std::remove_if(list.addresses.begin(), list.addresses.end(),
                                            [wanted](const Endpoint& endpoint) {
                                                return endpoint.family() != wanted;
                                            }),
                             list.addresses.end());
        if (list.addresses.empty()) {
            // For IpFamily::V4, "::1" ends here as LOOKUP_OTHER_FAMILY, while a name gets
            // EAI_NONAME.
            list.status = list.literal ? LOOKUP_OTHER_FAMILY : EAI_NONAME;
            return list;
        }
    }
    // Stable, so the resolver's preference survives within each family: v6a, v4a, v6b, v4b becomes
    // v4a, v4b, v6a, v6b.
    std::stable_partition(list.addresses.begin(), list.addresses.end(),
                          [](const Endpoint& endpoint) { return endpoint.family() == AF_INET; });
    return list;
}

std::string lookup_error_text(int status, int error) {
    if (status == 0) return "";
    if (status == LOOKUP_OTHER_FAMILY) return "an address of the other family";
    if (status == EAI_SYSTEM) return std::strerror(error);
    return gai_strerror(status);
}

std::string endpoint_text(const Endpoint& endpoint) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST formats the address without a reverse name lookup.
    if (getnameinfo(endpoint.address(), endpoint.length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "";
    return text;
}

int32_t endpoint_port(const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&endpoint.record)->sin_port);
    if (endpoint.family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&endpoint.record)->sin6_port);
    return 0;
}
