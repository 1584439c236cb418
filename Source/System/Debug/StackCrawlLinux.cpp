// Stack crawls and symbols: the return addresses of a thread, their function
// names from the symbol tables of the loaded ELF images, and the text that
// lists every thread's stack.
//
// A crawl of other threads never stops them: each is sent a signal and walks
// its own stack into a fixed buffer (StackCrawlLinux_FrameWalker.cpp). Only when every
// thread has answered and runs again are the names looked up and the text
// formatted, since both take locks and heap memory that an interrupted
// thread may hold.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"
#include "System/Debug/StackCrawlPriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace System_Debug
{
// A null text counts as empty, so a chain of appends goes on unchanged past a missing string.
SafeText& SafeText::Append(const char* text)
{
    return Append(text, text != nullptr ? std::strlen(text) : 0);
}

// Cuts the text to what fits and still ends it with a NUL, without reporting the cut. With m_size
// 16 and m_length 10 the room is 5, so an 8-byte text loses its last 3 bytes. It touches only the
// caller's buffer, which lets code running in a signal handler use it.
SafeText& SafeText::Append(const char* text, std::size_t length)
{
    // A buffer of size 0 has no place even for the NUL, and m_size - 1 would wrap to a huge room.
    if (m_size == 0)
        return *this;
    const std::size_t room = m_size - 1 - m_length;
    const std::size_t take = length < room ? length : room;
    if (take > 0)
        std::memcpy(m_buffer + m_length, text, take);
    m_length += take;
    m_buffer[m_length] = '\0';
    return *this;
}

// Digits are written from the end of the local array backwards, so no reversal is needed. 0x2a
// with digits 4 puts 'a' at index 16, '2' at 15 and zeros at 14 and 13, and the text starts at 17
// - 4 = 13. digits is a minimum: a longer value is written in full, and padding stops at 16.
SafeText& SafeText::Hex(Quorvane::uint64 value, int digits)
{
    char text[17];
    int length = 0;
    // The test comes after the body so that the value 0 still gives one digit.
    do
    {
        text[16 - length] = "0123456789abcdef"[value & 15];
        value >>= 4;
        ++length;
    } while (value != 0);
    while (length < digits && length < 16)
    {
        text[16 - length] = '0';
        ++length;
    }
    return Append(text + 17 - length, static_cast<std::size_t>(length));
}

// width is a minimum, filled with spaces on the left: -42 with width 5 has length 3 and gets two
// spaces before it. A longer number is not cut.
SafeText& SafeText::Decimal(Quorvane::int64 value, int width)
{
    char text[24];
    int length = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also holds for the smallest int64, whose magnitude has no
    // signed form. Its 19 digits and the sign fit the 24-byte array.
    Quorvane::uint64 magnitude =
        negative ? 0 - static_cast<Quorvane::uint64>(value) : static_cast<Quorvane::uint64>(value);
    do
    {
        text[23 - length] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++length;
    } while (magnitude != 0);
    if (negative)
    {
        text[23 - length] = '-';
        ++length;
    }
    for (int pad = length; pad < width; ++pad)
        Append(" ", 1);
    return Append(text + 24 - length, static_cast<std::size_t>(length));
}

// write may take only part of the text, so the loop moves on by what was accepted. An interrupted
// call is repeated; any other error ends with false, and the part already written stays written.
bool WriteAll(int fd, const char* text, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t wrote = write(fd, text, length);
        if (wrote < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
    return true;
}
} // namespace System_Debug

namespace System_StackCrawl
{
namespace
{
constexpr uint64 k_allOnes = ~uint64{0};
constexpr std::size_t k_internBlock = 65536;
// The most frames one crawl can hold. The frame array of StackCrawlNoSymbols lives on the stack
// with this size.
constexpr unsigned int k_maxCrawl = 256;

// The instruction address that stands in for an unusable pc in the frame a signal interrupted; 0
// means none is set.
std::atomic<uint64> s_signalingFunction{0};

// ---------------------------------------------------------------------------
// Images

struct OwnerSearch
{
    uint64 pc;
    ImageSegment* segment;
    bool found;
};

// Called by dl_iterate_phdr for each image. It looks for the PT_LOAD segment that holds
// search->pc, fills the caller's segment from it and returns 1 to stop the iteration; 0 goes on to
// the next image. ListSegmentsCallback also calls it directly, for one image.
int FindOwnerCallback(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<OwnerSearch*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        const uint64 start = info->dlpi_addr + header.p_vaddr;
        // Compares the distance from the start rather than start + p_memsz, which could wrap. The
        // range is half open: a pc exactly p_memsz past the start belongs to no part of this
        // segment.
        if (search->pc < start || search->pc - start >= header.p_memsz)
            continue;
        ImageSegment& segment = *search->segment;
        segment.bias = info->dlpi_addr;
        segment.vaddr = header.p_vaddr;
        segment.size = header.p_memsz;
        // 0 stands for "not known" and stays when the header cannot be read; ForEachElfFunction
        // then skips its machine check.
        segment.machine = 0;
        segment.path[0] = '\0';
        const char* name = info->dlpi_name;
        if (name == nullptr || name[0] == '\0')
        {
            // The main program: the loader lists it without a name.
            const ssize_t length = readlink("/proc/self/exe", segment.path, sizeof(segment.path) - 1);
            // readlink adds no NUL and returns -1 on failure, so the end is set here; a failure
            // leaves an empty path.
            segment.path[length > 0 ? length : 0] = '\0';
        }
        else
        {
            System_Debug::SafeText path(segment.path, sizeof(segment.path));
            path.Append(name);
        }
        // The ELF header lies at the start of the segment that maps file offset 0.
        for (ElfW(Half) j = 0; j < info->dlpi_phnum; ++j)
        {
            const ElfW(Phdr)& first = info->dlpi_phdr[j];
            if (first.p_type == PT_LOAD && first.p_offset == 0)
            {
                Elf64_Half machine = 0;
                // Goes through the checked read, so a header that is not readable in memory leaves
                // the machine at 0 instead of faulting.
                if (MachReadBytes(info->dlpi_addr + first.p_vaddr + offsetof(Elf64_Ehdr, e_machine), &machine,
                                  sizeof(machine)) == 0)
                    segment.machine = machine;
                break;
            }
        }
        search->found = true;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading ELF data without trusting it

template <class T> bool ReadAt(const uint8* data, std::size_t size, uint64 offset, T& out)
{
    // The first test must come first: it keeps size - offset from wrapping. With size 100 and
    // offset 96 only 4 bytes are left, so an 8-byte T is refused.
    if (offset > size || size - offset < sizeof(T))
        return false;
    // Copied rather than cast, since an offset taken from the file need not be aligned for T.
    std::memcpy(&out, data + offset, sizeof(T));
    return true;
}

// Same order of tests as in ReadAt: the subtraction is valid only once the offset is known to lie
// within size.
bool SectionFits(const Elf64_Shdr& section, std::size_t size)
{
    return section.sh_offset <= size && section.sh_size <= size - section.sh_offset;
}

// ---------------------------------------------------------------------------
// The prepared symbol tables
//
// The crash handler must name functions without the loader's lock, the heap
// or the demangler, so everything it needs is read beforehand: the tables
// are made when the handler is installed and made again, from a normal
// thread context, whenever the loader reports images added or removed. A
// table never changes once published; a newer one replaces it by an atomic
// pointer and the old one is kept (a handler may still be reading it) until
// FreeCachedSymbolTable. Names are stored demangled.

std::atomic<const SymbolTables*> s_cachedSymbolTables{nullptr};
// Tables replaced by newer ones, and the name blocks. Changed only under
// s_getSymbolMutex.
std::vector<const SymbolTables*> s_retiredSymbolTables;
// Kept only so that FreeCachedSymbolTable can release the blocks. Oversized names have their own
// blocks here too, put at the front.
std::vector<char*> internstringbuf; // 64 KiB blocks from RawAlloc
// First free byte of the newest shared block, null before the first one; s_internRoom is the
// number of bytes left from here.
char* internstringbuftail = nullptr;
std::size_t s_internRoom = 0;
// Guards the building and freeing of tables and the name blocks. The lookups GetCachedSymbol and
// FindPreparedSymbol do not take it: they load the published pointer atomically.
Quorvane::Lock::Mutex s_getSymbolMutex;
Quorvane::Lock::DoOnceData s_getSymbolMutexOnce{};

void CreateMutex(void*)
{
    Quorvane::Lock::MutexCreate(s_getSymbolMutex);
}

// Holds s_getSymbolMutex for a scope. The functions that build or free tables, and
// InternSymbolName, take no lock themselves, so their outermost caller must have one of these.
class SymbolLock
{
public:
    SymbolLock()
    {
        // The mutex is created by whichever thread gets here first, so no start-up call is needed
        // before the first lookup.
        Quorvane::Lock::DoOnce(s_getSymbolMutexOnce, CreateMutex, nullptr);
        Quorvane::Lock::MutexEnter(s_getSymbolMutex);
    }
    ~SymbolLock() { Quorvane::Lock::MutexLeave(s_getSymbolMutex); }
    SymbolLock(const SymbolLock&) = delete;
    SymbolLock& operator=(const SymbolLock&) = delete;
};

// dl_iterate_phdr passes the size of the structure the loader filled. The two counters are later
// additions to it, so they may be read only when that size reaches past dlpi_subs.
bool HasLoaderCounts(std::size_t size)
{
    return size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);
}

int ReadCountsCallback(dl_phdr_info* info, size_t size, void* data)
{
    if (HasLoaderCounts(size))
        *static_cast<LoaderCounts*>(data) = LoaderCounts{info->dlpi_adds, info->dlpi_subs};
    // The counters are the same for every image, so the first one is enough and the iteration
    // stops.
    return 1;
}

// Segments and counters gathered in one pass of dl_iterate_phdr, so that the counters describe the
// very list they are stored with.
struct SegmentList
{
    std::vector<ImageSegment> segments;
    LoaderCounts counts;
};

// Every executable segment of every loaded image.
int ListSegmentsCallback(dl_phdr_info* info, size_t size, void* data)
{
    auto* list = static_cast<SegmentList*>(data);
    if (HasLoaderCounts(size))
        list->counts = LoaderCounts{info->dlpi_adds, info->dlpi_subs};
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        // Functions lie in executable segments only. An empty segment is left out because it could
        // not hold its own start address.
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0 || header.p_memsz == 0)
            continue;
        ImageSegment segment;
        // The segment's own start serves as the pc to look for, which makes FindOwnerCallback fill
        // in bias, path and machine in one place for both uses.
        OwnerSearch search{info->dlpi_addr + header.p_vaddr, &segment, false};
        FindOwnerCallback(info, size, &search);
        // Without a path there is no file to read symbols from.
        if (search.found && segment.path[0] != '\0')
            list->segments.push_back(segment);
    }
    return 0;
}

// Finds the last entry at or below pc. With entries at 0x1000 and 0x1040 and an end marker at
// 0x1fff, pc 0x1050 gives the one at 0x1040, while 0x2500 lands on the marker, whose null name
// means no symbol. The functions must be sorted by address over the whole table.
const Function* FindFunction(const SymbolTables& tables, uint64 pc)
{
    const std::vector<Function>& functions = tables.functions;
    auto after = std::upper_bound(functions.begin(), functions.end(), pc,
                                  [](uint64 address, const Function& f) { return address < f.address; });
    if (after == functions.begin())
        return nullptr;
    const Function& found = *(after - 1);
    // An empty name comes from a name block that could not be allocated; it is treated like the
    // end marker.
    if (found.name == nullptr || found.name[0] == '\0')
        return nullptr;
    return &found;
}

struct CollectContext
{
    uint64 bias;
    std::vector<Function>* out;
};

// The visitor that CacheSymbolsFromImage passes to ForEachElfFunction. Symbol values are addresses
// from link time, so the load bias is added to get the running address. The name must be copied,
// since it points either into the mapped file or into the local buffer.
void CollectSymbol(void* raw, uint64 value, const char* name)
{
    auto* context = static_cast<CollectContext*>(raw);
    char demangled[4096];
    if (Demangle(name, demangled, sizeof(demangled)))
        name = demangled;
    context->out->push_back(Function{context->bias + value, InternSymbolName(name)});
}

// Maps an image file read-only; false when it cannot be read or is too small
// to hold an image.
bool MapImage(const char* path, const void** data, std::size_t* size)
{
    // On success the caller owns the mapping and must munmap it with the returned size.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 4096;
    void* mapped = MAP_FAILED;
    if (ok)
        mapped = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so it can be closed here for success and failure alike.
    close(fd);
    if (!ok || mapped == MAP_FAILED)
        return false;
    *data = mapped;
    *size = static_cast<std::size_t>(info.st_size);
    return true;
}

// The numeric entries of /proc/self/task are the thread ids, returned in ascending order; the list
// is empty when the folder cannot be opened. A thread may end after it was listed: its capture
// then fails and it shows up with no frames.
std::vector<pid_t> ListThreads()
{
    std::vector<pid_t> threads;
    DIR* folder = opendir("/proc/self/task");
    if (folder == nullptr)
        return threads;
    while (dirent* entry = readdir(folder))
    {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        // Refuses "." and "..", where strtol reads no digits and leaves end at the start of the
        // name.
        if (end != entry->d_name && *end == '\0' && id > 0)
            threads.push_back(static_cast<pid_t>(id));
    }
    closedir(folder);
    std::sort(threads.begin(), threads.end());
    return threads;
}
} // namespace

