// Which installations a stack of dataset names selects.
#pragma once

#include <string>
#include <vector>

/// Each name is a box level, a locale or else a condition name; "None" names
/// nothing. Every box level named must agree, every locale named must agree
/// and every other name must be a set condition; then "Install-<box level>"
/// must be set for a box level other than None, and "Install-<locale>" for a
/// locale other than None and common.
bool IsDatasetSelected(const std::vector<std::string>& names);
