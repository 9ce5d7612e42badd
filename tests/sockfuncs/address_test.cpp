#include "sockfuncs/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A record filled with a pattern first, so that every byte make_address leaves alone shows.
sockaddr_in scribbled_record() {
    sockaddr_in record;
    std::memset(&record, 0xAA, sizeof record);
    return record;
}

std::string bytes_of(const sockaddr_in& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The record make_address must produce: family in host order, port and address in network order,
// eight zero bytes.
std::string expected_bytes(uint16_t port, uint32_t address) {
    const uint16_t family = AF_INET;
    const unsigned char port_bytes[2] = {static_cast<unsigned char>(port >> 8),
                                         static_cast<unsigned char>(port & 0xFF)};
    const unsigned char address_bytes[4] = {
        static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
        static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    std::string out(reinterpret_cast<const char*>(&family), 2);
    out.append(reinterpret_cast<const char*>(port_bytes), 2);
    out.append(reinterpret_cast<const char*>(address_bytes), 4);
    out.append(8, '\0');
    return out;
}

TEST(MakeAddress, LoopbackTelnetRecordByteByByte) {
    sockaddr_in record = scribbled_record();
    ASSERT_EQ(make_address(&record, "127.0.0.1", 23), 0);
    ASSERT_EQ(sizeof record, 16u);
    EXPECT_EQ(bytes_of(record), expected_bytes(23, 0x7F000001));
    EXPECT_EQ(record.sin_family, AF_INET);
    if (htons(1) != 1) {  // little-endian: the layout as it lies in memory
        EXPECT_EQ(
            bytes_of(record),
            std::string("\x02\x00\x00\x17\x7F\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16));
    }
}

TEST(MakeAddress, KeepsOnlyTheLow16BitsOfThePort) {
    struct Row {
        int32_t port;
        uint16_t stored;
    };
    const Row rows[] = {{0, 0},
                        {23, 23},
                        {65535, 65535},
                        {65536 + 23, 23},
                        {65536, 0},
                        {-1, 65535},
                        {0x12345678, 0x5678},
                        {INT32_MIN, 0},
                        {INT32_MAX, 65535}};
    for (const Row& row : rows) {
        sockaddr_in record = scribbled_record();
        ASSERT_EQ(make_address(&record, "127.0.0.1", row.port), 0) << row.port;
        EXPECT_EQ(bytes_of(record), expected_bytes(row.stored, 0x7F000001)) << row.port;
    }
}

// Every form that inet_addr reads. Some of these (hexadecimal parts, trailing white space) the
// resolver would not read back as numbers, so they show that numeric text is tried first.
TEST(MakeAddress, ReadsTheDottedForms) {
    struct Row {
        const char* host;
        uint32_t address;
    };
    const Row rows[] = {
        {"127.0.0.1", 0x7F000001},  {"10.1", 0x0A000001},       {"0x7f.1", 0x7F000001},
        {"010.0.0.1", 0x08000001},  {"127.0.0.1 ", 0x7F000001}, {"127.0.0.1\t\n", 0x7F000001},
        {"1", 0x00000001},          {"10.1.2", 0x0A010002},     {"0.0.0.0", 0},
        {"0xFFFFFFFE", 0xFFFFFFFE}, {"1.2.3.0x10", 0x01020310},
    };
    for (const Row& row : rows) {
        sockaddr_in record = scribbled_record();
        ASSERT_EQ(make_address(&record, row.host, 80), 0) << row.host;
        EXPECT_EQ(bytes_of(record), expected_bytes(80, row.address)) << row.host;
    }
}

TEST(MakeAddress, ResolvesNamesAndTheAllOnesAddress) {
    sockaddr_in record = scribbled_record();
    ASSERT_EQ(make_address(&record, "localhost", 8080), 0);
    EXPECT_EQ(bytes_of(record), expected_bytes(8080, 0x7F000001));

    // inet_addr's failure value: only the resolver reads this one.
    record = scribbled_record();
    ASSERT_EQ(make_address(&record, "255.255.255.255", 7), 0);
    EXPECT_EQ(bytes_of(record), expected_bytes(7, 0xFFFFFFFF));
}

TEST(MakeAddress, UnknownHostLeavesFamilyAndZeros) {
    for (const char* host : {"no-such-host.invalid", ""}) {
        sockaddr_in record = scribbled_record();
        EXPECT_EQ(make_address(&record, host, 23), -1) << host;
        EXPECT_EQ(bytes_of(record), expected_bytes(0, 0)) << host;
    }
}

}  // namespace
