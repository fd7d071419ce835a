// Wall clock for timestamps and due tests, and the monotonic clock of the program's running
// time. Any thread.
#pragma once

namespace vornatil::platform {

// Unix seconds with fraction; 0.0 when the clock reads a time before 1970.
double now_seconds();
// Seconds of a monotonic clock from an arbitrary start, not counting suspend: it never follows
// a step of the wall clock.
double running_seconds();

} // namespace vornatil::platform
