// The one function through which the launcher enters the application module. Main thread.
#pragma once

extern "C" {
// Runs every start that is not "--panel-json"; returns the process exit code.
int vornatil_app_main(int argc, char** argv) noexcept;
}
