#include "sfu/src/sfu.hpp"
