#ifndef QUILDER_SOCKFUNCS_ADDRESS_H
#define QUILDER_SOCKFUNCS_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// Fills an IPv4 socket address record (16 bytes, zero filler, family AF_INET) for host and port.
// host is first taken as dotted notation the way inet_addr(3) reads it (one to four parts,
// decimal, octal with a leading 0 or hexadecimal with 0x, trailing white space allowed); only when
// that fails is it resolved as a host name, and then the first address of the answer is used. An
// answer that is not a 4-byte AF_INET address counts as unresolved (-1): nothing is cut or
// copied past the record.
// Only the low 16 bits of port are stored (network byte order).
// Returns 0 when the record is complete, -1 when host is neither (the record then holds the family
// and zeros; the resolver's own error indication is left as it set it).
// 255.255.255.255 is inet_addr's failure value, so that text goes to the resolver.
int make_address(sockaddr_in* record, const char* host, int32_t port);

// The function above speaks IPv4 only, and make_address keeps its contract for sock_connect,
// sock_bind and Socket. Those below speak IPv4 and IPv6, for sock_create_for, sock_connect_to and
// sock_bind_to (sockfuncs/primitives.h) and Socket::connect_any.

// Which families a lookup may answer with.
enum class IpFamily { ANY, V4, V6 };

// One socket address of either family: an AF_INET or AF_INET6 record and its length.
struct Endpoint {
    sockaddr_storage record{};
    socklen_t length = 0;
    int family() const { return record.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&record); }
};

// The status of a lookup whose host is an address of the family that the lookup excludes (an
// IPv6 address asked for with IpFamily::V4, say). Positive, so that it is none of getaddrinfo's
// EAI_ codes, which are negative.
constexpr int LOOKUP_OTHER_FAMILY = 1;

// What lookup_endpoints answers: status 0 with at least one address, or the reason there is none
// and no address.
struct EndpointList {
    // 0; a getaddrinfo(3) EAI_ code (EAI_NONAME, EAI_AGAIN, ...); or LOOKUP_OTHER_FAMILY.
    int status = 0;
    // errno as the resolver left it, for status EAI_SYSTEM; else 0.
    int error = 0;
    // Set when host was an address (either family, in any form below) rather than a name.
    bool literal = false;
    std::vector<Endpoint> addresses;
};

// Every stream address of host at port (its low 16 bits, network byte order). host is taken, in
// this order, as an IPv6 address in brackets ("[::1]", "[fe80::1%eth0]": nothing else may stand
// in them), as dotted IPv4 notation in every form inet_addr(3) reads (make_address's forms), as
// an IPv6 address ("::1", "fe80::1%eth0", a zone by name or number), and only when it is none of
// these as a name, resolved by getaddrinfo(3) for the families that family allows (never with
// AI_ADDRCONFIG, which drops a family that only loopback has). An address is never looked up.
// The IPv4 addresses come first, then the IPv6 ones, each family in the resolver's order.
// A literal of an excluded family gives LOOKUP_OTHER_FAMILY; a failed resolution gives
// getaddrinfo's code (with EAI_SYSTEM, error holds errno as the resolver set it); errno is
// otherwise unspecified after the call. host must not be null.
EndpointList lookup_endpoints(const char* host, int32_t port, IpFamily family);

// The text of a lookup_endpoints status: gai_strerror(3)'s for an EAI_ code ("Name or service not
// known"), "an address of the other family" for LOOKUP_OTHER_FAMILY, strerror(error) for
// EAI_SYSTEM (error: the list's error), "" for 0.
std::string lookup_error_text(int status, int error);

// The address of endpoint in numeric text, without the port: "127.0.0.1", "::1", "fe80::1%eth0"
// (getnameinfo with NI_NUMERICHOST); "" when it cannot be written.
std::string endpoint_text(const Endpoint& endpoint);

// The port of endpoint, 0 to 65535 (0 for a record of another family).
int32_t endpoint_port(const Endpoint& endpoint);

#endif
