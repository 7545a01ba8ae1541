/*
 * Readies libsodium: of sodium_init's results, 0 (first call) and 1 (repeat) pass, a negative one
 * raises.
 */
#include "server/SodiumInit.h"

#include "platform/SysUtils.h"

#include <sodium.h>

void InitialiseSodium()
{
    if (sodium_init() < 0) {
        throw Exception("libsodium could not be initialised");
    }
}
