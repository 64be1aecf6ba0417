// SChapSettings: the CHAP credentials (RFC 3720 section 11.1.4, MD5) of a target, or of the
// server's discovery sessions. With initiatorUser set, an initiator must log in with CHAP and
// prove initiatorSecret under that name; with targetUser set too, an initiator that asks the
// target to prove itself (mutual CHAP) is answered under targetUser with targetSecret.
// Secrets are at least 12 bytes and the two must differ; they are never logged.
#pragma once

#include <string>

namespace iscsilib::target {

struct SChapSettings {
    std::string initiatorUser;  // CHAP_N the initiator must send; empty: no CHAP
    std::string initiatorSecret;
    std::string targetUser;  // CHAP_N the target answers with; empty: no mutual CHAP
    std::string targetSecret;

    bool IsEnabled() const { return !initiatorUser.empty(); }
    bool IsMutual() const { return !targetUser.empty(); }
};

// Raises (a std::exception naming the user, never the secret) for settings that
// CIscsiTarget::SetChap or CIscsiServer would refuse: a secret without its user name or the
// reverse, mutual credentials without the initiator's, a secret shorter than 12 bytes, or the
// same secret for both directions.
void CheckChapSettings(const SChapSettings& settings);

}  // namespace iscsilib::target
