// Force-included (-include) into the option parser's sources in the fuzz build
// only: their exit() becomes a throw that the fuzz target catches, so a refused
// value ends one input instead of the fuzzer. The standard headers come first,
// so their own declaration of exit keeps its name.
#pragma once

#include <stdlib.h>

#include <cstdlib>

namespace fuzz {
struct TrappedExit {
    int status;
};
}  // namespace fuzz

[[noreturn]] void fuzz_trapped_exit(int status);

#define exit fuzz_trapped_exit
