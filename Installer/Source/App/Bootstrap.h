// Where the installer was started from.
#pragma once

#include <string>

/// The folder the installer was started from, in script form: the value of
/// the install symbol BootstrapPath; empty when it is not defined.
std::string GetBootstrapPath();
