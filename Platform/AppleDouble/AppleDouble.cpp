/*
 * Keeps a file's Finder information and resource fork in a "._" sidecar beside it. Access goes
 * through OpenSidecar, which finds or makes the sidecar, and ReadLayout, which checks its entry
 * table. Reading accepts other arrangements of the entries, while writing first has MakeOurs
 * rebuild the sidecar into one fixed layout with the fork at the end of the file. Fork then keeps
 * the descriptor, offset and length between calls and updates the stored length as the fork
 * changes size.
 */
#include "Platform/AppleDouble/AppleDouble.h"

#include "Quorvane/File.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AppleDouble
{
namespace
{
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

constexpr uint32 k_magic = 0x00051607;
constexpr uint32 k_version = 0x00020000;
/// Magic, version, 16 bytes of filler, the entry count.
constexpr uint32 k_headerSize = 26;
constexpr uint32 k_entrySize = 12;
/// The layout written here: Finder information, then the fork.
constexpr uint32 k_finderInfoOffset = k_headerSize + 2 * k_entrySize;
// The header takes 26 bytes and the two entries 24, so the Finder information starts at 50 and the
// fork at 82.
constexpr uint32 k_forkOffset = k_finderInfoOffset + 32;
/// Entries read from a sidecar written elsewhere.
constexpr uint32 k_maxEntries = 64;

uint32 GetBig32(const uint8* p)
{
    return (uint32{p[0]} << 24) | (uint32{p[1]} << 16) | (uint32{p[2]} << 8) | uint32{p[3]};
}

void PutBig32(uint8* p, uint32 value)
{
    p[0] = static_cast<uint8>(value >> 24);
    p[1] = static_cast<uint8>(value >> 16);
    p[2] = static_cast<uint8>(value >> 8);
    p[3] = static_cast<uint8>(value);
}

// Loops because pread may return less than asked, and retries when a signal interrupts it.
// Reaching the end of the file early is reported as EILSEQ, the error used here for a damaged
// sidecar.
bool ReadAt(int fd, uint64 position, void* buffer, size_t count, int& error)
{
    auto* out = static_cast<uint8*>(buffer);
    while (count > 0)
    {
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            error = got < 0 ? errno : EILSEQ;
            return false;
        }
        out += got;
        position += static_cast<uint64>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAt(int fd, uint64 position, const void* data, size_t count, int& error)
{
    const auto* in = static_cast<const uint8*>(data);
    while (count > 0)
    {
        const ssize_t put = ::pwrite(fd, in, count, static_cast<off_t>(position));
        if (put < 0 && errno == EINTR)
            continue;
        // A write that makes no progress would loop forever, so it is turned into EIO.
        if (put <= 0)
        {
            error = put < 0 ? errno : EIO;
            return false;
        }
        in += put;
        position += static_cast<uint64>(put);
        count -= static_cast<size_t>(put);
    }
    return true;
}

/// Where the two entries lie in a sidecar; absent entries have length 0.
struct Layout
{
    uint64 finderOffset = 0;
    uint64 finderLength = 0;
    uint64 forkOffset = 0;
    uint64 forkLength = 0;
    bool hasFork = false;
    /// The layout this file writes, with the fork last.
    bool ours = false;
};

// Checks a sidecar's header and entry table against the real file size and records where the two
// entries lie.
bool ReadLayout(int fd, Layout& layout, int& error)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        error = errno;
        return false;
    }
    const auto fileSize = static_cast<uint64>(info.st_size);
    uint8 header[k_headerSize];
    if (fileSize < k_headerSize || !ReadAt(fd, 0, header, sizeof header, error))
    {
        error = EILSEQ;
        return false;
    }
    const uint32 count = (uint32{header[24]} << 8) | header[25];
    // The table must fit in the file before memory is set aside for it. With 2 entries it ends at
    // byte 50, so a shorter file is refused.
    if (GetBig32(header) != k_magic || GetBig32(header + 4) != k_version || count > k_maxEntries ||
        k_headerSize + uint64{count} * k_entrySize > fileSize)
    {
        error = EILSEQ;
        return false;
    }
    std::vector<uint8> entries(size_t{count} * k_entrySize);
    if (count > 0 && !ReadAt(fd, k_headerSize, entries.data(), entries.size(), error))
        return false;
    bool forkLast = true;
    uint64 forkEnd = 0;
    // Starts at the end of the table, so a fork that overlaps the table does not count as last.
    uint64 otherEnd = k_headerSize + uint64{count} * k_entrySize;
    for (uint32 i = 0; i < count; ++i)
    {
        const uint8* entry = &entries[size_t{i} * k_entrySize];
        const uint32 id = GetBig32(entry);
        const uint64 offset = GetBig32(entry + 4);
        const uint64 length = GetBig32(entry + 8);
        // Both values are 32-bit numbers held in 64 bits, so the sum cannot wrap. Once this holds,
        // the lengths used later for buffers are bounded by the file size.
        if (offset + length > fileSize)
        {
            error = EILSEQ;
            return false;
        }
        if (id == k_entryResourceFork)
        {
            layout.forkOffset = offset;
            layout.forkLength = length;
            layout.hasFork = true;
            forkEnd = offset + length;
        }
        else
        {
            if (id == k_entryFinderInfo)
            {
                layout.finderOffset = offset;
                layout.finderLength = length;
            }
            otherEnd = std::max(otherEnd, offset + length);
        }
    }
    if (layout.hasFork && layout.forkOffset < otherEnd)
        forkLast = false;
    // The fork must also end exactly where the file does: a 100-byte fork at 82 needs a file of
    // 182 bytes. Growing or cutting it then cannot touch other data.
    layout.ours = count == 2 && layout.hasFork && forkLast && layout.finderOffset == k_finderInfoOffset &&
                  layout.finderLength == 32 && layout.forkOffset == k_forkOffset && forkEnd == fileSize;
    return true;
}

/// Writes a sidecar of this layout from the two entries' contents.
bool WriteOurs(int fd, const FinderInfo& finder, const std::vector<uint8>& fork, int& error)
{
    // Offsets and lengths are 32-bit fields, so the end of the fork must stay within that range
    // too.
    if (fork.size() > 0xFFFFFFFFu - k_forkOffset)
    {
        error = EFBIG;
        return false;
    }
    std::vector<uint8> bytes(k_forkOffset, 0);
    PutBig32(&bytes[0], k_magic);
    PutBig32(&bytes[4], k_version);
    // The entry count is a big-endian 16-bit number at bytes 24 and 25; the high byte is already
    // zero.
    bytes[25] = 2;
    uint8* entry = &bytes[k_headerSize];
    PutBig32(entry, k_entryFinderInfo);
    PutBig32(entry + 4, k_finderInfoOffset);
    PutBig32(entry + 8, 32);
    PutBig32(entry + 12, k_entryResourceFork);
    PutBig32(entry + 16, k_forkOffset);
    PutBig32(entry + 20, static_cast<uint32>(fork.size()));
    std::memcpy(&bytes[k_finderInfoOffset], finder.data(), finder.size());
    bytes.insert(bytes.end(), fork.begin(), fork.end());
    if (!WriteAt(fd, 0, bytes.data(), bytes.size(), error))
        return false;
    // A longer earlier layout would leave bytes behind the fork, and the file would then fail the
    // size test for this layout.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    {
        error = errno;
        return false;
    }
    return true;
}

