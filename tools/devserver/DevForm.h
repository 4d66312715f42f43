// Query strings and URL-encoded form bodies as the web server reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace devserver {

using DevFields = std::multimap<std::string, std::string>;

// Decodes "%XX" escapes and "+" (a space); a "%" without two hexadecimal digits stays.
std::string urlDecode(std::string_view text);

// "a=1&b=2" into its decoded pairs; a pair without "=" has an empty value, empty pairs
// are skipped. Keys may repeat.
DevFields parseFields(std::string_view text);

}  // namespace devserver
