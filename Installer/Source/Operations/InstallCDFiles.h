// Where the installer's own data files lie inside its data archive.
#pragma once

#include "Quorvane/Kavra.h"

#include <string>

/// The path inside the archive of a file of the install-disc folders:
/// "InstallCD\ALL\", then "InstallCD\<ProductCode>\" when the product
/// definitions define ProductCode, then "InstallCD\"; empty when the file is
/// in none of them.
std::string FindInstallCDFile(HSARCHIVE archive, const char* name);
