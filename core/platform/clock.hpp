// Wall clock for timestamps and due tests. Any thread.
#pragma once

namespace vornatil::platform {

// Unix seconds with fraction; 0.0 when the clock reads a time before 1970.
double now_seconds();

} // namespace vornatil::platform
