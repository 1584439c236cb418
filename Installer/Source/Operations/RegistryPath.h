// Folders recorded in the registry emulation.
#pragma once

#include <string>

/// The folder stored at keyPath (the part after its last '/' or '\' is the
/// value name) under the root flags choose (SReg flags): an alias record
/// that resolves, or a plain path text that exists. The result is in script
/// form ending with '\'; empty when nothing usable is stored.
std::string ReadPathFromRegistry(const char* keyPath, unsigned flags);
