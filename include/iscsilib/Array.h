// cnt::array_t: a growable, contiguous buffer of trivially copyable elements. Byte buffers of the
// library (CDBs, data segments, write data, Data-In data, sense data) are array_t<char> held by
// std::shared_ptr. New elements are zero-filled, except where the caller says that it writes
// every one of them itself (cnt::uninitialized), so that large buffers are not written twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace iscsilib::cnt {

// Asks for elements that the caller overwrites before anyone reads them.
struct uninitialized_t {};
constexpr uninitialized_t uninitialized{};

// Leaves elements that are constructed without a value default-initialized (for bytes: not
// written at all), where std::allocator would zero them.
template <class T>
struct default_init_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = default_init_allocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
class array_t {
    static_assert(std::is_trivially_copyable<T>::value, "array_t holds plain bytes");

public:
    using value_type = T;

    array_t() = default;
    explicit array_t(std::size_t count) : m_Items(count) { Zero(0, count); }
    array_t(std::size_t count, uninitialized_t) : m_Items(count) {}
    array_t(const T* items, std::size_t count) : m_Items(count) { Copy(0, items, count); }

    T* data() { return m_Items.data(); }
    const T* data() const { return m_Items.data(); }
    std::size_t size() const { return m_Items.size(); }
    bool empty() const { return m_Items.empty(); }

    T& operator[](std::size_t i) { return m_Items[i]; }
    const T& operator[](std::size_t i) const { return m_Items[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

    // Grows with zeros or shrinks.
    void resize(std::size_t count) {
        const std::size_t old = size();
        resize(count, uninitialized);
        if (count > old) {
            Zero(old, count - old);
        }
    }
    // Grows with elements the caller overwrites, or shrinks.
    void resize(std::size_t count, uninitialized_t) {
        if (count > m_Items.capacity()) {
            Relocate(std::max(count, 2 * m_Items.capacity()));
        }
        m_Items.resize(count);
    }
    void reserve(std::size_t count) {
        if (count > m_Items.capacity()) {
            Relocate(count);
        }
    }
    void append(const T* items, std::size_t count) {
        const std::size_t old = size();
        resize(old + count, uninitialized);
        Copy(old, items, count);
    }
    void clear() { m_Items.clear(); }

private:
    // Whole-buffer copies and fills: through the allocator's construct the vector would move
    // and fill the elements one at a time, which for a data segment of a megabyte costs more
    // than receiving it.
    void Relocate(std::size_t capacity) {
        std::vector<T, default_init_allocator<T>> fresh;
        fresh.reserve(capacity);
        fresh.resize(m_Items.size());  // not written: copied over next
        if (!m_Items.empty()) {
            std::memcpy(fresh.data(), m_Items.data(), m_Items.size() * sizeof(T));
        }
        m_Items.swap(fresh);
    }
    void Copy(std::size_t at, const T* items, std::size_t count) {
        if (count != 0) {
            std::memcpy(m_Items.data() + at, items, count * sizeof(T));
        }
    }
    void Zero(std::size_t at, std::size_t count) {
        if (count != 0) {
            std::memset(static_cast<void*>(m_Items.data() + at), 0, count * sizeof(T));
        }
    }

    std::vector<T, default_init_allocator<T>> m_Items;
};

}  // namespace iscsilib::cnt
