// Compiled, not run, by mat_header.cmake with each compiler and standard under -Werror: every
// member of Mat instantiated, so that the header is warning-free wherever a client includes it.
#include <Velkar/Velkar.h>
#if VELKAR_CHECK_FMT
#include <Velkar/MatFormat.h>
#endif

#include <iostream>
#include <span>
#include <vector>

// Strings Mat's constructors, operators, solvers, statistics and text functions together through a
// few small local matrices, so that overload resolution and template instantiation happen here.
// Numeric results flow into one returned sum and text goes to the streams. The assertion below
// keeps Mat the size of a single MatrixPtr, so a member that enlarges it stops the build.
static_assert(sizeof(velkar::Mat) == sizeof(velkar::MatrixPtr));

double useEverything(const std::vector<double>& data) {
    using velkar::Mat;
    Mat a{{1, 2}, {3, 4}};
    Mat b(2, 2, 0.5);
    Mat c = Mat::identity(2) + Mat::fromRowMajor(data, 2, 2) - Mat::fromColumnMajor(data, 2, 2);
    // With strides 1 and 2 the last of the 2 x 2 elements lies at index 1 + 2 = 3, so data needs
    // four values, as in the two calls above.
    c += Mat::fromStrided(data.data(), 2, 2, 1, 2);
    c -= b;
    c *= a;
    c += 1.0;
    c -= 1.0;
    c *= 2.0;
    // Scalars stand on both sides of the operators because each side resolves to a different
    // overload.
    Mat d = -(2.0 * a * 3.0 + 1.0 + (1.0 + b - 2.0));
    d = d.divideScalar(3.0).transpose().squareElements();
    d = d.solve(a) + d.inverse() + d.exactInverse();
    Mat e(d.ptr());
    Mat f = std::move(e);
    f = c;
    f(0, 0) = a(1, 1);
    f.writableRow(1)[0] = 2.0;
    double sum = d.determinant() + d.exactDeterminant() + d.reciprocalCondition();
    for (std::span<const double> row : f.rowSpans())
        for (double x : row)
            sum += x;
    // The braced list deduces its type only if all six functions return the same one.
    for (const auto& v : {f.rowSums(), f.columnSums(), f.rowMeans(), f.columnMeans(),
                          f.rowStandardDeviations(), f.columnStandardDeviations()})
        for (double x : v)
            sum += x;
    sum += static_cast<double>(f.row(1).size() + static_cast<std::size_t>(f.size()));
    std::cout << f << (a == b) << (a != b) << sameBits(a, b) << f.toText({.delimiter = ','});
    f.writeText("/dev/null");
    try {
        f = Mat::readText("data.csv", {.delimiter = ','}) * Mat::readTextFromString("1 2\n");
    } catch (const velkar::TextFileError& error) {
        std::cerr << error.what() << error.path() << error.line() << error.column()
                  << error.error().message;
    } catch (const velkar::ShapeError& error) {
        std::cerr << error.what();
    } catch (const velkar::SingularError& error) {
        std::cerr << error.what();
    }
#if VELKAR_CHECK_FMT
    std::cout << fmt::format("{}", f);
#endif
    return sum;
}
