#include "server/src/app/version.hpp"
