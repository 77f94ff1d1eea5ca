#include "road.h"

#include "doctest.h"
