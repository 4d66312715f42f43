/*
 * Splits query strings and form bodies on '&' and the first '=' of each pair, then decodes key and
 * value separately, so an escaped "%26" or "%3D" stays inside them.
 */
#include "DevForm.h"

#include "KesConvertUtil.h"

namespace devserver {

std::string urlDecode(std::string_view text) {
  return kes::convertUtil::urlDecodeBytes(text);
}

DevFields parseFields(std::string_view text) {
  DevFields fields;
  size_t start = 0;
  // The loop runs to text.size() inclusive so the last pair is read: "a=1&&b" gives ("a","1") and
  // ("b",""), and "x=a=b" keeps "a=b" as the value.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        fields.emplace(urlDecode(pair), std::string());
      } else {
        fields.emplace(urlDecode(pair.substr(0, equals)), urlDecode(pair.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace devserver
