// The captured log belongs to the shared test kit; include tests/support/captured_log.h.
#pragma once

#include "tests/support/captured_log.h"
