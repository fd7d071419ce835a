#include "core/providers/usage.hpp"
