#include "ConnectionUnit.h"
