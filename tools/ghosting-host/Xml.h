#pragma once
// The text of an XML element or attribute value, escaped: the pictures'
// titles and labels carry names read from files.

#include <string>
#include <string_view>

namespace ghostinghost {

// '&', '<', '>' and '"' as entities; everything else as it is.
std::string XmlEscaped(std::string_view text);

}  // namespace ghostinghost
