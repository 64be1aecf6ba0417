/*
 * Reads and writes key=value text in a PDU's data segment, leaving the parsing to buf2pairsList.
 */
#include "iscsilib/pdu/TextContainer.h"

#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::pdu {

std::list<SPair> CTextContainer::GetPairs() const {
    std::list<SPair> pairs;
    buf2pairsList(m_Pdu->GetData(), util::safe_cast<int>(m_Pdu->GetDataLength()), pairs);
    return pairs;
}

void CTextContainer::AddPair(const std::string& key, const std::string& value) {
    io::mem_dev_t text;
    static const char kEquals = '=';
    static const char kNul = '\0';
    text.write(key.data(), key.size());
    text.write(&kEquals, 1);
    text.write(value.data(), value.size());
    text.write(&kNul, 1);
    // The pair is built whole first, so it takes one append: key "A" with value "B" adds four
    // bytes, 'A', '=', 'B' and NUL.
    m_Pdu->AppendData(text.GetBuf()->data(), text.GetBuf()->size());
}

}  // namespace iscsilib::pdu
