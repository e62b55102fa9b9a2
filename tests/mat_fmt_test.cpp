// The opt-in fmt formatter of Mat.
#include <fmt/format.h>

#include <limits>
#include <string>

#include "Velkar/Mat.h"
#include "Velkar/MatFormat.h"
#include "test_util.h"

namespace velkar {
namespace {

TEST(MatFormat, FormatsAsTheTextWriterWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    // The sign of negative zero must survive, and 1e-310 is subnormal, below the smallest normal
    // double of about 2.2e-308.
    const Mat m{{0.1, -0.0}, {inf, 1e-310}};
    EXPECT_EQ(fmt::format("{}", m), "0.1 -0\ninf 1e-310\n");
    EXPECT_EQ(fmt::format("{}", m), m.toText());
    // Each row brings its own line feed, so "b:" follows directly; an empty Mat adds nothing.
    EXPECT_EQ(fmt::format("a:\n{}b:\n{}", Mat{{1}}, Mat()), "a:\n1\nb:\n");
    std::string out;
    fmt::format_to(std::back_inserter(out), "{}", Mat{{1, 2}});
    EXPECT_EQ(out, "1 2\n");
}

TEST(MatFormat, RejectsAFormatSpec) {
    // A literal format string may be checked at compile time; fmt::runtime defers the check so the
    // throw can be observed.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:>10}"), Mat{{1}}), fmt::format_error);
}

}  // namespace
}  // namespace velkar
