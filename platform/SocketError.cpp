/*
 * Turns an error code into an exception; control never returns.
 */
#include "platform/SocketError.h"

#include "platform/SystemText.h"

void RaiseSocketError(const char* operation, int code)
{
    throw ESocketError(Format("%s error %d, %s", operation, code, SystemErrorText(code).c_str()));
}