uint64 GetSignalingFunction()
{
    return s_signalingFunction.load(std::memory_order_relaxed);
}

// Returns false when no loaded segment holds pc, and segment is then left unfilled.
bool FindOwnerOfPC(uint64 pc, ImageSegment& segment)
{
    OwnerSearch search{pc, &segment, false};
    dl_iterate_phdr(FindOwnerCallback, &search);
    return search.found;
}

// Calls visitor for each defined function whose value lies in [low, high), in table order and not
// by address. False means the data is not a 64-bit little-endian ELF image or is for another
// machine. An image without usable symbols, or with damaged tables, still gives true: the caller
// then keeps it with few names or none.
bool ForEachElfFunction(const void* rawData, std::size_t size, uint32 machine, uint64 low, uint64 high,
                        ElfSymbolVisitor visitor, void* context)
{
    const auto* data = static_cast<const uint8*>(rawData);
    Elf64_Ehdr header;
    if (data == nullptr || !ReadAt(data, size, 0, header))
        return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    if (machine != 0 && header.e_machine != machine)
        return false;
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
        return true;

    // The full symbol table when the image keeps one, else the dynamic one.
    Elf64_Shdr symbols{};
    bool haveSymbols = false;
    // The wanted type is the outer loop, so a full table is taken even when the dynamic one comes
    // earlier in the section list.
    for (const uint32 wanted : {uint32{SHT_SYMTAB}, uint32{SHT_DYNSYM}})
    {
        for (Elf64_Half i = 0; i < header.e_shnum && !haveSymbols; ++i)
        {
            Elf64_Shdr section;
            if (!ReadAt(data, size, header.e_shoff + uint64{i} * sizeof(Elf64_Shdr), section))
                return true;
            if (section.sh_type == wanted && SectionFits(section, size))
            {
                symbols = section;
                haveSymbols = true;
            }
        }
        if (haveSymbols)
            break;
    }
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (!haveSymbols || symbols.sh_link >= header.e_shnum)
        return true;
    Elf64_Shdr strings;
    if (!ReadAt(data, size, header.e_shoff + uint64{symbols.sh_link} * sizeof(Elf64_Shdr), strings) ||
        strings.sh_type != SHT_STRTAB || !SectionFits(strings, size) || strings.sh_size == 0)
        return true;
    const char* names = reinterpret_cast<const char*>(data + strings.sh_offset);

    const uint64 entries = symbols.sh_size / sizeof(Elf64_Sym);
    for (uint64 i = 0; i < entries; ++i)
    {
        Elf64_Sym symbol;
        if (!ReadAt(data, size, symbols.sh_offset + i * sizeof(Elf64_Sym), symbol))
            break;
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // Undefined symbols are imports with no code in this image, and name offset 0 is the empty
        // name.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
            symbol.st_name == 0 || symbol.st_name >= strings.sh_size)
            continue;
        if (symbol.st_value < low || symbol.st_value >= high)
            continue;
        const char* name = names + symbol.st_name;
        // Names must end inside the table.
        if (std::memchr(name, '\0', strings.sh_size - symbol.st_name) == nullptr)
            continue;
        // The name points into rawData and is valid only as long as that data is.
        visitor(context, symbol.st_value, name);
    }
    return true;
}

