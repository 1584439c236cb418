#include "App/Bootstrap.h"

#include "Engine/SymbolTable.h"

std::string GetBootstrapPath()
{
    Symbols& symbols = Symbols::Get();
    return symbols.Contains("BootstrapPath") ? symbols.Expand("{BootstrapPath}") : std::string();
}
