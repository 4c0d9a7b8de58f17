// <windows.h> as this project includes it: without the parts it never uses,
// and without the min and max macros that would clash with std::min and
// std::max.
#pragma once
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
