// The conveniences are templates; this unit checks that the header stands alone.
#include "vesk_base/codec/raw/raw_util.h"
