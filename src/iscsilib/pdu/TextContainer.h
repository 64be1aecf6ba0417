// CTextContainer: the key=value text (RFC 3720, section 5) in the data segment of one PDU. It
// owns no text: GetPairs parses the PDU's data each time, AddPair appends to it.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/tools.h"

namespace iscsilib::pdu {

class CTextContainer {
public:
    explicit CTextContainer(std::shared_ptr<CGenericPdu> pdu) : m_Pdu(std::move(pdu)) {}

    std::list<SPair> GetPairs() const;
    // Appends key, "=", value and a NUL byte; nothing is escaped.
    void AddPair(const std::string& key, const std::string& value);

private:
    std::shared_ptr<CGenericPdu> m_Pdu;
};

}  // namespace iscsilib::pdu
