// Private to the Debug module: the frame walker, the symbol cache, the ELF
// symbol reader and the signal-safe pieces the crash handler uses.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Types.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace System_StackCrawl
{
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

// ---------------------------------------------------------------------------
// Frame walker

/// Frame flags: the frame pointer is unusable, the pc is unusable, the frame
/// is the signal return trampoline (the next frame is the interrupted one).
constexpr uint32 kMoreBTFrameBadMask = 0x1;
constexpr uint32 kMoreBTPCBadMask = 0x2;
constexpr uint32 kMoreBTSignalHandlerMask = 0x4;

/// One frame: the instruction address, the frame pointer, the flags.
struct MoreBTFrame
{
    uint64 pc;
    uint64 frame;
    uint32 flags;
};

/// Where a walk starts: the registers of the thread at that moment.
enum ThreadStateWord
{
    k_stateIP = 0,
    k_stateSP = 1,
    k_stateFP = 2,
    k_stateWords = 3,
};

struct MoreBTContext;

/// One processor description. Only x86-64 is described on this platform.
struct MoreBTArchInfo
{
    uint32 cpuType; ///< ELF machine number
    uint32 cpuSubtype;
    bool is64Bit;
    uint32 byteOrder;      ///< 1 little-endian, 2 big-endian
    uint64 frameAlignMask; ///< a frame pointer with any of these bits set is invalid
    int (*handleLeaf)(MoreBTContext* context, uint64* pc, uint64* frame);
    bool (*validPC)(MoreBTContext* context, uint64 pc);
    int (*getFrameNextPC)(MoreBTContext* context, uint64 thisFrame, uint64 nextFrame, uint64* nextPC);
    int (*crossSignalFrame)(MoreBTContext* context, uint64 frame, uint64* nextPC, uint64* nextFrame);
    uint32 stateCount; ///< words of the thread state
};

/// The table of descriptions, ended by a record with CPU type 0.
extern const MoreBTArchInfo kArchitectures[];

/// The state of one walk.
struct MoreBTContext
{
    const MoreBTArchInfo* arch;
    pid_t task;
    const uint64* threadState;
    uint64 stackBottom;
    uint64 stackTop;
    MoreBTFrame* frameArray;
    unsigned long frameArrayCount;
    unsigned long frameCountOut;
    /// The frame pointer of the frame before the one being stepped from: the
    /// frame the kernel's signal delivery called, whose return slot is the
    /// trampoline and above which the interrupted registers lie.
    uint64 previousFrame;
};

/// The description of the task (this process only): null for another one.
const MoreBTArchInfo* GetTaskArch(pid_t task);

/// Walks the calling thread; the first frame's pc lies inside this function.
/// Bounds 0 and 0: none known. Returns 0 or an error number; *frameCount
/// holds the frames found (it may exceed maxFrames; only maxFrames are stored).
int MoreBacktraceMachSelf(uint64 stackBottom, uint64 stackTop, MoreBTFrame* frames, unsigned long maxFrames,
                          unsigned long* frameCount);
/// Walks another thread (a thread id of this process): the thread is sent a
/// signal and walks its own stack from the interrupted registers in its
/// handler. Errors: ESRCH no such thread, EAGAIN the thread blocks the
/// signal, ETIMEDOUT it did not answer, EINVAL another process.
int MoreBacktraceMachThread(pid_t task, pid_t thread, uint64 stackBottom, uint64 stackTop,
                            MoreBTFrame* frames, unsigned long maxFrames, unsigned long* frameCount);
/// The walk from a thread state (k_stateWords words). Async-signal-safe.
int MoreBacktraceMach(const MoreBTArchInfo* arch, pid_t task, const uint64* threadState, uint64 stackBottom,
                      uint64 stackTop, MoreBTFrame* frames, unsigned long maxFrames,
                      unsigned long* frameCount);
/// The fast walk of the calling thread: direct reads, bounded by the
/// thread's stack. Returns the frames found (at most maxFrames).
unsigned long FasterBacktraceMachSelf(MoreBTFrame* frames, unsigned long maxFrames);

/// Reads size bytes of this process at address without faulting: 0, or an
/// error number (EFAULT for memory that cannot be read). Async-signal-safe.
int MachReadBytes(uint64 address, void* destination, std::size_t size);
/// True when the bytes at pc are the signal return trampoline.
bool IsSignalTrampoline(uint64 pc);
/// True when the instruction before pc is a call (pc looks like a return address).
bool FollowsCall(uint64 pc);

// ---------------------------------------------------------------------------
// Crawls

/// StackCrawl with a thread: 0 (or the calling thread's id) crawls the
/// calling thread, skipping the crawl's own frames; another thread id crawls
/// that thread.
void StackCrawlNoSymbols(unsigned int flags, unsigned long* addresses, unsigned int* count,
                         unsigned int thread);
/// One thread's block of StackCrawlWithSymbols.
std::string FormatFrames(const unsigned long* addresses, unsigned int count, unsigned int threadIndex,
                         const char* threadName);
/// The address of the instruction that raised the last fatal signal (set
/// by System_Debug::SetSignalingFunction); 0 until one arrives.
uint64 GetSignalingFunction();

// ---------------------------------------------------------------------------
// Symbols

/// One symbol of the cache: where it starts, its name (null in the end
/// marker of a segment).
struct Function
{
    uint64 address;
    const char* name;
};

/// A loaded segment that holds an address.
struct ImageSegment
{
    char path[1024]; ///< the image file
    uint64 bias;     ///< load bias: run-time address = bias + file address
    uint64 vaddr;    ///< the segment's file address
    uint64 size;     ///< the segment's size in memory
    uint32 machine;  ///< the image's ELF machine number
};

/// The loaded image and executable segment that hold pc. False when none
/// does. Takes no heap memory.
bool FindOwnerOfPC(uint64 pc, ImageSegment& segment);

/// Visits each defined function symbol of an ELF64 image in memory whose
/// file address lies in [low, high): value and name (terminated within the
/// image). Returns false for data that is not a readable little-endian ELF64
/// image of the machine (0: any machine); damaged tables end the walk
/// without reading outside the data. Allocates nothing.
using ElfSymbolVisitor = void (*)(void* context, uint64 value, const char* name);
bool ForEachElfFunction(const void* data, std::size_t size, uint32 machine, uint64 low, uint64 high,
                        ElfSymbolVisitor visitor, void* context);

/// The loader's counts of images added and removed: they change with every
/// dlopen and dlclose.
struct LoaderCounts
{
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    bool operator==(const LoaderCounts&) const = default;
};

/// The prepared symbol tables: the function symbols of every executable
/// segment of the loaded images, names demangled, made before any signal so
/// that the crash handler can name functions without the loader's lock, the
/// heap or the demangler. Never changed once published.
struct SymbolTables
{
    std::vector<Function> functions; ///< sorted by address, each segment's run closed by its end marker
    std::vector<ImageSegment> segments;
    LoaderCounts counts; ///< the loader's counts the tables were made for
};

/// The current tables, made anew when the loader's counts have changed since
/// they were made (or made first). Caller holds s_getSymbolMutex.
const SymbolTables* CheckCreateCachedSymbolTable();
/// CheckCreateCachedSymbolTable under s_getSymbolMutex: called where images
/// may have come (the handler's installation, thread starts, lookups).
void PrepareSymbolTables();
/// Appends the function symbols of one segment, sorted, with its end marker
/// to run. False when the image cannot be read (then nothing is added).
bool CacheSymbolsFromImage(const ImageSegment& segment, std::vector<Function>& run);
/// Looks pc up in the current tables: "name + distance" into text. False on a miss.
bool GetCachedSymbol(uint64 pc, char* text, unsigned int size);
/// A copy of name in the name blocks. Caller holds s_getSymbolMutex.
const char* InternSymbolName(const char* name);
/// Frees the tables and the name blocks.
void FreeCachedSymbolTable();
/// The demangled name of the function that holds pc and its distance, from
/// the tables: the lookup of Quorvane::Debug::GetSymbol.
void GetSymbol(unsigned long pc, char* symbol, unsigned int symbolSize, unsigned int* offset, char* file,
               unsigned int fileSize, unsigned int* line);
/// Splits "name + 12" into "name" and 12 (in place; offset may be null).
void SplitSymbolOffset(char* text, unsigned int* offset);
/// Demangles name into out (size bytes); false (out untouched) when name is
/// not a mangled C++ name.
bool Demangle(const char* name, char* out, std::size_t size);

/// The function symbol that holds pc, from the prepared tables (its
/// demangled name and distance), for the crash handler: no lock, no heap, no
/// call into the loader. False when no table is prepared or none holds pc.
bool FindPreparedSymbol(uint64 pc, char* name, std::size_t size, uint64* offset);
} // namespace System_StackCrawl

namespace System_Debug
{
/// Records the address of the instruction that raised a fatal signal, so
/// that crawls show the interrupted frame at it. Async-signal-safe.
void SetSignalingFunction(Quorvane::uint64 address);

/// A text built in a fixed buffer without the heap or locks, for signal
/// handlers. Cut silently at the end of the buffer.
class SafeText
{
public:
    SafeText(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size) { Clear(); }
    void Clear()
    {
        m_length = 0;
        if (m_size > 0)
            m_buffer[0] = '\0';
    }
    SafeText& Append(const char* text);
    SafeText& Append(const char* text, std::size_t length);
    /// Hexadecimal, lower case, at least digits digits.
    SafeText& Hex(uint64_t value, int digits);
    /// Decimal, right-aligned in width characters.
    SafeText& Decimal(int64_t value, int width = 0);
    const char* Text() const { return m_buffer; }
    std::size_t Length() const { return m_length; }

private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_length = 0;
};

/// Writes the whole text to the descriptor, retrying short and interrupted
/// writes. Async-signal-safe.
bool WriteAll(int fd, const char* text, std::size_t length);
} // namespace System_Debug
