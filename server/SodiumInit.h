// libsodium is initialised through this one call, so a failure reads the same wherever it happens.
#pragma once

// Initialises libsodium (again is harmless); raises Exception when it cannot.
void InitialiseSodium();
