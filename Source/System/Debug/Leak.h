// Private to the core: object tracking. A Track<T> keeps the set of live
// objects of one type, so that the module owning the type can report, when it
// shuts down, every object that was never released. The set only holds
// pointers; it never owns or frees the objects.
//
// A tracked type supplies `void printOn(std::ostream&) const`, the text shown
// between braces in its leak line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <unordered_set>

namespace System_Debug
{
/// Writes one leak line, "Leaked <type> <address> {<printed form>}", cut at
/// 1023 characters, to standard error.
void ReportLeak(const char* typeName, const void* object, const char* printed);

template <typename T> class Track
{
public:
    /// Creates the set when it does not exist yet.
    static void Init()
    {
        std::lock_guard<std::recursive_mutex> hold(Mutex());
        InitLocked();
    }

    /// Adds object; false when it was already in the set.
    static bool Insert(T* object)
    {
        std::lock_guard<std::recursive_mutex> hold(Mutex());
        InitLocked();
        return s_set->insert(object).second;
    }

    /// Removes object; false when it was not in the set.
    static bool Delete(T* object)
    {
        std::lock_guard<std::recursive_mutex> hold(Mutex());
        InitLocked();
        return s_set->erase(object) != 0;
    }

    /// Writes one line per object still in the set; true when there was none.
    static bool Report()
    {
        std::lock_guard<std::recursive_mutex> hold(Mutex());
        InitLocked();
        if (s_set->empty())
            return true;
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        const char* typeName = status == 0 && demangled != nullptr ? demangled : typeid(T).name();
        for (T* object : *s_set)
        {
            std::ostringstream printed;
            object->printOn(printed);
            ReportLeak(typeName, object, printed.str().c_str());
        }
        std::free(demangled);
        return false;
    }

    /// Report, then destroys the set; a later operation starts a fresh one.
    static bool Shutdown()
    {
        std::lock_guard<std::recursive_mutex> hold(Mutex());
        const bool clean = Report();
        delete s_set;
        s_set = nullptr;
        return clean;
    }

private:
    // The mutex lives for the whole process (it is never destroyed), so a
    // call that races a Shutdown never touches a freed lock; it guards the
    // set's creation and destruction as well as its contents.
    static std::recursive_mutex& Mutex()
    {
        static std::recursive_mutex* mutex = new std::recursive_mutex;
        return *mutex;
    }

    static void InitLocked()
    {
        if (s_set == nullptr)
            s_set = new std::unordered_set<T*>;
    }

    static inline std::unordered_set<T*>* s_set = nullptr;
};
} // namespace System_Debug
