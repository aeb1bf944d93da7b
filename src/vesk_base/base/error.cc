// Placeholder definitions; the full tables and forms live here.
#include "vesk_base/base/error.h"
