// The memory behind user records, for the code that decides when it may go back to the system.
#pragma once

// Gives the memory of records freed since the last call back to the system. True when there was any.
bool ReleaseSpareRecordMemory();

// False when records come from the general heap (checked builds, runs under valgrind).
bool RecordPoolInUse();
