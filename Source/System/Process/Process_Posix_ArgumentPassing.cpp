// Starting a child program with arguments, the argument hand-over file, the
// reaper that reports a child's end, and the process's own argument vector.
//
// The direct launch is posix_spawn with an argument vector, looked up by name
// at start-up. Where it is missing, the parent stores the argument string
// under the child's real path in its own hand-over file and starts the child
// with the launcher's process id in its environment (the launcher may have
// ended by the time the child reads, so the parent id is not enough); the
// child reads its entry from that file.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Process.h"
#include "Quorvane/RunLoop.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"
#include "System/Process/ArgumentPassingPriv.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <expat.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Launches a program and carries its arguments across, either as the child's argv or through an
// XML property list that the child searches by its own path. Launch resolves the program, picks
// the route from the function pointer that EnsureImported loads, spawns, and queues the child for
// a lazily started reaper thread when a callback was given. The reaper collects ended children and
// passes their status to the poster, by default the main run loop. On the receiving side the
// Arguments constructor joins /proc/self/cmdline with the lines found in the launcher's file. The
// dictionary and the reaper's queue each have their own mutex.
extern char** environ;

namespace System_ArgumentPassing
{
// Null selects the hand-over file: Launch then writes one and the Arguments constructor reads one.
// SetDirectLaunchForTesting can change it at run time, so code that needs one consistent route
// loads it once.
std::atomic<LaunchFunction> LSOpenApplication_{nullptr};

namespace
{
// The 1 MiB limit on what is read back or parsed. It also keeps the size given to XML_Parse within
// an int.
constexpr std::size_t k_maxHandOver = 1 << 20;

Quorvane::Lock::DoOnceData s_importOnce{};

// Runs once through EnsureImported, and again directly when SetDirectLaunchForTesting restores the
// pointer. A missing library or symbol stores null. The pointer outlives the local FrameworkImport
// because that object only took one more reference to a library that was already loaded.
void Import(void*)
{
    FrameworkImport library("libc.so.6");
    LSOpenApplication_.store(reinterpret_cast<LaunchFunction>(library.FunctionPtr("posix_spawn")),
                             std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Property lists

// True when text is UTF-8 that an XML document can hold.
bool IsPlistText(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;)
    {
        const unsigned char c = s[i];
        if (c < 0x80)
        {
            // XML 1.0 has no way to hold these control characters, not even as character
            // references, so escaping them later would not help.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++i;
            continue;
        }
        int extra;
        unsigned long code;
        // The top bits of the lead byte give the number of continuation bytes, and the rest start
        // the code. For C3 A9, extra is 1 and code starts at 3; the loop below makes it 3 << 6 |
        // 0x29 = 0xE9.
        if ((c & 0xE0) == 0xC0)
        {
            extra = 1;
            code = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            extra = 2;
            code = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            extra = 3;
            code = c & 0x07;
        }
        else
            return false;
        // i + extra is the index of the sequence's last byte. With only E2 82 left at i = 0, n is
        // 2 and 0 + 2 >= 2 rejects the cut sequence before the loop reads past the end.
        if (i + static_cast<std::size_t>(extra) >= n)
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            if ((s[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (s[i + static_cast<std::size_t>(k)] & 0x3F);
        }
        // The smallest code that needs each number of continuation bytes; anything lower is an
        // overlong form. C0 AF decodes to 0x2F, below 0x80, and is refused. Surrogates, FFFE and
        // FFFF are refused too because XML excludes them.
        static const unsigned long k_least[] = {0, 0x80, 0x800, 0x10000};
        if (code < k_least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            code == 0xFFFE || code == 0xFFFF)
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Covers element text only; quotes stay as they are, so the result does not suit an attribute. The
// text must have passed IsPlistText first, as WritePropertyList ensures.
void AppendEscaped(std::string& out, const std::string& text)
{
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            // A raw carriage return would come back as a line feed.
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
}

// The state that the Expat handlers share during one parse. depth counts the open elements,
// collect says whether character data belongs to a key or a string, and key waits with haveKey set
// until its value arrives.
struct ParseState
{
    XML_Parser parser;
    Dictionary* out;
    int depth = 0;
    int skipDepth = 0; // > 0 inside a value of another kind
    enum Collect
    {
        k_none,
        k_key,
        k_string
    } collect = k_none;
    std::string text;
    std::string key;
    bool haveKey = false;
    bool failed = false;

    void Fail()
    {
        failed = true;
        // XML_FALSE makes the stop final, so XML_Parse returns an error. Expat may still deliver a
        // few callbacks after this, which does no harm because the caller throws the entries away.
        XML_StopParser(parser, XML_FALSE);
    }
};

// Accepts plist at depth 1, dict at depth 2, and keys with their values below that. Nested
// containers are skipped whole, so keys and strings are collected at depth 3 and not from inner
// dictionaries.
void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char**)
{
    auto* state = static_cast<ParseState*>(data);
    ++state->depth;
    if (state->skipDepth > 0)
    {
        // Counts nesting inside a skipped value. For an array holding one string, the array sets
        // 1, the string raises it to 2, and the two end tags bring it back to 0, where collecting
        // resumes.
        ++state->skipDepth;
        return;
    }
    if (state->collect != ParseState::k_none)
        return state->Fail(); // keys and strings hold text only
    if (state->depth == 1)
    {
        if (std::strcmp(name, "plist") != 0)
            state->Fail();
        return;
    }
    if (state->depth == 2)
    {
        if (std::strcmp(name, "dict") != 0)
            state->Fail();
        return;
    }
    if (std::strcmp(name, "key") == 0)
    {
        // A key that follows another key without a value between them replaces it: key A, key B,
        // string x stores only B = x.
        state->collect = ParseState::k_key;
        state->text.clear();
    }
    else if (std::strcmp(name, "string") == 0 && state->haveKey)
    {
        // Reached only with a key pending; a string without one falls to the branch below and is
        // skipped.
        state->collect = ParseState::k_string;
        state->text.clear();
    }
    else
    {
        // A value of another kind: skipped with its key.
        state->haveKey = false;
        state->skipDepth = 1;
    }
}

void XMLCALL EndElement(void* data, const XML_Char*)
{
    auto* state = static_cast<ParseState*>(data);
    --state->depth;
    if (state->skipDepth > 0)
    {
        --state->skipDepth;
        return;
    }
    if (state->collect == ParseState::k_key)
    {
        state->key = state->text;
        state->haveKey = true;
    }
    else if (state->collect == ParseState::k_string)
    {
        (*state->out)[state->key] = state->text;
        // The key is used up, so a second string without a key of its own is ignored. When a key
        // occurs twice, the later value overwrites the earlier one.
        state->haveKey = false;
    }
    state->collect = ParseState::k_none;
}

// Expat may deliver one run of text in several pieces, for example around an escaped character, so
// the pieces are appended until the end tag. The text is not null-terminated; only length bounds
// it. White space between elements is dropped because nothing is being collected there.
void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
{
    auto* state = static_cast<ParseState*>(data);
    if (state->collect != ParseState::k_none && state->skipDepth == 0)
        state->text.append(text, static_cast<std::size_t>(length));
}

// Entities declared in a document type are refused: they are the means of
// the expansion attacks, and no property list of ours declares any.
void XMLCALL EntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*)
{
    static_cast<ParseState*>(data)->Fail();
}

// ---------------------------------------------------------------------------
// Files

// The start time of a process in seconds since the epoch; 0 when unknown.
long long ProcessStartTime(pid_t process)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(process));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return 0;
    char line[1024];
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    if (!read)
        return 0;
    // The name in parentheses may hold anything: fields follow its last ')'.
    const char* field = std::strrchr(line, ')');
    if (field == nullptr)
        return 0;
    unsigned long long ticks = 0;
    // Field 2 is the name that ends at the ')'. Each space starts the next field, so the first
    // space leads to field 3 and the one that raises index to 22 stands before the start time,
    // counted in clock ticks since boot.
    int index = 2;
    for (const char* c = field + 1; *c != '\0'; ++c)
    {
        if (*c == ' ')
        {
            ++index;
            if (index == 22)
            {
                ticks = std::strtoull(c + 1, nullptr, 10);
                break;
            }
        }
    }
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr)
        return 0;
    long long boot = 0;
    // The btime line holds the boot time in seconds since the epoch, which turns ticks since boot
    // into a calendar time.
    while (std::fgets(line, sizeof(line), stat) != nullptr)
    {
        if (std::strncmp(line, "btime ", 6) == 0)
        {
            boot = std::strtoll(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(stat);
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (boot == 0 || perSecond <= 0 || ticks == 0)
        return 0;
    // Whole seconds, rounded down: boot 1000 with 250 ticks at 100 per second gives 1002.
    // ReadArgumentDictionary allows for this coarseness.
    return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(perSecond));
}

bool IsExecutableFile(const std::string& path)
{
    struct stat info;
    // The regular-file test is needed because access with X_OK also succeeds for a folder that may
    // be searched. stat follows links, so a link to a program counts.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Reads to the end of the file instead of asking for its size, since files under /proc report a
// size of 0. On false, out may hold the part read so far.
bool ReadSmallFile(const std::string& path, std::string& out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[8192];
    for (;;)
    {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        // One exit for end of file, error and excess. got is 0 only at the end of the file, so the
        // return below is false for the other two. Exactly 1 << 20 bytes still pass.
        if (got <= 0 || out.size() + static_cast<std::size_t>(got) > k_maxHandOver)
        {
            close(fd);
            return got == 0;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Guards the argument dictionary, s_wroteOurFile and the writing of the file together. The static
// is built on first use, so a launch during static initialisation finds it ready.
Quorvane::Lock::Mutex* DictionaryMutex()
{
    static Quorvane::Lock::RMutex s_mutex;
    return &s_mutex.Get();
}

// Whether this process has written its hand-over file yet: the first launch
// through the file always writes it, so that a file left by an earlier
// process with the same id is never read as ours.
bool s_wroteOurFile = false;

// ---------------------------------------------------------------------------
// The reaper

struct ChildWatch
{
    pid_t pid;
    // A descriptor that poll reports as readable once the child has ended; -1 makes the reaper
    // check this child on a 100 ms timer instead.
    int pidfd;
    Quorvane::Process::ChildCallback plain;
    Quorvane::Process::ChildStatusCallback withStatus;
    void* parameter;
    // The raw word from waitpid, not an exit code: a child that exits with 3 gives 0x0300.
    // Receivers have to take it apart with WIFEXITED and its relatives.
    int status;
};

// Where launching threads and the reaper thread meet. The mutex covers added, started and the
// creation of wake. The thread moves new entries to a list of its own, so it neither polls nor
// posts callbacks while holding the lock.
struct Reaper
{
    std::mutex mutex;
    std::vector<ChildWatch> added;
    // An eventfd that ends the reaper's poll when a child is added; -1 until the thread has been
    // started.
    int wake = -1;
    bool started = false;
    std::atomic<bool> polling{false};
};

// Lives for the life of the process: the reaper thread uses it to the end.
Reaper* TheReaper()
{
    static Reaper* s_reaper = new Reaper;
    return s_reaper;
}

void DefaultPoster(void (*call)(void*), void* context)
{
    Quorvane::RunLoop::MainLoop().Post([call, context] { call(context); });
}

// Loaded when a child ends, not when it is launched, so a new poster also serves children that are
// already being watched.
std::atomic<ChildExitPoster> s_poster{DefaultPoster};

// Takes ownership of the context, which is the heap copy made by Finish. A poster must therefore
// run the call exactly once: dropping it leaks the copy, and running it twice uses freed memory.
void RunChildCallback(void* context)
{
    auto* watch = static_cast<ChildWatch*>(context);
    if (watch->withStatus != nullptr)
        watch->withStatus(watch->parameter, watch->status);
    else if (watch->plain != nullptr)
        watch->plain(watch->parameter);
    delete watch;
}

// The child has ended: its status (-1 when another part of the program
// reaped it first) goes to the callback on the poster's thread.
void Finish(ChildWatch& watch, int status)
{
    if (watch.pidfd >= 0)
        close(watch.pidfd);
    // Cleared before the copy is made, so that the copy does not carry the number of a closed
    // descriptor, which the system may soon give to another file.
    watch.pidfd = -1;
    auto* copy = new ChildWatch(watch);
    copy->status = status;
    // The reaper's mutex is not held here, so even a poster that runs the call at once lets the
    // callback launch another child without a deadlock.
    s_poster.load(std::memory_order_acquire)(RunChildCallback, copy);
}

// Each round takes over newly added children, waits, then asks waitpid about all of them. The list
// is private to this thread and needs no lock.
Quorvane::uint32 ReaperThread(void* parameter)
{
    auto* reaper = static_cast<Reaper*>(parameter);
    std::vector<ChildWatch> watches;
    std::vector<pollfd> descriptors;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(reaper->mutex);
            watches.insert(watches.end(), reaper->added.begin(), reaper->added.end());
            reaper->added.clear();
        }
        // Slot 0 is the wake descriptor, so adding a child interrupts even an unlimited wait. The
        // rest is rebuilt each round because watches come and go.
        descriptors.assign(1, pollfd{reaper->wake, POLLIN, 0});
        bool poll100 = false;
        for (const ChildWatch& watch : watches)
        {
            if (watch.pidfd >= 0)
                descriptors.push_back(pollfd{watch.pidfd, POLLIN, 0});
            else
                poll100 = true;
        }
        // A single child without a pidfd limits the wait to 100 ms; otherwise the thread sleeps
        // until a child ends or one is added.
        const int ready = poll(descriptors.data(), descriptors.size(), poll100 ? 100 : -1);
        if (ready < 0 && errno != EINTR)
            poll100 = true;
        if (descriptors[0].revents != 0)
        {
            eventfd_t value;
            // Reading sets the event count back to 0. Without it the descriptor would stay
            // readable and poll would return at once in every round.
            eventfd_read(reaper->wake, &value);
        }
        for (std::size_t i = 0; i < watches.size();)
        {
            ChildWatch& watch = watches[i];
            int status = 0;
            // Asks for this one pid and not for any child, so that children started by other parts
            // of the program are left for them to collect. WNOHANG keeps one running child from
            // holding up the rest.
            const pid_t done = waitpid(watch.pid, &status, WNOHANG);
            if (done == watch.pid || (done < 0 && errno == ECHILD))
            {
                Finish(watch, done == watch.pid ? status : -1);
                // The next watch moves into slot i, hence no increment. The reference watch must
                // not be used after this.
                watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }
    return 0;
}

bool WatchChild(pid_t pid, Quorvane::Process::ChildCallback plain,
                Quorvane::Process::ChildStatusCallback withStatus, void* parameter)
{
    Reaper* reaper = TheReaper();
    int pidfd = -1;
    // On a kernel without pidfd_open the call gives -1, and the child falls back to the timed
    // check just as it does when polling is forced.
    if (!reaper->polling.load(std::memory_order_relaxed))
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0)
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // Held across the start of the thread, so two first launches cannot start two reapers. A new
    // thread waits at this lock until the first child is in the queue.
    std::lock_guard<std::mutex> lock(reaper->mutex);
    if (!reaper->started)
    {
        reaper->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (reaper->wake < 0 || !Quorvane::Thread::Create(ReaperThread, reaper, "Quorvane Child Reaper"))
        {
            if (reaper->wake >= 0)
                close(reaper->wake);
            // started is still false, so resetting this lets the next watched launch try again
            // from the beginning.
            reaper->wake = -1;
            if (pidfd >= 0)
                close(pidfd);
            return false;
        }
        reaper->started = true;
    }
    // Queued before the wake-up is written: once woken, the thread takes the lock and is sure to
    // find the entry.
    reaper->added.push_back(ChildWatch{pid, pidfd, plain, withStatus, parameter, 0});
    eventfd_write(reaper->wake, 1);
    return true;
}

// ---------------------------------------------------------------------------
// Launch

std::vector<std::string> ChildEnvironment(bool handOver)
{
    std::vector<std::string> environment;
    const std::size_t nameLength = std::strlen(k_launcherVariable);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        // Drops the value that our own launcher gave us. A child that inherited it would read that
        // launcher's file instead of ours. Testing for '=' right after the name keeps variables
        // that merely begin with the same letters.
        if (std::strncmp(*entry, k_launcherVariable, nameLength) == 0 && (*entry)[nameLength] == '=')
            continue;
        environment.emplace_back(*entry);
    }
    if (handOver)
        environment.push_back(std::string(k_launcherVariable) + "=" + std::to_string(getpid()));
    return environment;
}

// Records what the next child under key is to receive. Empty or null arguments remove the entry,
// so that a program launched earlier with arguments does not get them again. The file is rewritten
// only when something changed or none has been written yet.
bool StoreHandOver(const std::string& key, const char* arguments)
{
    Quorvane::Lock::MutexEnter(*DictionaryMutex());
    Dictionary& dictionary = GetOurArgumentDictionary();
    bool write = !s_wroteOurFile;
    if (arguments != nullptr && arguments[0] != '\0')
    {
        dictionary[key] = arguments;
        write = true;
    }
    else if (dictionary.erase(key) > 0)
        write = true;
    bool ok = true;
    if (write)
    {
        ok = WriteOurArgumentDictionary(dictionary);
        // Stays true after the first success. After a failure it remains false, so the next launch
        // writes the file even if the dictionary has not changed.
        s_wroteOurFile = s_wroteOurFile || ok;
    }
    Quorvane::Lock::MutexLeave(*DictionaryMutex());
    return ok;
}

// Common body of the public launch functions, which pass one kind of callback and null for the
// other. With both null the child is not watched. On the hand-over route the file has to be
// complete before the spawn, because the child may read it straight away.
bool Launch(const char* path, const char* arguments, Quorvane::Process::ChildCallback plain,
            Quorvane::Process::ChildStatusCallback withStatus, void* parameter)
{
    const char* process = path;
    QVN_ASSERT(process != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    if (path == nullptr)
        return false;
    System_Autorelease::ScopedPool pool;
    EnsureImported();

    std::string native(Quorvane::String::Length(path) + 1, '\0');
    Quorvane::String::MakeNativePath(path, native.data(), static_cast<int>(native.size()));
    // Cuts the buffer's padding, so that the string's size matches its text.
    native.resize(std::strlen(native.c_str()));
    std::string program;
    if (!ResolveProgram(native.c_str(), program))
        return false;

    // Loaded once, so that storing the arguments and building the environment follow the same
    // route even if the pointer changes meanwhile.
    const LaunchFunction direct = LSOpenApplication_.load(std::memory_order_acquire);
    std::vector<std::string> argumentTexts{program};
    if (direct != nullptr)
    {
        // One argument per line: "-a\nb c" becomes the two arguments "-a" and "b c", with no shell
        // splitting or quoting.
        for (std::string& line : SplitArguments(arguments))
            argumentTexts.push_back(std::move(line));
    }
    else
    {
        // The key comes from the path the caller gave, which is the bundle folder when a bundle is
        // launched. GetExtraArguments searches for bundle and program paths alike.
        const std::string key = MakeCanonicalPath(native.c_str());
        if (key.empty() || !StoreHandOver(key, arguments))
            return false;
    }

    std::vector<std::string> environment = ChildEnvironment(direct == nullptr);
    std::vector<char*> argv;
    // argv and envp point into the strings themselves, so neither vector of strings may change or
    // go away before the spawn has returned.
    for (std::string& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // The child starts with no blocked signals and every signal at its
    // default action, whatever this thread had.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // posix_spawn ignores both signal sets unless these flags are given. Without the second,
    // signals this process ignores would stay ignored in the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const LaunchFunction spawn = direct != nullptr ? direct : posix_spawn;
    pid_t child = 0;
    // Returns the error number itself and does not report through errno. program is used as a
    // path, with no search through PATH.
    const int error = spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return false;
    // The watch starts only once the child exists: a failed launch leaves
    // nothing behind.
    if (plain != nullptr || withStatus != nullptr)
        return WatchChild(child, plain, withStatus, parameter);
    return true;
}
} // namespace

// RTLD_NOLOAD finds only a library that is already in the process. When it is not, m_bundle stays
// null and FunctionPtr returns null for each name.
FrameworkImport::FrameworkImport(const char* bundleIdentifier) : m_bundle(nullptr)
{
    QVN_ASSERT(bundleIdentifier != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    if (bundleIdentifier != nullptr)
        m_bundle = dlopen(bundleIdentifier, RTLD_LAZY | RTLD_NOLOAD);
}

FrameworkImport::~FrameworkImport()
{
    if (m_bundle != nullptr)
        dlclose(m_bundle);
}

void* FrameworkImport::FunctionPtr(const char* functionName) const
{
    QVN_ASSERT(functionName != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    if (m_bundle == nullptr || functionName == nullptr)
        return nullptr;
    return dlsym(m_bundle, functionName);
}

ImportSymbols::ImportSymbols()
{
    EnsureImported();
}

void EnsureImported()
{
    Quorvane::Lock::DoOnce(s_importOnce, Import, nullptr);
}

void SetDirectLaunchForTesting(bool available)
{
    // Done first so that the one-time import is used up; otherwise a later EnsureImported could
    // store the pointer again and undo the null set below.
    EnsureImported();
    if (available)
        Import(nullptr);
    else
        LSOpenApplication_.store(nullptr, std::memory_order_release);
}

// Launcher and child each work this out for themselves and must get the same folder. That holds
// because ChildEnvironment passes TMPDIR on unchanged. A relative value, or one that is not a
// folder, gives /tmp.
std::string TemporaryFolder()
{
    std::string folder = "/tmp";
    if (const char* variable = std::getenv("TMPDIR"); variable != nullptr && variable[0] == '/')
    {
        struct stat info;
        if (stat(variable, &info) == 0 && S_ISDIR(info.st_mode))
            folder = variable;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Gives both sides the same file name from the launcher's process id alone. Process 4660 is
// 0x1234, so its name ends in "-0000000000001234.plist"; the upper eight digits are zeros because
// the id passes through a 32-bit type.
std::string PathForPSN(pid_t process)
{
    const auto id = static_cast<Quorvane::uint64>(static_cast<unsigned int>(process));
    char name[64];
    std::snprintf(name, sizeof(name), "com.quorvane.core.arguments-%08X%08X.plist",
                  static_cast<unsigned int>(id >> 32), static_cast<unsigned int>(id & 0xFFFFFFFFu));
    return TemporaryFolder() + "/" + name;
}

// Allocated once and never freed, so it outlives static destruction. Hold DictionaryMutex while
// using the result, as StoreHandOver does.
Dictionary& GetOurArgumentDictionary()
{
    static Dictionary* s_dictionary = new Dictionary;
    return *s_dictionary;
}

// One unsuitable key or value fails the whole list, and out is then left partly filled. The caller
// must not use it after false.
bool WritePropertyList(const Dictionary& dictionary, std::string& out)
{
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : dictionary)
    {
        if (!IsPlistText(key) || !IsPlistText(value))
            return false;
        out += "\t<key>";
        AppendEscaped(out, key);
        out += "</key>\n\t<string>";
        AppendEscaped(out, value);
        out += "</string>\n";
    }
    out += "</dict>\n</plist>\n";
    return true;
}

bool ParsePropertyList(const char* data, std::size_t size, Dictionary& dictionary)
{
    if (data == nullptr || size > k_maxHandOver)
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    // Filled apart from the caller's dictionary, which is replaced only after the whole document
    // was accepted and stays untouched on failure.
    Dictionary entries;
    ParseState state;
    state.parser = parser;
    state.out = &entries;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    XML_SetEntityDeclHandler(parser, EntityDeclaration);
    const bool parsed = XML_Parse(parser, data, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || state.failed)
        return false;
    dictionary = std::move(entries);
    return true;
}

// Called with DictionaryMutex held. False means that the file of an earlier launch, if there is
// one, is still in place unchanged.
bool WriteOurArgumentDictionary(const Dictionary& dictionary)
{
    std::string text;
    if (!WritePropertyList(dictionary, text))
    {
        Quorvane::Debug::DiagOut(
            "WriteOurArgumentDictionary: an argument cannot be handed over in a property "
            "list (not UTF-8, or a control character)\n");
        return false;
    }
    const std::string path = PathForPSN(getpid());
    // A new file beside the old one, renamed over it: a reader sees the old
    // file or the new one, and a link planted at the path is replaced, not
    // followed.
    std::string temporary = path + ".XXXXXX";
    // mkostemp creates the file for this user alone, which is what ReadArgumentDictionary demands.
    // Lying in the same folder keeps the rename within one file system.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    bool success = fd >= 0;
    if (success)
    {
        const char* bytes = text.data();
        std::size_t left = text.size();
        while (success && left > 0)
        {
            const ssize_t wrote = write(fd, bytes, left);
            if (wrote < 0 && errno == EINTR)
                continue;
            // A result of 0 counts as failure too, so the loop cannot run on without progress. A
            // short write only moves bytes forward for the next turn.
            success = wrote > 0;
            if (success)
            {
                bytes += wrote;
                left -= static_cast<std::size_t>(wrote);
            }
        }
        // close stands first so that it runs even after a failed write. It can itself report a
        // late write error, and then the rename must not happen.
        success = close(fd) == 0 && success;
        success = success && rename(temporary.c_str(), path.c_str()) == 0;
        if (!success)
            unlink(temporary.c_str());
    }
    QVN_ASSERT(success);
    return success;
}

bool ReadArgumentDictionary(pid_t process, Dictionary& dictionary)
{
    const std::string path = PathForPSN(process);
    // The checks below use the open descriptor and not the path, so they apply to the very file
    // that is read even if the name is replaced meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    // In a shared temporary folder anyone may leave a file under the name:
    // only this user's own, unshared regular file is taken, and only when it
    // is not older than the launcher (an earlier process with the same id).
    bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                  (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                  static_cast<std::size_t>(info.st_size) <= k_maxHandOver;
    if (usable)
    {
        const long long started = ProcessStartTime(process);
        // One second of slack, because the start time is put together from rounded values. With
        // started at 1002, a file from 1001 is accepted and one from 1000 is not. An unknown start
        // time, 0, skips the test.
        usable = started == 0 || static_cast<long long>(info.st_mtime) + 1 >= started;
    }
    std::string text;
    if (usable)
    {
        char buffer[8192];
        for (;;)
        {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            // The size is checked again while reading, since the file may have grown after fstat.
            if (got < 0 || text.size() + static_cast<std::size_t>(got > 0 ? got : 0) > k_maxHandOver)
                usable = false;
            if (got <= 0 || !usable)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return usable && ParsePropertyList(text.data(), text.size(), dictionary);
}

// Resolves links and relative parts so that launcher and child arrive at an identical key, as the
// dictionary compares exact text. Empty when the path does not exist or cannot be resolved.
std::string MakeCanonicalPath(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return std::string();
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return std::string();
    return resolved;
}

// Cuts at line feeds and drops empty lines: "a\n\nb" gives "a" and "b". An empty argument
// therefore cannot be passed this way. Null gives no lines.
std::vector<std::string> SplitArguments(const char* text)
{
    std::vector<std::string> lines;
    if (text == nullptr)
        return lines;
    const char* start = text;
    for (const char* c = text;; ++c)
    {
        if (*c == '\n' || *c == '\0')
        {
            if (c > start)
                lines.emplace_back(start, static_cast<std::size_t>(c - start));
            if (*c == '\0')
                break;
            start = c + 1;
        }
    }
    return lines;
}

// Finds the file to run for a path that names either a program or a bundle folder. For a bundle,
// the executable named in Info.plist comes first, then one named like the folder: "/x/Foo.app/"
// leads to "/x/Foo.app/Contents/MacOS/Foo".
bool ResolveProgram(const char* path, std::string& program)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    struct stat info;
    if (stat(path, &info) != 0)
        return false;
    if (S_ISREG(info.st_mode))
    {
        program = path;
        return access(path, X_OK) == 0;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    std::string bundle = path;
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    const std::string folder = bundle + "/Contents/MacOS/";
    std::string plist;
    Dictionary entries;
    if (ReadSmallFile(bundle + "/Contents/Info.plist", plist) &&
        ParsePropertyList(plist.data(), plist.size(), entries))
    {
        auto found = entries.find("CFBundleExecutable");
        // A name with a separator is passed over, so the entry can only pick a file directly in
        // Contents/MacOS. Any failed test here leads on to the name taken from the folder.
        if (found != entries.end() && !found->second.empty() &&
            found->second.find('/') == std::string::npos && IsExecutableFile(folder + found->second))
        {
            program = folder + found->second;
            return true;
        }
    }
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text
    // becomes the name. A dot in first place is not taken as the start of an extension.
    std::string name = bundle.substr(bundle.find_last_of('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    if (!name.empty() && IsExecutableFile(folder + name))
    {
        program = folder + name;
        return true;
    }
    return false;
}

// Looks this program up in its launcher's file, trying the process path as reported, its resolved
// form, and then the resolved program file. An empty result covers both a missing file and a
// missing entry.
std::string GetExtraArguments()
{
    pid_t launcher = getppid();
    if (const char* variable = std::getenv(k_launcherVariable); variable != nullptr && variable[0] != '\0')
    {
        char* end = nullptr;
        const long id = std::strtol(variable, &end, 10);
        // The whole text must be a positive number that fits: "123x" leaves end at the 'x', and
        // the parent's id is used instead.
        if (*end == '\0' && id > 0 && id <= INT_MAX)
            launcher = static_cast<pid_t>(id);
    }
    Dictionary dictionary;
    if (!ReadArgumentDictionary(launcher, dictionary))
        return std::string();

    std::vector<std::string> keys;
    char bundle[1024];
    if (Quorvane::Process::GetProcessPath(bundle, sizeof(bundle)))
    {
        keys.emplace_back(bundle);
        keys.push_back(MakeCanonicalPath(bundle));
    }
    // A program outside a bundle is keyed by the program file itself.
    keys.push_back(MakeCanonicalPath("/proc/self/exe"));
    for (const std::string& key : keys)
    {
        if (key.empty())
            continue;
        auto found = dictionary.find(key);
        if (found != dictionary.end())
            return found->second;
    }
    return std::string();
}

// Null brings back the main run loop. Children whose callbacks were already posted are not
// affected.
void SetChildExitPoster(ChildExitPoster poster)
{
    s_poster.store(poster != nullptr ? poster : DefaultPoster, std::memory_order_release);
}

void SetPollingReaperForTesting(bool polling)
{
    // Read when a watch begins, so children already watched through a pidfd keep it.
    TheReaper()->polling.store(polling, std::memory_order_relaxed);
}
} // namespace System_ArgumentPassing

namespace Quorvane::Process
{
int Arguments::envArgc = 0;
char** Arguments::envArgv = nullptr;

// The unnamed last parameter has no influence on the launch.
bool LaunchChildProcessWithArguments(const char* path, const char* arguments, ChildCallback callback,
                                     void* parameter, bool)
{
    return System_ArgumentPassing::Launch(path, arguments, callback, nullptr, parameter);
}

bool LaunchChildProcess(const char* path, ChildCallback callback, void* parameter, bool defaultLaunch)
{
    return LaunchChildProcessWithArguments(path, nullptr, callback, parameter, defaultLaunch);
}

bool LaunchChildProcessWithStatus(const char* path, const char* arguments, ChildStatusCallback callback,
                                  void* parameter, bool)
{
    return System_ArgumentPassing::Launch(path, arguments, nullptr, callback, parameter);
}

// Builds an argv-like vector from the command line followed by any handed-over lines. The texts
// are gathered in strings first because the size of the final block is not known until both
// sources have been read.
Arguments::Arguments()
{
    System_ArgumentPassing::EnsureImported();
    std::vector<std::string> texts;
    std::string commandLine;
    if (System_ArgumentPassing::ReadSmallFile("/proc/self/cmdline", commandLine))
    {
        std::size_t start = 0;
        while (start < commandLine.size())
        {
            // Each argument ends with a zero byte, so an empty one survives: "prog\0\0x\0" gives
            // "prog", "" and "x". The last argument may lack the zero, in which case it runs to
            // the end of the data.
            std::size_t end = commandLine.find('\0', start);
            if (end == std::string::npos)
                end = commandLine.size();
            std::string argument = commandLine.substr(start, end - start);
            if (argument.compare(0, 5, "-psn_") != 0)
                texts.push_back(std::move(argument));
            start = end + 1;
        }
    }
    // The hand-over file is read when this platform has no direct launch, or
    // when the launcher says it used the file.
    const char* launcher = std::getenv(System_ArgumentPassing::k_launcherVariable);
    if (System_ArgumentPassing::LSOpenApplication_.load(std::memory_order_acquire) == nullptr ||
        (launcher != nullptr && launcher[0] != '\0'))
    {
        // Dropped here too, so that both launch paths give the same vector.
        const std::string extra = System_ArgumentPassing::GetExtraArguments();
        for (std::string& line : System_ArgumentPassing::SplitArguments(extra.c_str()))
        {
            if (line.compare(0, 5, "-psn_") != 0)
                texts.push_back(std::move(line));
        }
    }
    if (texts.empty())
        return;

    // All texts share one block, each with its terminator: "ab" and "c" need 3 + 2 = 5 bytes and
    // start at offsets 0 and 3.
    std::size_t bytes = 0;
    for (const std::string& text : texts)
        bytes += text.size() + 1;
    m_storage = static_cast<char*>(Quorvane::Memory::Allocate(bytes));
    // One pointer more than there are texts, for the null that ends the vector in the way of argv.
    m_vector = static_cast<char**>(Quorvane::Memory::Allocate((texts.size() + 1) * sizeof(char*)));
    char* at = m_storage;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
        m_vector[i] = at;
        at += texts[i].size() + 1;
    }
    m_vector[texts.size()] = nullptr;
    m_count = static_cast<int>(texts.size());
}

Arguments::~Arguments()
{
    Quorvane::Memory::Free(m_vector);
    Quorvane::Memory::Free(m_storage);
}

// Keeps the caller's pointer without copying the strings, so the vector has to stay alive for as
// long as envArgv is used.
void Arguments::AddArguments(int count, char** vector)
{
    envArgc = count;
    envArgv = vector;
}
} // namespace Quorvane::Process
