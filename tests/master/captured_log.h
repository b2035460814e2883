// The captured log moved to the shared test kit; this name stays for tests written against it.
#pragma once

#include "tests/support/captured_log.h"
