// The client's own switch reader: takes the switches it knows out of the
// argument vector and leaves everything else in place and in order.
#include <cstring>

#include "messaging/qmb_internal.h"

int cur_loc = 1;
int itoptopt = 0;
char* itoptarg = nullptr;
static const char* place = "";

// Removes n arguments at index i by moving the later ones down.
static void RemoveArgs(int* argc, char** argv, int i, int n) {
    for (int k = i; k + n <= *argc; ++k) argv[k] = argv[k + n];
    *argc -= n;
}

int _Itgetopt(int* argc, char** argv, const char* options) {
    static char empty[] = "";
    for (;;) {
        if (cur_loc >= *argc) {
            place = "";
            return -1;
        }
        char* arg = argv[cur_loc];
        if (!arg || arg[0] != '-') {
            ++cur_loc;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            place = "";
            return -1;
        }
        const char* letterPos = arg[1] ? strchr(options, arg[1]) : nullptr;
        if (!letterPos || arg[1] == ':') {
            ++cur_loc;
            continue;
        }
        itoptopt = arg[1];
        place = arg + 1;
        if (letterPos[1] != ':') {
            itoptarg = nullptr;
            RemoveArgs(argc, argv, cur_loc, 1);
            return itoptopt;
        }
        if (arg[2] != '\0') {
            itoptarg = arg + 2;
            RemoveArgs(argc, argv, cur_loc, 1);
        } else if (cur_loc + 1 < *argc) {
            itoptarg = argv[cur_loc + 1];
            RemoveArgs(argc, argv, cur_loc, 2);
        } else {
            itoptarg = empty;
            RemoveArgs(argc, argv, cur_loc, 1);
        }
        // The index stays on the slot the next argument moved into.
        return itoptopt;
    }
}

void _Itresetgetopt() {
    cur_loc = 1;
    place = "";
}
