/*
 * Sleeps the given milliseconds, if any, then exits 0.
 */
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (ms > 0) {
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        // An interrupted sleep resumes with the time left.
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    return 0;
}
