// The window's trust in server certificates no known authority vouches for: the SHA-256 fingerprint the user
// accepted, kept per host and port in the user's own settings (RootKey HKEY_CURRENT_USER) under the settings key's
// "TrustedCertificates" group, and the question asked the first time (platform/tls/Tls.h has the rest). Fingerprints
// kept under the machine's key (placed there by an administrator, or accepted by an older version) are honoured
// too; the user's own come first.
#pragma once

#include "platform/tls/Tls.h"

#include <string>
#include <vector>

// The group of the kept fingerprints below `settingsKey`; value names are "host:port".
std::string TrustedCertificatesKey(const std::string& settingsKey);

// The text of the question AskTrustCertificate asks.
std::string TrustQuestionText(const TTlsPeer& peer); // UTF-8
// Asks whether to trust the certificate, showing its fingerprint; "Нет" is the default. True for "Да".
bool AskTrustCertificate(const TTlsPeer& peer);

// The trust check of the window: the kept fingerprint decides; with none kept AskTrustCertificate asks and a yes is
// kept in the user's settings. A certificate other than the kept one is refused with ESocketError (Windows-1251) in
// Russian naming both fingerprints and what to do; a "Нет" ends the exchange with an empty ESocketError (nothing
// to show: the user chose it).
TTlsTrustCheck WindowTrustCheck(const std::string& settingsKey);

struct TKeptCertificate
{
    std::string HostPort;
    std::string Fingerprint;
    bool Machine = false; // kept for every user of the machine, not in the user's own settings

    bool operator==(const TKeptCertificate&) const = default;
};

// The kept fingerprints, the user's own first, each sorted by host and port. An unreadable store gives none.
std::vector<TKeptCertificate> KeptCertificates(const std::string& settingsKey);
// Forgets one; false when it stays (a machine-wide one the user may not change, or a store that refuses).
bool ForgetCertificate(const std::string& settingsKey, const TKeptCertificate& certificate);
