// Fuzz target for the signature reader: arbitrary bytes as a DER signature must be
// parsed without reading outside them; what is read must be well-formed text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KesSecurityUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kes::FileSignatureInformation info;
  if (kes::securityUtil::parseSignatureInformation(data, size, info)) {
    for (const kes::KesString* text : {&info.programName, &info.issuerName, &info.subjectName,
                                       &info.publisherLink, &info.moreInfoLink}) {
      if (text->GetLength() < 0 || text->GetLength() > static_cast<int>(size)) {
        std::abort();
      }
    }
    if (info.serialNumber.Size() > size) {
      std::abort();
    }
  }
  return 0;
}
