/*
 * Checks and reads detached CMS signatures kept beside a file in "name.p7s". readSignature loads
 * the DER bytes up to a size bound, and parseCms accepts only SignedData. verify builds an X509
 * store from a PEM file or from the system paths, checks the signature against the file's current
 * bytes and requires every signer to allow code signing. parseSignatureInformation takes the first
 * signer's certificate for issuer, subject and serial, and decodes its SpcSpOpusInfo attribute
 * with a small DER reader, nextElement, that checks each length against the bytes left. OpenSSL
 * objects are held in unique_ptr types whose deleters call the matching free function.
 */
#include "KesSecurityUtil.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesFileUtil.h"
#include "KesUnicode.h"

namespace kes::securityUtil {

namespace {

// Lets unique_ptr call an OpenSSL free function fixed at compile time, so each owned object is
// released on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
// Wraps BIO_free, whose int result does not fit the void(T*) shape that Deleter takes.
void freeBio(BIO* bio) {
  BIO_free(bio);
}
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
// Frees only the stack and not the certificates in it, which matches the stack CMS_get0_signers
// hands out: the stack is owned, the certificates are borrowed.
void freeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_free(certificates);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;

constexpr char kOpusInfoOid[] = "1.3.6.1.4.1.311.2.1.12";

// Reads "path.p7s", refusing anything larger than the limit.
bool readSignature(const char16_t* path, std::string& out) {
  // An empty native path is treated as no signature.
  const std::string native = fileUtil::nativePath(path);
  if (native.empty()) {
    return false;
  }
  // O_CLOEXEC keeps the descriptor out of any program started by exec while it is open.
  const int fd = open((native + ".p7s").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  char chunk[16384];
  out.clear();
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    // A read interrupted by a signal is retried instead of failing.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The limit is checked before appending, so at most kMaxSignatureBytes are ever held. A file
    // of exactly the limit passes, one byte more fails, and a read error fails too.
    if (got < 0 || out.size() + static_cast<size_t>(got > 0 ? got : 0) > kMaxSignatureBytes) {
      ok = false;
      break;
    }
    if (got == 0) {
      break;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  // An empty signature file counts as no signature.
  return ok && !out.empty();
}

CmsPtr parseCms(const uint8_t* der, size_t size) {
  // Bytes passed in directly get the same bound as a file, which also keeps the size within the
  // long that d2i takes.
  if (size == 0 || size > kMaxSignatureBytes) {
    return nullptr;
  }
  const unsigned char* p = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
  // Only SignedData is accepted. Other CMS content types return null.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return nullptr;
  }
  return cms;
}

// A DER element: its tag byte and its contents.
struct Element {
  unsigned char tag = 0;
  std::string_view contents;
};

// Takes the next element off |in|. Only low tag numbers and definite lengths of at most
// four bytes are DER as used here; anything else is refused.
bool nextElement(std::string_view& in, Element& out) {
  // Two bytes are the least an element can have: a tag and a short length.
  if (in.size() < 2) {
    return false;
  }
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1f) == 0x1f) {
    return false;
  }
  size_t length = static_cast<unsigned char>(in[1]);
  size_t header = 2;
  // Short form is one byte below 128. Long form is 0x80 plus a count of length bytes: 82 01 00
  // gives count 2, length 256 and a header of 4.
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    // Count 0 is BER's indefinite length. The length bytes themselves must also be present.
    if (count == 0 || count > 4 || in.size() < 2 + count) {
      return false;
    }
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    }
    header += count;
  }
  // The header never exceeds in.size() here, so the subtraction cannot wrap, and the contents must
  // lie wholly inside the input.
  if (length > in.size() - header) {
    return false;
  }
  out.tag = tag;
  out.contents = in.substr(header, length);
  // The element is consumed only on success. On failure |in| is left untouched.
  in.remove_prefix(header + length);
  return true;
}

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
bool decodeSpcString(std::string_view in, KesString& out) {
  Element element;
  if (!nextElement(in, element)) {
    return false;
  }
  // [0] is a BMPString of big-endian UTF-16 units. An odd byte count is refused, and a zero unit
  // ends the text.
  if (element.tag == 0x80) {
    if (element.contents.size() % 2 != 0) {
      return false;
    }
    std::u16string text;
    for (size_t i = 0; i < element.contents.size(); i += 2) {
      const char16_t ch =
          static_cast<char16_t>((static_cast<unsigned char>(element.contents[i]) << 8) |
                                static_cast<unsigned char>(element.contents[i + 1]));
      if (ch == 0) {
        break;
      }
      text.push_back(ch);
    }
    out = KesString(text.c_str());
    return true;
  }
  if (element.tag == 0x81) {
    // [1] is an IA5String, which is ASCII and so already valid UTF-8.
    out = KesString::FromUtf8(element.contents);
    return true;
  }
  return false;
}

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT
// SpcSerializedObject, file [2] EXPLICIT SpcString }. A moniker has no text form.
void decodeSpcLink(std::string_view in, KesString& out) {
  Element element;
  if (!nextElement(in, element)) {
    return;
  }
  // For a moniker or an unreadable link |out| keeps its value, which in a fresh result means
  // empty.
  if (element.tag == 0x80) {
    out = KesString::FromUtf8(element.contents);
  } else if (element.tag == 0xA2) {
    decodeSpcString(element.contents, out);
  }
}

