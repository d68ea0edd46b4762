#include "server/src/base/version.hpp"
