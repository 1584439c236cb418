// Where the installer's own data files lie inside its data archive.
//
// Under each install-disc base ("InstallCD\ALL", then the product's base)
// lie a locale folder ("<base>\<LocCode>", or the base itself without
// LocCode) and a global folder ("<base>\Global"); each holds "Unpack" with
// one sub-folder per interface language.
#pragma once

#include "Quorvane/Kavra.h"

#include <string>

/// The path inside the archive of a file of the install-disc folders:
/// searched under "InstallCD\ALL", then under "InstallCD\<ProductCode>" when
/// the product definitions define ProductCode, else under "InstallCD";
/// empty when the file is in none of them. A null archive searches every
/// open archive.
std::string FindInstallCDFile(HSARCHIVE archive, const char* name);
/// The path of the file under one base: the locale folder's Unpack (language
/// sub-folder first), the global folder's Unpack (the same), then the base
/// itself; empty when none holds it.
std::string FindInInstallCDFolder(HSARCHIVE archive, const char* name, const std::string& base);
