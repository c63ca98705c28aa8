// A small program for the Blocker's benchmarks: runs for the given number of
// milliseconds, then exits 0.
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 0;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
    return 0;
}
