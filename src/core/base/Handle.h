// One template that gives a unique_ptr type for each C handle type of an outside library:
//   using XmlReaderPtr = QVCore::Handle<xmlTextReader, xmlFreeTextReader>;
#pragma once

#include <memory>

namespace QVCore {

template <auto Free>
struct HandleDeleter {
    template <typename T>
    void operator()(T* p) const noexcept
    {
        if (p)
            Free(p);
    }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, HandleDeleter<Free>>;

// Bytes that are zeroed before they are released: keys, pass phrases, derived secrets.
void SecureZero(void* data, size_t size) noexcept;

} // namespace QVCore
