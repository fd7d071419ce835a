/*
 * Splits a start in two: "--probe" at any position runs the probe and ends the process here,
 * anything else goes to app_main. Exceptions are caught because one leaving a noexcept function
 * would terminate the process.
 */
#include "desktop/app_entry.hpp"

#include "desktop/app_main.hpp"
#include "desktop/cli/probe.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" __attribute__((visibility("default"))) int vornatil_app_main(int argc,
                                                                        char** argv) noexcept {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] != "--probe") continue;
            // Only the arguments after the first "--probe" are passed on.
            const int code = vornatil::cli::run_probe(
                std::vector<std::string>(args.begin() + i + 1, args.end()));
            // An abandoned fetch may still be winding down on its thread; end without running
            // static destructors under it.
            std::fflush(stdout);
            std::fflush(stderr);
            // _exit does not flush stdio buffers, hence the flushes before it.
            _exit(code);
        }
        return vornatil::app_main(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Vornatil не удалось запустить: %s\n", error.what());
    } catch (...) {
        std::fputs("Vornatil не удалось запустить\n", stderr);
    }
    return 101;
}
