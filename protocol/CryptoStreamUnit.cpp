#include "CryptoStreamUnit.h"