// Copies a name, NUL included, into memory that stays until FreeCachedSymbolTable, so table
// entries can hold plain pointers and newer tables can share the names of older ones. Equal names
// are not merged. When memory runs out it returns "", which FindFunction reads as no symbol. The
// caller holds the symbol lock.
const char* InternSymbolName(const char* name)
{
    const std::size_t length = std::strlen(name) + 1;
    if (length >= k_internBlock)
    {
        // A name that no block can hold gets a block of its own.
        auto* block = static_cast<char*>(Quorvane::Memory::RawAlloc(length));
        if (block == nullptr)
            return "";
        std::memcpy(block, name, length);
        internstringbuf.insert(internstringbuf.begin(), block);
        return block;
    }
    // A name that would exactly fill the rest also starts a new block, and the bytes left in the
    // old one stay unused. The new block is sure to fit it, since longer names were handled above.
    if (internstringbuftail == nullptr || length >= s_internRoom)
    {
        auto* block = static_cast<char*>(Quorvane::Memory::RawAlloc(k_internBlock));
        if (block == nullptr)
            return "";
        internstringbuf.push_back(block);
        internstringbuftail = block;
        s_internRoom = k_internBlock;
    }
    char* copy = internstringbuftail;
    std::memcpy(copy, name, length);
    internstringbuftail += length;
    s_internRoom -= length;
    return copy;
}

