// TInDataFields: the layout of returned data (Data-In pages, sense data): up to 17 fields whose
// packed storage is exactly the bytes that go on the wire. Handlers fill one on their stack and
// copy it into the answer buffer.
#pragma once

#include <cstddef>
#include <memory>

#include "iscsilib/Array.h"
#include "iscsilib/scsi/FieldInfo.h"

namespace iscsilib {

template <class... Fs>
class TInDataFields : public TFieldPack<0, Fs...> {
    static_assert(sizeof...(Fs) <= 17, "a data layout has at most 17 fields");

public:
    static constexpr std::size_t Size() { return TFieldPack<0, Fs...>::kSize; }

    // Copies the layout to the buffer's end.
    void AppendTo(cnt::array_t<char>& buffer) const {
        buffer.append(reinterpret_cast<const char*>(this->Data()), Size());
    }

    // A new buffer of exactly the layout's bytes.
    std::shared_ptr<cnt::array_t<char>> Serialize() const {
        return std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(this->Data()),
                                                    Size());
    }
};

}  // namespace iscsilib
