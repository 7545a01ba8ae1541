// The window's trust in server certificates no known authority vouches for: the SHA-256 fingerprint the user
// accepted, kept per host and port under the settings key's "TrustedCertificates" group, and the question asked
// the first time (platform/Tls.h, TrustOnFirstUse).
#pragma once

#include "platform/Tls.h"

#include <string>

// The group of the kept fingerprints below `settingsKey`; value names are "host:port".
std::string TrustedCertificatesKey(const std::string& settingsKey);

// Asks whether to trust the certificate, showing its fingerprint; "No" is the default. True for "Yes".
bool AskTrustCertificate(const TTlsPeer& peer);

// The trust check of the window: kept fingerprints under `settingsKey`, AskTrustCertificate the first time.
TTlsTrustCheck WindowTrustCheck(const std::string& settingsKey);
