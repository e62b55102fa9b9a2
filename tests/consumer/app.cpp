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
    const bool ok = m->rows() == 2 && m->columns() == 3 && m->getElementAtRow(1, 2) == 7.0 &&
                    m->getElementAtRow(0, 0) == 2.5 && !m->getElementAtRow(2, 0) && read &&
                    read->getElementAtRow(1, 2) == 7.0 && loaded && report.raggedRows.size() == 1 &&
                    VelkarVersionNumber == 1.0 &&
                    std::strcmp(reinterpret_cast<const char*>(VelkarVersionString),
                                "@(#)PROGRAM:Velkar  PROJECT:Velkar-1\n") == 0;
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