/// Reads both entries of a sidecar (zeros and an empty fork when absent).
bool ReadEntries(int fd, const Layout& layout, FinderInfo& finder, std::vector<uint8>* fork, int& error)
{
    finder.fill(0);
    // A shorter entry leaves the rest of the 32 bytes zero; a longer one is read only up to 32.
    const uint64 finderBytes = std::min<uint64>(layout.finderLength, finder.size());
    if (finderBytes > 0 && !ReadAt(fd, layout.finderOffset, finder.data(), finderBytes, error))
        return false;
    if (fork != nullptr)
    {
        fork->assign(layout.forkLength, 0);
        if (layout.forkLength > 0 && !ReadAt(fd, layout.forkOffset, fork->data(), fork->size(), error))
            return false;
    }
    return true;
}

/// Brings a sidecar into this layout, keeping what it holds.
bool MakeOurs(int fd, Layout& layout, int& error)
{
    if (layout.ours)
        return true;
    FinderInfo finder{};
    std::vector<uint8> fork;
    // Both entries are in memory before WriteOurs starts, because it overwrites the same file they
    // are read from.
    if (!ReadEntries(fd, layout, finder, &fork, error) || !WriteOurs(fd, finder, fork, error))
        return false;
    // The caller's layout is replaced as well, since the old offsets no longer apply.
    layout = Layout{k_finderInfoOffset, 32, k_forkOffset, fork.size(), true, true};
    return true;
}

