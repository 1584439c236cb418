#include "App/Bootstrap.h"

#include "Engine/SymbolTable.h"

#include <mutex>

std::string GetBootstrapPath()
{
    Symbols& symbols = Symbols::Get();
    return symbols.Contains("BootstrapPath") ? symbols.Expand("{BootstrapPath}") : std::string();
}

namespace
{
// Set by the front end at start-up, read by any thread afterwards.
std::mutex s_languageMutex;
std::string s_language;
} // namespace

std::string GetLocalizedLanguage()
{
    std::lock_guard<std::mutex> hold(s_languageMutex);
    return s_language.empty() ? std::string("English") : s_language;
}

void SetLocalizedLanguage(const std::string& language)
{
    std::lock_guard<std::mutex> hold(s_languageMutex);
    s_language = language;
}
