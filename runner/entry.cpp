#include "runner/entry.h"

int quilder_main(int, char**) {
    return 0;
}
