// Private to the Debug module: the outside services that the assertion
// handler and the canonical-path table need (clock, process directory,
// folder creation, appending to a file, absolute paths). They are gathered
// here so that one file changes when they move onto the core's Time,
// Process and File modules.
#pragma once

#include <cstddef>

namespace System_Debug::AssertLogSink
{
/// The present time broken into UTC calendar fields; month 1 to 12.
struct UtcTime
{
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

/// Fills now with the current UTC time; false when the clock cannot be read.
bool NowUtc(UtcTime& now);

/// The folder that holds the running program's bundle (or the program itself
/// when it is not inside one), ending in "/". False when unknown or when it
/// does not fit in size bytes.
bool ProcessDirectory(char* buffer, std::size_t size);

/// Creates the folder and any missing parents. True when it exists afterwards.
bool CreateFolderWithParents(const char* path);

/// Opens path for appending (creating it when missing), writes line and closes
/// it. False when the file cannot be opened or the write fails.
bool AppendLine(const char* path, const char* line);

/// Makes path absolute against the working directory and removes "." and ".."
/// components; "/" and "\" both separate. False when the result does not fit.
bool MakeAbsolutePath(const char* path, char* out, std::size_t outSize);

/// Test hooks. A non-null clock replaces the system clock; a non-null
/// directory (ending in "/") replaces the process directory. The directory
/// text is copied.
using ClockFunction = bool (*)(UtcTime& now);
void SetClockForTesting(ClockFunction clock);
void SetProcessDirectoryForTesting(const char* directory);
/// Lets the default assertion handler return instead of aborting.
void SetAssertContinuesForTesting(bool continues);
} // namespace System_Debug::AssertLogSink
