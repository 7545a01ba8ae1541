#include "ValueStream.h"