// Tables go before the name blocks because their entries point into those blocks. The counters of
// the interning are reset with them, so the next lookup can build everything anew. The caller
// holds the symbol lock.
void FreeCachedSymbolTable()
{
    // Unpublished first: a crash handler that starts now finds no table.
    delete s_cachedSymbolTables.exchange(nullptr, std::memory_order_acq_rel);
    for (const SymbolTables* retired : s_retiredSymbolTables)
        delete retired;
    s_retiredSymbolTables.clear();
    for (char* block : internstringbuf)
        Quorvane::Memory::RawFree(block);
    internstringbuf.clear();
    internstringbuftail = nullptr;
    s_internRoom = 0;
}

// Appends the functions of one segment to run, sorted by address and closed by an end marker. On
// failure run is as long as before. Only the symbols of this segment's address range are taken,
// even if the file has more.
bool CacheSymbolsFromImage(const ImageSegment& segment, std::vector<Function>& run)
{
    const void* data = nullptr;
    std::size_t size = 0;
    // The size test also protects the end marker below, which lies at size - 1.
    if (segment.size == 0 || !MapImage(segment.path, &data, &size))
        return false;
    const std::size_t first = run.size();
    CollectContext context{segment.bias, &run};
    const bool ok = ForEachElfFunction(data, size, segment.machine, segment.vaddr,
                                       segment.vaddr + segment.size, CollectSymbol, &context);
    // Can be unmapped already here because CollectSymbol interned every name.
    munmap(const_cast<void*>(data), size);
    if (!ok)
    {
        run.resize(first);
        return false;
    }
    // The end marker: addresses from the segment's last byte on have no symbol.
    run.push_back(Function{segment.bias + segment.vaddr + segment.size - 1, nullptr});
    // Only the new part is sorted; earlier runs lie at lower addresses because the caller goes
    // through segments in address order. Being stable, the sort leaves the marker, pushed last,
    // behind a function at the same address, so FindFunction still ends at the marker.
    std::stable_sort(run.begin() + static_cast<std::ptrdiff_t>(first), run.end(),
                     [](const Function& a, const Function& b) { return a.address < b.address; });
    return true;
}

