// A small program for the Blocker's benchmarks: runs for the given number of
// milliseconds, then exits 0. Given a second argument, its first act is to
// create that file: a mark that it ran code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc > 2) {
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    const long ms = argc > 1 ? std::atol(argv[1]) : 0;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
    return 0;
}
