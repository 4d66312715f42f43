// securityUtil: detached code signatures of files.
//
// A signed file "name" has its signature beside it in "name.p7s": a CMS SignedData
// structure in DER form whose content is the file's bytes, not embedded. Verification
// builds the signer's chain to the system's trust store (or to the certificates of a
// given PEM file) at the current time, without revocation checks, and accepts a signer
// whose extended key usage, when present, allows code signing. Signer details come
// from the first signer's certificate and from its signed "SpcSpOpusInfo" attribute
// (1.3.6.1.4.1.311.2.1.12: program name, more-information link, publisher link).
//
// Signature files are untrusted: they are read only up to kMaxSignatureBytes and parsed
// with every length checked.
//
// Thread: any; the functions keep no state.

#pragma once

#include <cstddef>
#include <cstdint>

#include "KesBuffer.h"
#include "KesExport.h"
#include "KesString.h"

namespace kes {

struct FileSignatureInformation {
  KesString programName;    // empty when the signature carries none
  KesString issuerName;     // simple display name of the signer certificate's issuer
  KesString subjectName;    // simple display name of its subject
  KesString publisherLink;  // URL or file form; empty when absent
  KesString moreInfoLink;
  KesBuffer serialNumber;  // the certificate's serial number, least significant byte first
};

namespace securityUtil {

inline constexpr size_t kMaxSignatureBytes = 1 << 20;

// True only when "path.p7s" holds a valid signature of the file's current bytes by a
// signer trusted by the system's trust store.
KES_EXPORT bool checkFileSignatureExists(const char16_t* path);
// The same against the certificates of the PEM file |trustedCertificates| only.
KES_EXPORT bool checkFileSignatureExists(const char16_t* path, const char16_t* trustedCertificates);

// Reads "path.p7s" (without verifying it) and fills |info| from its first signer. False
// when there is no readable signature or no certificate of the first signer in it;
// |info| is then unchanged.
KES_EXPORT bool queryFileSignature(const char16_t* path, FileSignatureInformation& info);
// The same from the DER bytes of a signature.
KES_EXPORT bool parseSignatureInformation(const uint8_t* der,
                                          size_t size,
                                          FileSignatureInformation& info);

}  // namespace securityUtil
}  // namespace kes