// Returns the published table when the loader's counters still match it, else builds a new one
// from the loaded images and publishes it. Runs of unchanged segments are copied from the old
// table, so only new images are opened and demangled. It allocates memory and reads files, so it
// is not for a signal handler. The caller holds the symbol lock.
const SymbolTables* CheckCreateCachedSymbolTable()
{
    const SymbolTables* current = s_cachedSymbolTables.load(std::memory_order_acquire);
    LoaderCounts counts;
    dl_iterate_phdr(ReadCountsCallback, &counts);
    if (current != nullptr && current->counts == counts)
        return current;

    SegmentList list;
    dl_iterate_phdr(ListSegmentsCallback, &list);
    // The runs are appended in this order, and the binary search in FindFunction works only if the
    // joined list is sorted.
    std::sort(list.segments.begin(), list.segments.end(),
              [](const ImageSegment& a, const ImageSegment& b)
              { return a.bias + a.vaddr < b.bias + b.vaddr; });
    auto tables = std::make_unique<SymbolTables>();
    // Taken from the pass that listed the segments, not from the earlier check: an image loaded
    // between the two is then in the list and in the counters alike.
    tables->counts = list.counts;
    for (const ImageSegment& segment : list.segments)
    {
        const uint64 start = segment.bias + segment.vaddr;
        const uint64 end = start + segment.size;
        // A segment that the previous table holds keeps its run: its image
        // has not changed while it stayed loaded.
        const ImageSegment* kept = nullptr;
        if (current != nullptr)
        {
            for (const ImageSegment& old : current->segments)
            {
                if (old.bias + old.vaddr == start && old.size == segment.size &&
                    std::strcmp(old.path, segment.path) == 0)
                    kept = &old;
            }
        }
        if (kept != nullptr)
        {
            // Copies the entries in [start, end). The old end marker at end - 1 falls inside, so
            // the copied run is closed as well.
            auto from =
                std::lower_bound(current->functions.begin(), current->functions.end(), start,
                                 [](const Function& f, uint64 address) { return f.address < address; });
            auto to = std::lower_bound(from, current->functions.end(), end,
                                       [](const Function& f, uint64 address) { return f.address < address; });
            tables->functions.insert(tables->functions.end(), from, to);
        }
        else if (!CacheSymbolsFromImage(segment, tables->functions))
            continue;
        // A segment whose file could not be read is left out of the table. Its addresses fall
        // behind the marker of the run before it, so they get no name instead of a wrong one, and
        // the next rebuild tries the file again.
        tables->segments.push_back(segment);
    }
    const SymbolTables* made = tables.release();
    // The release pairs with the acquire loads of the readers: whoever sees the new pointer also
    // sees the finished table.
    s_cachedSymbolTables.store(made, std::memory_order_release);
    if (current != nullptr)
        s_retiredSymbolTables.push_back(current);
    return made;
}

