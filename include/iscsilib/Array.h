// cnt::array_t: a growable, contiguous buffer of trivially copyable elements. Byte buffers of the
// library (CDBs, data segments, write data, Data-In data, sense data) are array_t<char> held by
// std::shared_ptr. New elements are zero-filled, except where the caller says that it writes
// every one of them itself (cnt::uninitialized), so that large buffers are not written twice.
#pragma once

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
    explicit array_t(std::size_t count) : m_Items(count, T()) {}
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
        Grow(count);
        m_Items.resize(count, T());
    }
    // Grows with elements the caller overwrites, or shrinks.
    void resize(std::size_t count, uninitialized_t) {
        Grow(count);
        m_Items.resize(count);
    }
    void reserve(std::size_t count) {
        if (count > m_Items.capacity()) {
            MoveTo(count);
        }
    }
    void append(const T* items, std::size_t count) {
        const std::size_t at = m_Items.size();
        Grow(at + count);
        m_Items.resize(at + count);
        Copy(at, items, count);
    }
    void clear() { m_Items.clear(); }

private:
    // The vector would copy elements one by one through the allocator, when it fills new ones
    // from a range and when it moves them into new room; these are plain bytes, copied at once.
    void Copy(std::size_t at, const T* items, std::size_t count) {
        if (count != 0) {
            std::memcpy(m_Items.data() + at, items, count * sizeof(T));
        }
    }
    void Grow(std::size_t count) {
        if (count > m_Items.capacity()) {
            MoveTo(count > 2 * m_Items.capacity() ? count : 2 * m_Items.capacity());
        }
    }
    void MoveTo(std::size_t capacity) {
        std::vector<T, default_init_allocator<T>> items;
        items.reserve(capacity);
        items.resize(m_Items.size());
        if (!m_Items.empty()) {
            std::memcpy(items.data(), m_Items.data(), m_Items.size() * sizeof(T));
        }
        m_Items.swap(items);
    }

    std::vector<T, default_init_allocator<T>> m_Items;
};

}  // namespace iscsilib::cnt
