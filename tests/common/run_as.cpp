// kelvara_run_as UID GID PROGRAM [ARG...]: runs PROGRAM as an unprivileged
// user whose only group is GID, for tests that play a less trusted local
// user against the root programs.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: kelvara_run_as UID GID PROGRAM [ARG...]\n");
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    if (uid == 0 || setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || setuid(0) == 0) {
        std::perror("kelvara_run_as");
        return 125;
    }
    execv(argv[3], argv + 3);
    std::perror("kelvara_run_as: exec");
    return 126;
}
