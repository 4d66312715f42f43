// Fuzz target for the XML document: arbitrary bytes as a file's content and as wide
// text must load or be refused without faults, and whatever loads must walk, write
// and load again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KesUnicode.h"
#include "KesXmlDocument.h"

namespace {

void walk(kes::KesXmlDocument& doc) {
  int budget = 10000;
  while (budget-- > 0) {
    if (doc.FindElement()) {
      (void)doc.GetTagName();
      (void)doc.GetAttribute(u"name");
      (void)doc.GetData();
      while (doc.FindChildElement() && budget-- > 0) {
        (void)doc.GetChildAttribute(u"path");
        (void)doc.GetChildData();
      }
      doc.IntoElement();
    } else if (!doc.OutOfElement()) {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  kes::unicode::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), text);
  kes::KesXmlDocument doc;
  if (!doc.SetDoc(text.c_str())) {
    return 0;
  }
  walk(doc);
  doc.ResetPos();
  if (doc.FindElement()) {
    doc.SetChildData(u"fuzzed", kes::KesString(u"a<b&c"));
  }
  const kes::KesString written = doc.GetDoc();
  kes::KesXmlDocument again;
  if (!again.SetDoc(written.GetString())) {
    std::abort();  // what we wrote must load again
  }
  return 0;
}
