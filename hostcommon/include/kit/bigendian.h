// The byte-order layer's former name: include kit/byteorder.h instead.
#include "kit/byteorder.h"
