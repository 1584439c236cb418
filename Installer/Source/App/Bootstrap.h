// Where the installer was started from.
#pragma once

#include <string>

/// The folder the installer was started from, in script form: the value of
/// the install symbol BootstrapPath; empty when it is not defined.
std::string GetBootstrapPath();

/// The language of the installer's interface, which names the language
/// folders of its data: "English" until the front end sets another.
std::string GetLocalizedLanguage();
/// Sets the interface language; an empty text restores "English".
void SetLocalizedLanguage(const std::string& language);
