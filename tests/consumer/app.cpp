// Uses the installed headers and library the way a client program does; exits 0 when they work.
#include <Velkar/Velkar.h>

#include <cstdio>
#include <cstring>

#if defined(VELKAR_CONSUMER_CXX23)
static_assert(__cplusplus > 202002L, "the package's flags replaced the program's C++23");
#endif

int main() {
    auto m = velkar::Matrix::initWithValue(2.5, 2, 3);
    m->setElementAtRow(1, 2, 7.0);
    // Text with a format, through the nested types of the public header.
    velkar::Matrix::TextError error;
    const auto read = velkar::Matrix::readTextFromString(m->toText({','}), {','}, &error);
    velkar::Matrix::LoadReport report;
    const auto loaded = velkar::Matrix::initWithContentsFromString("1 2\n3", report);
    // The value type over the same library, from the same umbrella header.
    const velkar::Mat a{{2, 1}, {1, 3}};
    const velkar::Mat x = a.solve(velkar::Mat{{3}, {5}});
    const velkar::Mat residual = a * x - velkar::Mat{{3}, {5}};
    bool threw = false;
    try {
        (void)(a * velkar::Mat(3, 1));
    } catch (const velkar::ShapeError&) {
        threw = true;
    }
    const bool matOk = x.rows() == 2 && x.columns() == 1 && residual.rowSums().size() == 2 &&
                       (a + a) == a * 2.0 && a(1, 1) == 3.0 && threw &&
                       velkar::Mat(m).toText() == m->toText();
    const bool ok = matOk && m->rows() == 2 && m->columns() == 3 &&
                    m->getElementAtRow(1, 2) == 7.0 && m->getElementAtRow(0, 0) == 2.5 &&
                    !m->getElementAtRow(2, 0) && read && read->getElementAtRow(1, 2) == 7.0 &&
                    loaded && report.raggedRows.size() == 1 && VelkarVersionNumber == 1.0 &&
                    std::strcmp(reinterpret_cast<const char*>(VelkarVersionString),
                                "@(#)PROGRAM:Velkar  PROJECT:Velkar-1\n") == 0;
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
