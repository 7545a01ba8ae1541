#include "UsersUnit.h"
