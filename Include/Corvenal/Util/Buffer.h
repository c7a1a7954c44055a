// An array that keeps up to N elements inside itself and moves to the heap
// beyond. Elements past those carried over by Resize are not initialised.
#pragma once

#include "Corvenal/Memory.h"

#include <memory>
#include <new>

namespace Corvenal::Util {

namespace BufferDetail {

template <class T>
T* NewArray(unsigned count)
{
    if (count > 0xffffffffu / sizeof(T))
        throw std::bad_alloc();
    void* p = Memory::Allocate(static_cast<unsigned>(count * sizeof(T)), 0, "", 0, "Util::Buffer");
    if (!p)
        throw std::bad_alloc();
    T* array = static_cast<T*>(p);
    std::uninitialized_default_construct_n(array, count);
    return array;
}

template <class T>
void DeleteArray(T* array, unsigned count)
{
    if (!array)
        return;
    std::destroy_n(array, count);
    Memory::Free(array);
}

template <class T>
void CopyElements(T* dst, const T* src, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        dst[i] = src[i];
}

// The count and data pointer that both forms start with, and their accessors.
template <class T>
class Storage {
public:
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    unsigned Count() const { return m_count; }
    T* Ptr() { return m_data; }
    const T* Ptr() const { return m_data; }
    T& operator[](unsigned i) { return m_data[i]; }
    const T& operator[](unsigned i) const { return m_data[i]; }

protected:
    Storage(unsigned count, T* data) : m_count(count), m_data(data) {}
    ~Storage() = default;

    unsigned m_count;
    T* m_data;
};

} // namespace BufferDetail

// A copy would share or lose the heap array; a buffer is never copied by accident.
template <unsigned N, class T = unsigned char>
class Buffer : public BufferDetail::Storage<T> {
    using Base = BufferDetail::Storage<T>;
    using Base::m_count;
    using Base::m_data;

public:
    // N elements on the inline storage.
    Buffer() : Base(N, m_inline) {}
    explicit Buffer(unsigned count) : Base(count, count <= N ? m_inline : BufferDetail::NewArray<T>(count)) {}
    ~Buffer()
    {
        if (OnHeap())
            BufferDetail::DeleteArray(m_data, m_count);
    }

    void Resize(unsigned count)
    {
        unsigned keep = count < m_count ? count : m_count;
        if (count <= N) {
            if (OnHeap()) {
                BufferDetail::CopyElements(m_inline, m_data, keep);
                BufferDetail::DeleteArray(m_data, m_count);
                m_data = m_inline;
            }
            m_count = count;
            return;
        }
        if (count == m_count)
            return;
        T* array = BufferDetail::NewArray<T>(count);
        BufferDetail::CopyElements(array, m_data, keep);
        if (OnHeap())
            BufferDetail::DeleteArray(m_data, m_count);
        m_data = array;
        m_count = count;
    }

    bool OnHeap() const { return m_data != m_inline; }

private:
    T m_inline[N];
};

// Heap only.
template <class T>
class Buffer<0, T> : public BufferDetail::Storage<T> {
    using Base = BufferDetail::Storage<T>;
    using Base::m_count;
    using Base::m_data;

public:
    Buffer() : Base(0, nullptr) {}
    explicit Buffer(unsigned count) : Base(count, count ? BufferDetail::NewArray<T>(count) : nullptr) {}
    ~Buffer() { BufferDetail::DeleteArray(m_data, m_count); }

    void Resize(unsigned count)
    {
        if (count == m_count)
            return;
        T* array = count ? BufferDetail::NewArray<T>(count) : nullptr;
        BufferDetail::CopyElements(array, m_data, count < m_count ? count : m_count);
        BufferDetail::DeleteArray(m_data, m_count);
        m_data = array;
        m_count = count;
    }

    bool OnHeap() const { return m_data != nullptr; }
};

} // namespace Corvenal::Util
