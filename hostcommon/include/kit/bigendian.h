// Big-endian field access: part of the one byte-order layer in
// kit/byteorder.h, kept under this name for the code that reads only
// console files.
#ifndef KIT_BIGENDIAN_H
#define KIT_BIGENDIAN_H

#include "kit/byteorder.h"

#endif