// Writes "name + offset" with the offset in decimal, the form SplitSymbolOffset takes apart again.
// On false the text is not touched. It never builds a table, so one must have been prepared
// before.
bool GetCachedSymbol(uint64 pc, char* text, unsigned int size)
{
    const SymbolTables* tables = s_cachedSymbolTables.load(std::memory_order_acquire);
    if (tables == nullptr || text == nullptr || size == 0)
        return false;
    const Function* found = FindFunction(*tables, pc);
    if (found == nullptr)
        return false;
    Quorvane::String::Format(text, size, "%s + %llu", found->name,
                             static_cast<unsigned long long>(pc - found->address));
    return true;
}

void PrepareSymbolTables()
{
    SymbolLock lock;
    CheckCreateCachedSymbolTable();
}

// Cuts "name + 12" in place into the name and the number. The last '+' is the one to split at,
// since a name may hold one itself: "operator+ + 12" gives "operator+" and 12. Text without a '+'
// stays as it is, and so does the offset.
void SplitSymbolOffset(char* text, unsigned int* offset)
{
    char* plus = std::strrchr(text, '+');
    if (plus == nullptr)
        return;
    if (offset != nullptr)
        *offset = static_cast<unsigned int>(std::strtoul(plus + 1, nullptr, 10));
    if (plus > text && plus[-1] == ' ')
        --plus;
    *plus = '\0';
}

// Takes only names that begin with _Z; plain C names return false and the caller keeps them. out
// is written only on success. The demangler allocates its result with malloc, so this must not run
// in a signal handler.
bool Demangle(const char* name, char* out, std::size_t size)
{
    if (name == nullptr || name[0] != '_' || name[1] != 'Z' || out == nullptr || size == 0)
        return false;
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr)
    {
        std::free(demangled);
        return false;
    }
    Quorvane::String::Copy(out, demangled, size);
    std::free(demangled);
    return true;
}

// The lookup for a crash handler: one atomic load, a binary search and a bounded copy, with no
// lock and no heap. It uses only tables made beforehand, so an image loaded since then has no
// names. name is emptied first and offset is set only on success.
bool FindPreparedSymbol(uint64 pc, char* name, std::size_t size, uint64* offset)
{
    if (name == nullptr || size == 0)
        return false;
    name[0] = '\0';
    const SymbolTables* tables = s_cachedSymbolTables.load(std::memory_order_acquire);
    if (tables == nullptr)
        return false;
    const Function* found = FindFunction(*tables, pc);
    if (found == nullptr)
        return false;
    System_Debug::SafeText text(name, size);
    text.Append(found->name);
    if (offset != nullptr)
        *offset = pc - found->address;
    return true;
}

// Every output is cleared first, so a failed lookup gives an empty name and zeros. file and line
// are only ever cleared, as the symbol tables hold neither. It takes the symbol lock and may
// rebuild the tables, so it belongs in normal thread context.
void GetSymbol(unsigned long pc, char* symbol, unsigned int symbolSize, unsigned int* offset, char* file,
               unsigned int fileSize, unsigned int* line)
{
    if (symbol == nullptr || symbolSize == 0)
        return;
    symbol[0] = '\0';
    if (file != nullptr && fileSize > 0)
        file[0] = '\0';
    if (offset != nullptr)
        *offset = 0;
    if (line != nullptr)
        *line = 0;

    char text[4096];
    {
        SymbolLock lock;
        ImageSegment segment;
        // An address in no loaded image ends here, before any table is built for it.
        if (!FindOwnerOfPC(pc, segment))
            return;
        // Made anew when images were added or removed since the last lookup.
        CheckCreateCachedSymbolTable();
        if (!GetCachedSymbol(pc, text, sizeof(text)))
            return;
    }
    // The tables hold names demangled already.
    SplitSymbolOffset(text, offset);
    Quorvane::String::Copy(symbol, text, symbolSize);
}

