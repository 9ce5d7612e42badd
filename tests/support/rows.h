#ifndef QUILDER_TESTS_SUPPORT_ROWS_H
#define QUILDER_TESTS_SUPPORT_ROWS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

// Rows of parameterised tests that name themselves: a row is a struct whose member name (a text
// that is a valid test name) says what it is.
namespace testing_rows {

// Names each test of INSTANTIATE_TEST_SUITE_P after its row: testing_rows::RowName() as the
// suite's last argument.
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

// A row as GoogleTest prints it in messages: its name, in place of its bytes. A test file takes it
// in with "using testing_rows::operator<<;" in the namespace of its rows.
template <typename Row, typename = decltype(std::string(std::declval<const Row&>().name))>
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

}  // namespace testing_rows

#endif
