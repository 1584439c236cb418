// System version requirements: the product data list the versions on which
// the product is supported and recommended, as items "major[,minor[,bugfix
// [,build]]][-SPn[,m]][ text]" separated by ':'. The item for the running
// system's major.minor release wins; otherwise the lowest listed version is
// demanded.
#pragma once

#include "Detection/OSVersion.h"

#include <string>

/// The pattern every item must match whole, without case distinction.
extern const char* const k_osVersionItemPattern;

/// Fills requirement from the list. Each item is read on its own: the fields
/// it does not give are 0, never the previous item's. A list without a
/// matching item demands 99.99.
void ParseOSVersionRequirement(const std::string& list, OSVersion& requirement);
/// The running system meets "{MacOS_SupportedOS}" of the product data.
bool IsSupportedOS();
/// The running system meets "{MacOS_RecommendedOS}"; true without that key.
bool IsRecommendedOS();
