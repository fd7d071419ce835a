// The light or dark look of our pages follows the desktop's colour-scheme setting. Main thread.
#pragma once

namespace vornatil {

void follow_desktop_color_scheme();

} // namespace vornatil
