// A short tour of Velkar: build matrices, read and write elements, look at the live grid.
#include <Velkar/Velkar.h>

#include <cstdio>

namespace {

void show(const char* title, const velkar::MatrixPtr& m) {
    std::printf("%s (%d x %d)\n", title, m->rows(), m->columns());
    for (int32_t r = 0; r < m->rows(); ++r) {
        for (int32_t c = 0; c < m->columns(); ++c)
            std::printf(" %g", m->getElementAtRow(r, c).value_or(0.0));
        std::printf("\n");
    }
}

}  // namespace

int main() {
    std::printf("%s", reinterpret_cast<const char*>(VelkarVersionString));

    auto a = velkar::Matrix::initWithArray({{1, 2, 3}, {4, 5, 6}}, 2, 3);
    show("a, from nested lists", a);

    auto z = velkar::Matrix::initWithValue(0.5, 2, 2);
    show("z, filled with 0.5", z);

    a->setElementAtRow(1, 2, 60.0);
    a->setElementAtRow(5, 5, 1.0);  // outside the shape: nothing happens
    std::printf("a(1, 2) is now %g; a(5, 5) is %s\n", *a->getElementAtRow(1, 2),
                a->getElementAtRow(5, 5) ? "a number" : "no number");

    velkar::GridPtr grid = a->matrix();  // the live grid, shared with a
    (*grid)[0][0] = -1.0;
    show("a, after writing (0, 0) through its live grid", a);
    return 0;
}
