// The main window's layout test still includes this path; the helper lives with the platform/gui tests.
#pragma once

#include "tests/platform/gui/TempSettings.h"
