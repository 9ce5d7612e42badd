#ifndef QUILDER_SOCKFUNCS_ADDRESS_H
#define QUILDER_SOCKFUNCS_ADDRESS_H

#include <netinet/in.h>

#include <cstdint>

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

// Why make_address cannot turn host into an address, as the resolver tells it (its own text for
// h_errno, "no IPv4 address" for an answer of another family), or null when it can. Asks the
// resolver again: meant for a message after a failure.
const char* lookup_failure(const char* host);

#endif