// Collects up to *count return addresses, innermost first, and sets *count to the number stored.
// thread 0 or the caller's own id walks the calling thread; another id goes through the signal
// capture. It must not be inlined: the search for its own frame below depends on its having one.
[[gnu::noinline]] void StackCrawlNoSymbols(unsigned int flags, unsigned long* addresses, unsigned int* count,
                                           unsigned int thread)
{
    if (count == nullptr)
        return;
    const unsigned int capacity = addresses != nullptr ? *count : 0;
    *count = 0;
    // Eight extra frames make up for the crawl's own, which are dropped below: a request for 16
    // walks up to 24. The array size remains the upper limit.
    const unsigned long max = std::min<unsigned long>(capacity + 8ul, k_maxCrawl);
    MoreBTFrame frames[k_maxCrawl];
    unsigned long n = 0;
    const auto self = static_cast<unsigned int>(syscall(SYS_gettid));
    const bool other = thread != 0 && thread != self;
    // The fast walk reads the stack directly and only knows the calling thread, so the flag is
    // ignored for others.
    const bool fast = !other && (flags & Quorvane::Debug::k_crawlFast) != 0;
    if (other)
        MoreBacktraceMachThread(getpid(), static_cast<pid_t>(thread), 0, 0, frames, max, &n);
    else if (fast)
        n = FasterBacktraceMachSelf(frames, max);
    else
        MoreBacktraceMachSelf(0, 0, frames, max, &n);
    // The walker may count a frame that it had no room to store, so its count can exceed the
    // array.
    n = std::min(n, max);

    // A chain often ends in an entry without a real return address: 0, 1, or the all-ones value
    // the walker uses when a read failed. Frame 0 is kept in any case.
    while (n > 1 && (frames[n - 1].pc == 0 || frames[n - 1].pc == 1 || frames[n - 1].pc == k_allOnes))
        --n;

    // The frame a signal interrupted shows the faulting instruction.
    const uint64 signaling = GetSignalingFunction();
    // The fast walk sets no flags, so there is nothing to recognise a signal frame by.
    if (signaling != 0 && !fast)
    {
        for (unsigned long k = 1; k < n && k < capacity; ++k)
        {
            // The trampoline's frame comes right before the interrupted one. After a call through
            // a null pointer, for example, the interrupted pc is unreadable, and the recorded
            // address takes its place.
            if ((frames[k - 1].flags & kMoreBTSignalHandlerMask) != 0 &&
                (frames[k].flags & kMoreBTPCBadMask) != 0)
            {
                frames[k].pc = signaling;
                frames[k].flags &= ~kMoreBTPCBadMask;
                break;
            }
        }
    }

    // The crawl's own frames: the walker's, this function's (the frame whose
    // frame pointer is this function's) and its caller's, the entry point.
    unsigned long skipped = 0;
    if (!other)
    {
        const auto own = reinterpret_cast<uint64>(__builtin_frame_address(0));
        for (unsigned long k = 0; k < n; ++k)
        {
            if (frames[k].frame == own)
            {
                // In the checked walk, frame 0 is MoreBacktraceMachSelf and frame 1 is this
                // function, so k is 1 and 3 are skipped. In the fast walk this function is already
                // frame 0, so 2 are skipped. If no frame matches, nothing is dropped.
                skipped = std::min(n, k + 2);
                break;
            }
        }
    }
    const unsigned long left = n - skipped;
    const unsigned int result = static_cast<unsigned int>(std::min<unsigned long>(left, capacity));
    for (unsigned int i = 0; i < result; ++i)
        addresses[i] = static_cast<unsigned long>(frames[skipped + i].pc);
    *count = result;
}

// One block per thread: a heading, a line per frame with index, address and name, then blank
// lines. Looking up the names takes the symbol lock, so this runs only after all captures are
// finished. An address without a symbol keeps its line with an empty name.
std::string FormatFrames(const unsigned long* addresses, unsigned int count, unsigned int threadIndex,
                         const char* threadName)
{
    std::string text = Quorvane::String::QuickFormat<64>("Thread %u ", threadIndex).c_str();
    text += threadName != nullptr ? threadName : "";
    text += "\n";
    for (unsigned int k = 0; k < count; ++k)
    {
        char symbol[1024];
        Quorvane::Debug::GetSymbol(addresses[k], symbol, sizeof(symbol), nullptr, nullptr, 0, nullptr);
        text += Quorvane::String::QuickFormat<64>("%3u 0x%08llx ", k,
                                                  static_cast<unsigned long long>(addresses[k]))
                    .c_str();
        text += symbol;
        text += "\n";
    }
    text += "\n\n\n";
    return text;
}
} // namespace System_StackCrawl

namespace System_Debug
{
void SetSignalingFunction(Quorvane::uint64 address)
{
    System_StackCrawl::s_signalingFunction.store(address, std::memory_order_relaxed);
}
} // namespace System_Debug

