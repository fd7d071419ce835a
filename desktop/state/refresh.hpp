// The refresh job, the refresh loop, the smoke-test watchdog and the popup's showing. Any thread
// that is not the main thread for the blocking ones (they call the Shell and wait); the caller
// must not hold the Engine lock.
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

// One refresh of every enabled service; blocks until it is done. Returns at once (publishing
// nothing) when a refresh is already running. The fetches run on threads of their own; `stop`
// cancels them (their results still arrive, as errors).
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
