// Fixed texts of the about box (UTF-8).
#pragma once

inline constexpr const char* AboutAuthor = "Kolvane team";
// Shown as the web link and opened as it stands.
inline constexpr const char* AboutWebAddress = "kolvane.example.org";
// The contact address the mail link shows, and the one the mail goes to.
inline constexpr const char* AboutMailShown = "dev@example.org";
inline constexpr const char* AboutMailTarget = "dev@example.org";
inline constexpr const char* AboutMailSubject = "Kolvane";
inline constexpr const char* AboutNotice = "Свободное ПО, без каких-либо гарантий.";
