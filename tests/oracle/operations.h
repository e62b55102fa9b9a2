// The element-wise operations, one row each: the name, the library's call and the plain version,
// each taking the receiver, another matrix and a number (an operation uses what it needs). The
// arithmetic and thread suites and the operation and thread fuzzers loop over this table, so a
// new element-wise operation is one row here.
#pragma once

#include "Velkar/Matrix.h"
#include "oracle/elementwise.h"

namespace velkar::oracle {

// What an operation takes: the receiver, the other matrix, the number.
using Call = MatrixPtr (*)(const Matrix& m, const MatrixPtr& other, Number x);

struct ElementwiseOperation {
    const char* name;
    Call library;
    Call plain;
    bool takesMatrix;  // the result depends on other
    bool takesNumber;  // the result depends on x
};

inline constexpr ElementwiseOperation kElementwiseOperations[] = {
    {"addMatrix", [](const Matrix& m, const MatrixPtr& o, Number) { return m.addMatrix(o); },
     [](const Matrix& m, const MatrixPtr& o, Number) { return addMatrix(m, o); }, true, false},
    {"subtractMatrix",
     [](const Matrix& m, const MatrixPtr& o, Number) { return m.subtractMatrix(o); },
     [](const Matrix& m, const MatrixPtr& o, Number) { return subtractMatrix(m, o); }, true, false},
    {"addScalar", [](const Matrix& m, const MatrixPtr&, Number x) { return m.addScalar(x); },
     [](const Matrix& m, const MatrixPtr&, Number x) { return addScalar(m, x); }, false, true},
    {"subtractScalar",
     [](const Matrix& m, const MatrixPtr&, Number x) { return m.subtractScalar(x); },
     [](const Matrix& m, const MatrixPtr&, Number x) { return subtractScalar(m, x); }, false, true},
    {"multiplyScalar",
     [](const Matrix& m, const MatrixPtr&, Number x) { return m.multiplyScalar(x); },
     [](const Matrix& m, const MatrixPtr&, Number x) { return multiplyScalar(m, x); }, false, true},
    {"divideScalar", [](const Matrix& m, const MatrixPtr&, Number x) { return m.divideScalar(x); },
     [](const Matrix& m, const MatrixPtr&, Number x) { return divideScalar(m, x); }, false, true},
    {"squareElements", [](const Matrix& m, const MatrixPtr&, Number) { return m.squareElements(); },
     [](const Matrix& m, const MatrixPtr&, Number) { return squareElements(m); }, false, false},
};

}  // namespace velkar::oracle
