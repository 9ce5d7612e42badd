// make_address against a resolver whose answers the test chooses: this binary defines
// gethostbyname itself, and the static library under test binds to it at link time.

#include "sockfuncs/address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int g_calls = 0;
std::string g_last_name;
hostent g_entry;
char* g_addresses[3];
// Room for the longest answer, so that a copy of h_length bytes reads only this.
char g_first[16];
char g_second[4] = {9, 9, 9, 9};

void answer(int family, int length, bool empty_list) {
    std::memset(g_first, 0x5A, sizeof g_first);
    g_first[0] = 10;
    g_first[1] = 20;
    g_first[2] = 30;
    g_first[3] = 40;
    g_addresses[0] = empty_list ? nullptr : g_first;
    g_addresses[1] = empty_list ? nullptr : g_second;
    g_addresses[2] = nullptr;
    g_entry = hostent{};
    g_entry.h_addrtype = family;
    g_entry.h_length = length;
    g_entry.h_addr_list = g_addresses;
}

}  // namespace

// Known names: "four" (AF_INET, 4 bytes), "sixteen" (AF_INET, 16 bytes), "inet6" (AF_INET6, 16
// bytes), "empty" (AF_INET, no address); anything else is unknown.
extern "C" hostent* gethostbyname(const char* name) {
    ++g_calls;
    g_last_name = name;
    const std::string text = name;
    if (text == "four")
        answer(AF_INET, 4, false);
    else if (text == "sixteen")
        answer(AF_INET, 16, false);
    else if (text == "inet6")
        answer(AF_INET6, 16, false);
    else if (text == "empty")
        answer(AF_INET, 4, true);
    else
        return nullptr;
    return &g_entry;
}

namespace {

struct Result {
    int status;
    sockaddr_in record;
};

Result make(const char* host) {
    g_calls = 0;
    Result result;
    std::memset(&result.record, 0xAA, sizeof result.record);
    result.status = make_address(&result.record, host, 23);
    return result;
}

bool zero_except_family(const sockaddr_in& record) {
    sockaddr_in expected;
    std::memset(&expected, 0, sizeof expected);
    expected.sin_family = AF_INET;
    return std::memcmp(&expected, &record, sizeof record) == 0;
}

TEST(MakeAddressResolver, DottedTextNeverReachesTheResolver) {
    for (const char* host : {"127.0.0.1", "10.1", "0x7f.1", "010.0.0.1", "0.0.0.0"}) {
        EXPECT_EQ(make(host).status, 0) << host;
        EXPECT_EQ(g_calls, 0) << host;
    }
}

TEST(MakeAddressResolver, AllOnesAndNamesGoToTheResolverOnce) {
    EXPECT_EQ(make("255.255.255.255").status, -1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_last_name, "255.255.255.255");
    EXPECT_EQ(make("no-such-host").status, -1);
    EXPECT_EQ(g_calls, 1);
}

TEST(MakeAddressResolver, CopiesTheFirstFourByteAddress) {
    const Result result = make("four");
    ASSERT_EQ(result.status, 0);
    const unsigned char expected[16] = {0, 0, 0, 23, 10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(expected + 2, reinterpret_cast<const char*>(&result.record) + 2, 14), 0);
    EXPECT_EQ(result.record.sin_family, AF_INET);
}

TEST(MakeAddressResolver, RefusesAnswersThatAreNotFourByteIPv4) {
    for (const char* host : {"sixteen", "inet6", "empty", "unknown"}) {
        const Result result = make(host);
        EXPECT_EQ(result.status, -1) << host;
        EXPECT_TRUE(zero_except_family(result.record)) << host;
    }
}

}  // namespace
