// The platform's standard message boxes, modal over the whole application.
#pragma once

#include <QString>

class Exception;

// Error icon, caption "Error", one "OK" button. Returns when the box is closed.
void ErrorBox(const QString& text);
// The error box with an exception's message (Windows-1251); an empty message shows nothing.
void ShowError(const Exception& error);
// Question icon, caption "Confirm", buttons "&Yes" (the default) and "&No". True for Yes; No, Esc and closing
// the box without an answer give false.
bool ConfirmBox(const QString& text);
