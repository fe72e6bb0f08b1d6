// A broken internal invariant stops the process; it is never reported as an
// exception or an error value.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VASK_INVARIANT(cond)                                                    \
  do {                                                                          \
    if (__builtin_expect(!(cond), 0)) {                                         \
      std::fprintf(stderr, "vask: broken invariant at %s:%d: %s\n", __FILE__,   \
                   __LINE__, #cond);                                            \
      std::abort();                                                             \
    }                                                                           \
  } while (0)
