// Velkar, the umbrella header: the Matrix class, the Mat value type over it, and the library's
// version data.
#pragma once

#include "Velkar/Mat.h"
#include "Velkar/Matrix.h"

// The library's version number, 1.0.
extern "C" VELKAR_EXPORT const double VelkarVersionNumber;
// The library's version string, "@(#)PROGRAM:Velkar  PROJECT:Velkar-1\n", NUL-terminated.
extern "C" VELKAR_EXPORT const unsigned char VelkarVersionString[];
