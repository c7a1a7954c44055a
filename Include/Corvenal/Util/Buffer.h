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

} // namespace BufferDetail

template <unsigned N, class T = unsigned char>
class Buffer {
public:
    // N elements on the inline storage.
    Buffer() : m_count(N), m_data(m_inline) {}
    explicit Buffer(unsigned count)
        : m_count(count), m_data(count <= N ? m_inline : BufferDetail::NewArray<T>(count))
    {
    }
    ~Buffer()
    {
        if (OnHeap())
            BufferDetail::DeleteArray(m_data, m_count);
    }

    // A copy would share or lose the heap array; a buffer is never copied by accident.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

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

    unsigned Count() const { return m_count; }
    T* Ptr() { return m_data; }
    const T* Ptr() const { return m_data; }
    T& operator[](unsigned i) { return m_data[i]; }
    const T& operator[](unsigned i) const { return m_data[i]; }
    bool OnHeap() const { return m_data != m_inline; }

private:
    unsigned m_count;
    T* m_data;
    T m_inline[N];
};

// Heap only.
template <class T>
class Buffer<0, T> {
public:
    Buffer() : m_count(0), m_data(nullptr) {}
    explicit Buffer(unsigned count) : m_count(count), m_data(count ? BufferDetail::NewArray<T>(count) : nullptr) {}
    ~Buffer() { BufferDetail::DeleteArray(m_data, m_count); }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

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

    unsigned Count() const { return m_count; }
    T* Ptr() { return m_data; }
    const T* Ptr() const { return m_data; }
    T& operator[](unsigned i) { return m_data[i]; }
    const T& operator[](unsigned i) const { return m_data[i]; }
    bool OnHeap() const { return m_data != nullptr; }

private:
    unsigned m_count;
    T* m_data;
};

} // namespace Corvenal::Util
