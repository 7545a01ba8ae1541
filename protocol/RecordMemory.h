// The memory behind user records, for the code that decides when it may go back to the system.
#pragma once

// Gives the memory of records freed since the last call back to the system. True when there was any.
bool ReleaseSpareRecordMemory();

// The same, and when that gave anything back, the free pages of the general heap too (the texts and reply bytes
// that a replaced list leaves behind). Costs milliseconds after a long list: call it when nothing waits, not in
// the middle of an exchange or a refresh.
void ReleaseSpareMemory();

// False when records come from the general heap (checked builds, runs under valgrind).
bool RecordPoolInUse();
