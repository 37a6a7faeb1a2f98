#include "crashreport/support/voskTypes.h"

// The exception classes are header-only; this file keeps the unit's pair.
