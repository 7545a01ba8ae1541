// The client's pictures, painted in code: the program icon, the two row images and the login picture.
#pragma once

#include <QIcon>
#include <QPixmap>

// The program's main icon, in the sizes desktops ask for (16 to 256 pixels).
QIcon ProgramIcon();
// A 16 x 16 row image: a person, marked with a gold badge for an administrator.
QIcon UserImage(bool admin);
// The login dialog's 32 x 32 picture: a padlock.
QPixmap PadlockPicture();
