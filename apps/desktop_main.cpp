// quillon-desktop — the desktop host. For now a placeholder that says what it will be.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("quillon-desktop 0.1.0");
            return 0;
        }
    }
    std::puts(
        "quillon-desktop 0.1.0\n"
        "The Quillon desktop program will open a native window on a private local backend at\n"
        "127.0.0.1, keep your family trees as local databases with health checks, research\n"
        "suggestions and a file library, and send research runs to the Quillon web service.\n"
        "It is not built yet; use quillon-server and the browser for now.");
    return 0;
}
