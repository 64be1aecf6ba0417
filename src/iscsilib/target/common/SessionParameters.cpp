/*
 * Answers login keys from one constant table shared by all sessions, and stores the data segment
 * limit that the initiator declares in the session's own object.
 */
#include "iscsilib/target/common/SessionParameters.h"

#include <map>

#include "iscsilib/support/Util.h"

namespace iscsilib::target {
namespace {

const std::map<std::string, std::string>& GlobalSettings() {
    static const std::map<std::string, std::string> settings = {
        {"AuthMethod", "None"},
        {"HeaderDigest", "None"},
        {"DataDigest", "None"},
        {"DefaultTime2Wait", "2"},
        {"DefaultTime2Retain", "0"},
        {"IFMarker", "No"},
        {"OFMarker", "No"},
        {"ErrorRecoveryLevel", "0"},
        {"InitialR2T", "Yes"},
        {"ImmediateData", "Yes"},
        {"MaxBurstLength", "262144"},
        {"FirstBurstLength", "65536"},
        {"MaxOutstandingR2T", "1"},
        {"MaxConnections", "1"},
        {"DataPDUInOrder", "Yes"},
        {"DataSequenceInOrder", "Yes"},
        {"MaxRecvDataSegmentLength", "262144"},
    };
    return settings;
}

}  // namespace

std::string CSessionParameters::GetGlobalSetting(const std::string& key) const {
    // A missing key yields an empty string, which TryNegotiateParameter takes as "no answer", so a
    // table entry must not have an empty value.
    const auto& settings = GlobalSettings();
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

bool CSessionParameters::TryNegotiateParameter(const std::string& key, std::string& value) {
    if (key == "MaxRecvDataSegmentLength") {
        // Must run before value is overwritten below: an offer of "65536" is stored as 65536, and
        // value then becomes the target's own "262144".
        m_InitiatorMaxRecvLength = util::fromStr<unsigned long>(value);
    }
    value = GetGlobalSetting(key);
    return !value.empty();
}

}  // namespace iscsilib::target
