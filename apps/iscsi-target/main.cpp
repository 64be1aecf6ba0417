#include <cstdio>

int main() {
    std::fprintf(stderr, "iscsi-target: the host program is not built yet.\n");
    return 1;
}
