#include "core/platform/files.hpp"
