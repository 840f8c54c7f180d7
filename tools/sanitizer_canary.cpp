// Proof that a sanitizer build stops what it should: each mode commits one
// deliberate fault. tools/sanitize.sh runs every mode before the tests and
// fails when one of them ends cleanly or without its report, so a build that
// silently lost its instrumentation or its runtime options can never pass.
// Built only in sanitizer builds, on request, and never run by CTest.
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Kept in a global so that the leak is the only owner lost, and volatile so
// that no read or overflow below can be proved at compile time and dropped.
int* volatile kept = nullptr;
volatile int largest = INT_MAX;

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "out-of-bounds") == 0) {
        kept = new int[4]{1, 2, 3, 4};
        volatile int index = 4;
        std::printf("read past the end: %d\n", kept[index]);
        delete[] kept;
    } else if (std::strcmp(mode, "signed-overflow") == 0) {
        const int sum = largest + 1;
        std::printf("overflowed: %d\n", sum);
    } else if (std::strcmp(mode, "leak") == 0) {
        kept = new int[16]{};
        kept = nullptr;
        std::printf("leaked\n");
    } else {
        std::fprintf(stderr, "usage: %s out-of-bounds|signed-overflow|leak\n", argv[0]);
        return 2;
    }
    // Reaching this line means the fault went unnoticed.
    return 0;
}