// SpcSpOpusInfo ::= SEQUENCE { programName [0] EXPLICIT SpcString OPTIONAL,
//   moreInfo [1] EXPLICIT SpcLink OPTIONAL, publisherInfo [2] EXPLICIT SpcLink OPTIONAL }
void decodeOpusInfo(std::string_view in, FileSignatureInformation& info) {
  Element sequence;
  // Anything but a SEQUENCE at the top leaves |info| unchanged.
  if (!nextElement(in, sequence) || sequence.tag != 0x30) {
    return;
  }
  std::string_view fields = sequence.contents;
  Element field;
  // Decoding stops at the first element that fails to parse, keeping fields already read. Unknown
  // tags are skipped, and a repeated tag overwrites the earlier value.
  while (nextElement(fields, field)) {
    switch (field.tag) {
      case 0xA0:
        decodeSpcString(field.contents, info.programName);
        break;
      case 0xA1:
        decodeSpcLink(field.contents, info.moreInfoLink);
        break;
      case 0xA2:
        decodeSpcLink(field.contents, info.publisherLink);
        break;
      default:
        break;
    }
  }
}

// The first of common name, organisational unit, organisation and e-mail address.
KesString simpleDisplayName(const X509_NAME* name) {
  // Kinds are tried in this order. An entry that cannot be converted to UTF-8 moves on to the next
  // kind, and with none found the result is empty.
  for (const int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
      continue;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
      continue;
    }
    KesString text = KesString::FromUtf8(
        std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
    // The UTF-8 buffer is allocated by ASN1_STRING_to_UTF8 and is released once the KesString is
    // built.
    OPENSSL_free(utf8);
    return text;
  }
  return KesString();
}

