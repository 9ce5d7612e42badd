#include "sockfuncs/services.h"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* name;
    int32_t port;
};

const Row ROWS[] = {
    // Every row by its full name, the prospero row included with its own number.
    {"daytime", 13},
    {"time", 37},
    {"ftp", 21},
    {"gopher", 70},
    {"http", 80},
    {"nntp", 119},
    {"prospero", 1525},
    {"telnet", 23},
    {"wais", 210},
    // Case of ASCII letters does not count.
    {"TELNET", 23},
    {"Telnet", 23},
    {"tElNeT", 23},
    {"HTTP", 80},
    // Leading parts: the first row that begins with the text wins.
    {"tel", 23},
    {"t", 37},
    {"ti", 37},
    {"te", 23},
    {"d", 13},
    {"g", 70},
    {"p", 1525},
    {"n", 119},
    {"w", 210},
    {"", 13},
    // Longer than every row it begins with, or matching none.
    {"telnets", -1},
    {"daytimes", -1},
    {"telnet ", -1},
    {"www", -1},
    {"x", -1},
    {" telnet", -1},
};

TEST(ServicePort, FollowsTheTableInOrder) {
    for (const Row& row : ROWS) {
        EXPECT_EQ(row.port, service_port(row.name)) << "name \"" << row.name << "\"";
    }
}

TEST(ServicePortExact, TakesOnlyWholeNames) {
    const Row rows[] = {
        {"telnet", 23},     {"TELNET", 23},  {"daytime", 13}, {"time", 37},
        {"prospero", 1525}, {"wais", 210},   {"tel", -1},     {"t", -1},
        {"", -1},           {"telnets", -1}, {" telnet", -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(service_port_exact(row.name), row.port) << "name \"" << row.name << "\"";
    }
}

}  // namespace