namespace Quorvane::Debug
{
// Must stay a real call of its own: the crawl drops exactly one caller above StackCrawlNoSymbols,
// and if this were inlined, that would be the user's function.
[[gnu::noinline]] void StackCrawl(unsigned int flags, unsigned long* addresses, unsigned int* count)
{
    System_StackCrawl::StackCrawlNoSymbols(flags, addresses, count, 0);
    // Keeps this frame on the stack (no tail call): the crawl skips it.
    asm volatile("" ::: "memory");
}

// Returns the text as a fresh copy made by String::Duplicate, an empty one when the threads cannot
// be listed. Without k_crawlAllThreads it covers the calling thread alone.
[[gnu::noinline]] char* StackCrawlWithSymbols(unsigned int flags, unsigned int maxFrames)
{
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<pid_t> threads;
    if ((flags & k_crawlAllThreads) != 0)
    {
        threads = System_StackCrawl::ListThreads();
        if (threads.empty())
            return Quorvane::String::Duplicate("");
    }
    else
        threads.push_back(self);

    // Capture every stack first; look names up only afterwards.
    struct Captured
    {
        pid_t thread;
        unsigned int count;
        unsigned long addresses[System_StackCrawl::k_maxCrawl];
    };
    // On the heap, since each entry holds 256 addresses, about 2 KiB, for every thread. It is
    // allocated before the first capture.
    std::vector<Captured> captured(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i)
    {
        Captured& entry = captured[i];
        entry.thread = threads[i];
        entry.count = System_StackCrawl::k_maxCrawl;
        // The calling thread is passed as 0, so it walks itself without a signal. A capture that
        // fails leaves its count at 0, and the thread is listed without frames.
        System_StackCrawl::StackCrawlNoSymbols(flags & ~k_crawlAllThreads, entry.addresses, &entry.count,
                                               threads[i] == self ? 0u
                                                                  : static_cast<unsigned int>(threads[i]));
        // 0 means no limit. The innermost frames are the ones kept.
        if (maxFrames != 0 && entry.count > maxFrames)
            entry.count = maxFrames;
    }

    std::string text;
    for (std::size_t i = 0; i < captured.size(); ++i)
    {
        char name[32];
        Quorvane::String::Format(name, sizeof(name), "0x%08x%s",
                                 static_cast<unsigned int>(captured[i].thread),
                                 captured[i].thread == self ? " (Current)" : "");
        text += System_StackCrawl::FormatFrames(captured[i].addresses, captured[i].count,
                                                static_cast<unsigned int>(i), name);
    }
    return Quorvane::String::Duplicate(text.c_str());
}

// value is both input and output: it holds an address and receives the word stored there. When the
// address cannot be read, it returns false and leaves *value as it was.
bool TestAndReadUintPtr(unsigned long* value)
{
    if (value == nullptr)
        return false;
    unsigned long word = 0;
    if (System_StackCrawl::MachReadBytes(*value, &word, sizeof(word)) != 0)
        return false;
    *value = word;
    return true;
}

// A short walk of the calling thread with checked reads, but without the signal and leaf handling
// of the full walker. The first address is the return into its caller, and skip drops that many
// from the start. False means a read failed; a chain that just ends gives true. count holds what
// was written in both cases.
[[gnu::noinline]] bool QuickStackWalk(unsigned long* addresses, unsigned int& count, int skip)
{
    const unsigned int capacity = addresses != nullptr ? count : 0;
    unsigned int written = 0;
    auto frame = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    bool ok = true;
    while (written < capacity)
    {
        // The end of a chain is often 0, and a frame pointer that is not a multiple of 8 cannot
        // belong to a proper frame.
        if (frame < 0x1000 || (frame & 7) != 0)
            break;
        // The saved frame pointer lies at frame and the return address 8 bytes above it; the call
        // then replaces this address with its contents.
        unsigned long pc = frame + 8;
        if (!TestAndReadUintPtr(&pc))
        {
            ok = false;
            break;
        }
        if (pc < 0x1000)
            break;
        if (skip > 0)
            --skip;
        else
            addresses[written++] = pc;
        unsigned long next = frame;
        if (!TestAndReadUintPtr(&next))
        {
            ok = false;
            break;
        }
        // Frames only move up the stack; anything else is a broken chain.
        if (next <= frame)
            break;
        frame = next;
    }
    count = written;
    return ok;
}

void GetSymbol(unsigned long pc, char* symbol, unsigned int symbolSize, unsigned int* offset, char* file,
               unsigned int fileSize, unsigned int* line)
{
    System_StackCrawl::GetSymbol(pc, symbol, symbolSize, offset, file, fileSize, line);
}

// Releases the tables and names under the lock. A later GetSymbol or PrepareSymbolTables finds no
// published table and builds a new one.
void SymbolShutdown()
{
    System_StackCrawl::SymbolLock lock;
    System_StackCrawl::FreeCachedSymbolTable();
}
} // namespace Quorvane::Debug
