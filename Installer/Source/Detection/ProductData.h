// The product tables: product definitions and product data.
#pragma once

#include "Engine/SymbolTable.h"

/// Product definitions; a missing key stays in its braces.
class InstallerProductDefs : public ProcessWideTable<InstallerProductDefs, SymbolTable>
{
};

/// Product data: display name, product codes, log file name and the like. A
/// missing key expands to the empty text, except DisplayProductName, which
/// gives "Installer".
class InstallerProductData : public ProcessWideTable<InstallerProductData, SymbolTable>
{
public:
    std::string MissingKeyText(const std::string& key) const override;
};
