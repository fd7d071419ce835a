#include "desktop/app_entry.hpp"

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int vornatil_app_main(int, char**) {
    std::fputs("Vornatil: приложение в трее ещё не собрано.\n", stderr);
    return 1;
}
