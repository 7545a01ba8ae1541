#include "SendPacketUnit.h"
