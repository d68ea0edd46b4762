#include "server/src/version.hpp"
