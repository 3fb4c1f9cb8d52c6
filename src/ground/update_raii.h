// Owners for descriptors, streams, pipes and heap blocks: whatever a step opens is closed on every path.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>

/// Owns a file descriptor; closing keeps errno as it was.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int iFd) : m_iFd(iFd) {}
    ~UniqueFd() { reset(); }
    // Taking the descriptor through release() leaves the source at -1, so just one of the two
    // objects closes it.
    UniqueFd(UniqueFd&& other) noexcept : m_iFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_iFd; }
    // Descriptor 0 counts as valid; the -1 of a failed open can be stored as it is and is not
    // closed.
    bool valid() const { return m_iFd >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(m_iFd, -1); }
    // Closes the old descriptor before storing the new one, so passing the number already held
    // would leave the object with a closed descriptor.
    void reset(int iFd = -1)
    {
        if (m_iFd >= 0) {
            // A failed step can return through the destructor and its caller still reads the errno
            // of the failure, not that of close.
            int iSaved = errno;
            ::close(m_iFd);
            errno = iSaved;
        }
        m_iFd = iFd;
    }

private:
    int m_iFd = -1;
};

/// Owns a FILE stream opened with fopen (closeFn = fclose) or popen (closeFn = pclose).
template <int (*CloseFn)(FILE*)>
class UniqueStream {
public:
    UniqueStream() = default;
    explicit UniqueStream(FILE* pstFile) : m_pstFile(pstFile) {}
    ~UniqueStream() { reset(); }
    UniqueStream(UniqueStream&& other) noexcept : m_pstFile(other.release()) {}
    UniqueStream& operator=(UniqueStream&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueStream(const UniqueStream&) = delete;
    UniqueStream& operator=(const UniqueStream&) = delete;

    FILE* get() const { return m_pstFile; }
    explicit operator bool() const { return m_pstFile != nullptr; }
    // The caller takes over closing and must use the function that matches how the stream was
    // opened.
    FILE* release() { return std::exchange(m_pstFile, nullptr); }
    /// Closes now and returns the close function's result (pclose gives the wait status).
    int close()
    {
        int iRet = 0;
        if (m_pstFile != nullptr) {
            // Unlike reset(), this leaves errno as the close function set it. The pointer is then
            // cleared, so the destructor does not close again; with no stream held the result is
            // 0.
            iRet = CloseFn(m_pstFile);
            m_pstFile = nullptr;
        }
        return iRet;
    }
    void reset(FILE* pstFile = nullptr)
    {
        if (m_pstFile != nullptr) {
            int iSaved = errno;
            // The result is dropped here, so a caller that must know of a failed last flush or a
            // child's exit status calls close() instead. For a pipe this waits for the child to
            // end.
            CloseFn(m_pstFile);
            errno = iSaved;
        }
        m_pstFile = pstFile;
    }

private:
    FILE* m_pstFile = nullptr;
};

using UniqueFile = UniqueStream<fclose>;
using UniquePipe = UniqueStream<pclose>;

/// Owns a block from malloc/calloc.
template <typename T>
class UniqueMem {
public:
    UniqueMem() = default;
    explicit UniqueMem(T* p) : m_p(p) {}
    // free accepts null, so an empty owner needs no check. No destructor of T runs, which suits
    // plain data only.
    ~UniqueMem() { free(m_p); }
    UniqueMem(UniqueMem&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    UniqueMem& operator=(UniqueMem&& other) noexcept
    {
        // Without this check, moving an object into itself would free the block and then keep the
        // pointer to it.
        if (this != &other) {
            free(m_p);
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    UniqueMem(const UniqueMem&) = delete;
    UniqueMem& operator=(const UniqueMem&) = delete;

    T* get() const { return m_p; }
    T* release() { return std::exchange(m_p, nullptr); }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};
