// kelvara_reaper ROOT...: ends every program running from under the ROOTs
// (see root_processes.h), names each on standard error and exits 1 when
// there was one, 0 when none ran.
// kelvara_reaper --at-eof ROOT...: leaves its starter's session and does
// the same once its standard input ends, that is once the test that started
// it is gone, however it went (a time-out's SIGKILL included).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "root_processes.h"

int main(int argc, char** argv) {
    int first = 1;
    const bool atEof = argc > 1 && std::strcmp(argv[1], "--at-eof") == 0;
    if (atEof) ++first;
    if (argc <= first) {
        std::fprintf(stderr, "usage: kelvara_reaper [--at-eof] ROOT...\n");
        return 2;
    }
    const std::vector<std::string> roots(argv + first, argv + argc);
    // Never the test itself, which may have gone into a root and go on.
    const pid_t test = atEof ? getppid() : 0;
    if (atEof) {
        // Out of the test's process tree, so what kills the test's tree
        // leaves this one to clean up after it.
        setsid();
        if (fork() != 0) _exit(0);
        if (chdir("/") != 0) return 1;
        // Holds nothing of the test's (a pipe it waits to see closed).
        close_range(3, ~0U, 0);
        char buf[256];
        for (;;) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    const auto ended = kelvara_test::EndProcessesUnder(roots, 30000, test);
    if (ended.empty()) return 0;
    std::fprintf(stderr, "kelvara_reaper: still running, ended now: %s\n", kelvara_test::Describe(ended).c_str());
    return 1;
}