// The serial number's content octets (with the sign octet DER may need), least
// significant first.
KesBuffer serialBytes(const ASN1_INTEGER* serial) {
  KesBuffer out;
  unsigned char* der = nullptr;
  // Re-encoding gives the minimal two's-complement content. Serial 0x8301 encodes as 02 03 00 83
  // 01, and its contents 00 83 01 are reversed into 01 83 00.
  const int size = i2d_ASN1_INTEGER(serial, &der);
  if (size <= 0) {
    return out;
  }
  std::string_view in(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  Element element;
  // V_ASN1_INTEGER is 2, the same value as the universal INTEGER tag byte.
  if (nextElement(in, element) && element.tag == V_ASN1_INTEGER && !element.contents.empty()) {
    const size_t count = element.contents.size();
    out.Allocate(static_cast<unsigned>(count));
    for (size_t i = 0; i < count; ++i) {
      out.GetByteBuffer()[i] = static_cast<unsigned char>(element.contents[count - 1 - i]);
    }
  }
  OPENSSL_free(der);
  return out;
}

bool allowsCodeSigning(X509* certificate) {
  // A certificate without an extended key usage extension puts no limit on its use.
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) {
    return true;
  }
  // Otherwise the extension must list code signing or any extended key usage.
  return (X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

bool verify(const char16_t* path, const char16_t* trustedCertificates) {
  std::string der;
  if (!readSignature(path, der)) {
    return false;
  }
  CmsPtr cms = parseCms(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  // A signature that embeds its own content is refused. Only a signature over the file beside it
  // counts.
  if (!cms || !CMS_is_detached(cms.get())) {
    return false;
  }
  StorePtr store(X509_STORE_new());
  if (!store) {
    return false;
  }
  // With a PEM path, only its certificates are trusted. A path that cannot be converted or loaded
  // fails instead of using the system store.
  if (trustedCertificates != nullptr) {
    const std::string pem = fileUtil::nativePath(trustedCertificates);
    if (pem.empty() || X509_STORE_load_file(store.get(), pem.c_str()) != 1) {
      return false;
    }
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return false;
  }
  // Code-signing certificates do not qualify for e-mail signing, which CMS checks by
  // default; the key usage is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  const std::string native = fileUtil::nativePath(path);
  // The file's current bytes are streamed as the detached content.
  BioPtr content(BIO_new_file(native.c_str(), "rb"));
  if (!content) {
    return false;
  }
  // No extra untrusted list is passed, so intermediates can come only from the signature itself.
  // CMS_BINARY keeps the content bytes from text canonicalisation, matching how the signature was
  // made.
  const bool verified =
      CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
  bool allowed = false;
  if (verified) {
    // A missing or empty signer list fails, and each signer in turn must allow code signing.
    CertificatesPtr signers(CMS_get0_signers(cms.get()));
    allowed = signers && sk_X509_num(signers.get()) > 0;
    for (int i = 0; allowed && i < sk_X509_num(signers.get()); ++i) {
      allowed = allowsCodeSigning(sk_X509_value(signers.get(), i));
    }
  }
  // Leave no failure behind in this thread's OpenSSL error queue.
  ERR_clear_error();
  return verified && allowed;
}

}  // namespace

bool checkFileSignatureExists(const char16_t* path) {
  // Trust comes from OpenSSL's default certificate locations.
  return verify(path, nullptr);
}

bool checkFileSignatureExists(const char16_t* path, const char16_t* trustedCertificates) {
  // A null PEM path is refused instead of falling back to the system store.
  return trustedCertificates != nullptr && verify(path, trustedCertificates);
}

bool parseSignatureInformation(const uint8_t* der, size_t size, FileSignatureInformation& info) {
  CmsPtr cms = parseCms(der, size);
  if (!cms) {
    ERR_clear_error();
    return false;
  }
  // Only the first signer is read.
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) < 1) {
    return false;
  }
  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, 0);
  // Pairs each signer with its certificate among those the signature carries.
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  X509* signer = nullptr;
  // Gets the certificate paired just above, or null when none of those carried in the signature
  // matches.
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) {
    ERR_clear_error();
    return false;
  }
  // Fields are filled into a local result, so |info| changes only on success and is then replaced
  // whole.
  FileSignatureInformation result;
  // The numeric-only flag makes OBJ_txt2obj parse the dotted form without looking up names.
  ObjectPtr opus(OBJ_txt2obj(kOpusInfoOid, 1));
  // With -3, OpenSSL returns null unless the attribute occurs once with a single value. An absent
  // or damaged attribute leaves program name and links empty.
  if (opus) {
    // The value of a SEQUENCE attribute is its whole DER encoding.
    const auto* value = static_cast<const ASN1_STRING*>(
        CMS_signed_get0_data_by_OBJ(signerInfo, opus.get(), -3, V_ASN1_SEQUENCE));
    if (value != nullptr) {
      decodeOpusInfo(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                      static_cast<size_t>(ASN1_STRING_length(value))),
                     result);
    }
  }
  result.issuerName = simpleDisplayName(X509_get_issuer_name(signer));
  result.subjectName = simpleDisplayName(X509_get_subject_name(signer));
  result.serialNumber = serialBytes(X509_get0_serialNumber(signer));
  info = std::move(result);
  ERR_clear_error();
  return true;
}

bool queryFileSignature(const char16_t* path, FileSignatureInformation& info) {
  std::string der;
  if (!readSignature(path, der)) {
    return false;
  }
  return parseSignatureInformation(reinterpret_cast<const uint8_t*>(der.data()), der.size(), info);
}

}  // namespace kes::securityUtil
