// The refresh job, the refresh loop, the smoke-test watchdog and the popup's showing. The
// caller never holds the Engine lock. Functions that block for long (a refresh, the loop, the
// watchdog) run on a background thread, never on the main thread; the others may run anywhere.
#pragma once

#include "desktop/state/engine.hpp"
#include "desktop/state/shell.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

namespace vornatil {

// One refresh of every enabled service; blocks until it is done (up to the 45 s fetch limit).
// Returns at once, publishing nothing, when a refresh is already running. Each fetch runs on a
// thread of its own and gets `stop`, so the application's exit cuts the fetches short.
// Background thread only.
void refresh_providers(Shell& shell, const std::shared_ptr<Engine>& engine,
                       std::stop_token stop = {});

// Starts refresh_providers as a Shell task without waiting. Any thread.
void start_refresh(Shell& shell, const std::shared_ptr<Engine>& engine);

// Shows and focuses "main"; starts a refresh when the last one began more than 60 s ago.
// Any thread.
void show_main_window(Shell& shell, const std::shared_ptr<Engine>& engine);

bool wants_main_at_start(std::span<const std::string> args);

enum class LoopStep { refresh, publish };
// 60 s while "main" is visible, else 300 s; due at exactly the interval; NaN publishes.
LoopStep refresh_loop_step(bool main_visible, double now, double last_refresh);

// Sleeps on the monotonic clock; false when `stop` ended the sleep early.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

struct LoopTiming {
    std::chrono::milliseconds pass{std::chrono::seconds(15)};
    // Tests replace it to run the schedule on a clock of their own.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep = &sleep_for;
};

// Refreshes at once, then every pass decides between a refresh and a publish. Ends promptly
// when `stop` is requested. A Shell task body.
void refresh_loop(Shell& shell, const std::shared_ptr<Engine>& engine, std::stop_token stop,
                  LoopTiming timing = {});

// Asks the shell to exit with code 2 after `delay`, unless `stop` is requested first.
inline constexpr int smoke_timeout_exit_code = 2;
void smoke_watchdog(Shell& shell, std::stop_token stop,
                    std::chrono::milliseconds delay = std::chrono::seconds(20));

} // namespace vornatil
