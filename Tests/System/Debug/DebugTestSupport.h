// Small helpers shared by the Debug module's tests.
#pragma once

#include "Support/TestSupport.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace DebugTest
{
using TempDir = QuorvaneTest::TempDir;

/// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
} // namespace DebugTest