/// Opens the sidecar of path without following a link; only a regular file
/// is accepted. With create, a missing sidecar is made with the data file's
/// mode and written empty. *created tells whether it was made now.
int OpenSidecar(const std::string& path, bool write, bool create, bool* created, int& error)
{
    *created = false;
    struct stat data
    {
    };
    if (::stat(path.c_str(), &data) != 0)
    {
        error = errno;
        return -1;
    }
    // The data file is looked at first, and stat follows links there, so a link to a regular file
    // is accepted. O_NOFOLLOW below applies to the sidecar alone.
    if (!S_ISREG(data.st_mode))
    {
        error = EISDIR;
        return -1;
    }
    const std::string sidecar = SidecarPath(path);
    // O_NONBLOCK: a FIFO planted at the name must not hold the open up.
    const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(sidecar.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create)
    {
        const mode_t mode = data.st_mode & 07777;
        // O_EXCL makes this fail if another process has created the name since the first open, so
        // created is set only for a file made by this call.
        fd = ::open(sidecar.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
        {
            *created = true;
            // The umask must not make the sidecar differ from its data file.
            (void)::fchmod(fd, mode);
        }
    }
    if (fd < 0)
    {
        error = errno;
        return -1;
    }
    struct stat info
    {
    };
    const bool statted = ::fstat(fd, &info) == 0;
    // The check is made on the open descriptor, not the name, so it applies to the very file that
    // will be used.
    if (!statted || !S_ISREG(info.st_mode))
    {
        error = statted ? EINVAL : errno;
        ::close(fd);
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (*created)
    {
        // The new file is empty and would fail ReadLayout, so it gets a header and an empty fork
        // at once, 82 bytes in all. This needs a writable descriptor, so create must be passed
        // together with write.
        const std::vector<uint8> noFork;
        if (!WriteOurs(fd, FinderInfo{}, noFork, error))
        {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}
} // namespace

// Only the last path component gets the prefix: "dir/name" becomes "dir/._name", and a bare "name"
// becomes "._name".
std::string SidecarPath(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "._" + path;
    return path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
}

bool IsSidecarName(const char* name)
{
    return Quorvane::File::IsSidecarName(name);
}

bool ReadFinderInfo(const std::string& path, FinderInfo& info, int& error)
{
    info.fill(0);
    bool created = false;
    const int fd = OpenSidecar(path, false, false, &created, error);
    if (fd < 0)
    {
        // No sidecar: the file has no Finder information.
        return error == ENOENT && ::access(path.c_str(), F_OK) == 0;
    }
    Layout layout;
    const bool ok = ReadLayout(fd, layout, error) && ReadEntries(fd, layout, info, nullptr, error);
    ::close(fd);
    return ok;
}

bool WriteFinderInfo(const std::string& path, const FinderInfo& info, int& error)
{
    bool created = false;
    const int fd = OpenSidecar(path, true, true, &created, error);
    if (fd < 0)
        return false;
    Layout layout;
    // MakeOurs must come before the write, because the fixed offset is right only in this layout.
    bool ok = ReadLayout(fd, layout, error) && MakeOurs(fd, layout, error) &&
              WriteAt(fd, k_finderInfoOffset, info.data(), info.size(), error);
    // Some file systems report a failed write only on close, so this counts as a failure, but it
    // does not replace an earlier error.
    if (::close(fd) != 0 && ok)
    {
        error = errno;
        ok = false;
    }
    return ok;
}

Fork::~Fork()
{
    // A destructor cannot report the error, so a caller that needs to know whether the close
    // succeeded must call Close itself.
    int ignored = 0;
    Close(ignored);
}

bool Fork::Open(const std::string& path, bool write, int& error)
{
    int ignored = 0;
    Close(ignored);
    bool created = false;
    const int fd = OpenSidecar(path, write, write, &created, error);
    if (fd < 0)
    {
        // A file without a sidecar has an empty fork, readable as such.
        if (write || error != ENOENT)
            return false;
        // The descriptor stays -1 and the length 0, so Read accepts only an empty read at position
        // 0 and Write fails with EBADF.
        m_open = true;
        return true;
    }
    Layout layout;
    // Opening for writing converts the layout first, because Write, SetSize and StoreLength rely
    // on the fork being last and its entry being second. Opening for reading changes nothing in
    // the file.
    if (!ReadLayout(fd, layout, error) || (write && !MakeOurs(fd, layout, error)))
    {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_open = true;
    m_writable = write;
    m_offset = layout.forkOffset;
    m_length = layout.forkLength;
    return true;
}

bool Fork::Read(uint64 position, void* buffer, uint32 count, int& error)
{
    // Testing the position first keeps the subtraction from wrapping. With length 10, position 8
    // and count 3, only 2 bytes remain and the read fails whole; partial reads are not returned.
    if (position > m_length || count > m_length - position)
    {
        error = EIO;
        return false;
    }
    if (count == 0)
        return true;
    return ReadAt(m_fd, m_offset + position, buffer, count, error);
}

bool Fork::Write(uint64 position, const void* data, uint32 count, int& error)
{
    if (!m_writable || m_fd < 0)
    {
        error = EBADF;
        return false;
    }
    const uint64 end = position + count;
    // With the fork at offset 82, its largest end is 4294967213.
    if (m_offset + end > 0xFFFFFFFFu)
    {
        error = EFBIG;
        return false;
    }
    // The data goes in before the length. If storing the length fails, readers still see the old
    // fork, and the next open for writing finds extra bytes at the end and rebuilds the sidecar.
    if (!WriteAt(m_fd, m_offset + position, data, count, error))
        return false;
    // The entry's length is what readers go by: it grows with the data.
    return end <= m_length || StoreLength(end, error);
}

bool Fork::SetSize(uint64 size, int& error)
{
    if (!m_writable || m_fd < 0)
    {
        error = EBADF;
        return false;
    }
    if (m_offset + size > 0xFFFFFFFFu)
    {
        error = EFBIG;
        return false;
    }
    // The fork is last in the file, so this cuts or extends nothing else; added bytes read as
    // zeros.
    if (::ftruncate(m_fd, static_cast<off_t>(m_offset + size)) != 0)
    {
        error = errno;
        return false;
    }
    return StoreLength(size, error);
}

bool Fork::StoreLength(uint64 length, int& error)
{
    uint8 bytes[4];
    PutBig32(bytes, static_cast<uint32>(length));
    // The fork's entry is the second of this layout; its length field is last.
    if (!WriteAt(m_fd, k_headerSize + k_entrySize + 8, bytes, sizeof bytes, error))
        return false;
    // The cached length changes only after the file has it, so the two agree when the write fails
    // before changing anything.
    m_length = length;
    return true;
}

bool Fork::Close(int& error)
{
    bool ok = true;
    if (m_fd >= 0 && ::close(m_fd) != 0)
    {
        error = errno;
        ok = false;
    }
    // The state is cleared even when close reports an error, so a later Close or the destructor
    // does not close the same descriptor number again.
    m_fd = -1;
    m_open = false;
    m_writable = false;
    m_offset = 0;
    m_length = 0;
    return ok;
}
} // namespace AppleDouble
