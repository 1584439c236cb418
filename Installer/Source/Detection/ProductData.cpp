/*
 * Supplies the fallback text for product data keys without values.
 */
#include "Detection/ProductData.h"

std::string InstallerProductData::MissingKeyText(const std::string& key) const
{
    return key == "DisplayProductName" ? std::string("Installer") : std::string();
}
