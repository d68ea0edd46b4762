#include "core/src/result.hpp"
