/*
 * Tests securityUtil against certificates made at run time. The fixture builds a self-signed root
 * and a code-signing certificate issued by it, writes the root to a PEM file and creates a file in
 * a temporary folder. signFile then signs that file with OpenSSL's CMS API into "name.p7s". tlv
 * and bmp hand-build the DER of an SpcSpOpusInfo attribute so that decoding can be checked field
 * by field. The failure cases reset the file and remove its signature before each preparation, so
 * no case depends on another.
 */
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KesSecurityUtil.h"
#include "KesTestSupport.h"

namespace kes {
namespace {

using test::wide;

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A private key together with the certificate for its public key, both freed along with the
// Identity.
struct Identity {
  Key key;
  Cert cert;
};

// Encodes one DER element: the short length form below 128, else 0x82 with two length bytes. It
// suits contents below 65536 bytes.
std::string tlv(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 128) {
    out.push_back(static_cast<char>(contents.size()));
  } else {
    out.push_back('\x82');
    out.push_back(static_cast<char>(contents.size() >> 8));
    out.push_back(static_cast<char>(contents.size() & 0xff));
  }
  return out + contents;
}

// Emits big-endian UTF-16 units, the byte order decodeSpcString reads.
std::string bmp(const std::u16string& text) {
  std::string out;
  for (char16_t ch : text) {
    out.push_back(static_cast<char>(ch >> 8));
    out.push_back(static_cast<char>(ch & 0xff));
  }
  return out;
}

// The context names issuer and subject certificates so that values such as "hash" for the key
// identifier can be computed without a configuration database.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for |commonName|, signed by |issuer| or by itself.
Identity makeIdentity(const char* commonName,
                      const Identity* issuer,
                      const char* extendedKeyUsage,
                      long serial,
                      long validSeconds = 3600) {
  Identity identity;
  // Each identity gets a fresh P-256 key.
  identity.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  identity.cert.reset(X509_new());
  X509* cert = identity.cert.get();
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until |validSeconds| from now. A negative value such as -60 gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), validSeconds);
  X509_set_pubkey(cert, identity.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quillon Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer, the certificate names and signs itself and becomes a CA that may sign
  // certificates. An issued certificate is marked as no CA.
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (issuer == nullptr) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,digitalSignature");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
  }
  // An identity without extended key usage, like the root, passes allowsCodeSigning.
  if (extendedKeyUsage != nullptr) {
    addExtension(cert, issuerCert, NID_ext_key_usage, extendedKeyUsage);
  }
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  X509_sign(cert, issuer ? issuer->key.get() : identity.key.get(), EVP_sha256());
  return identity;
}

void writePem(const std::string& path, const std::vector<X509*>& certs) {
  // Writes each certificate as a PEM block, the form X509_STORE_load_file reads.
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  for (X509* cert : certs) {
    PEM_write_X509(file, cert);
  }
  std::fclose(file);
}

enum class Form { Detached, Embedded };

// Signs |path| into "path.p7s", with the opus attribute when |opus| is not empty.
void signFile(const std::string& path,
              const Identity& signer,
              const std::string& opus,
              Form form = Form::Detached) {
  BIO* content = BIO_new_file(path.c_str(), "rb");
  ASSERT_NE(content, nullptr);
  // CMS_PARTIAL defers signing to CMS_final so the signer and its opus attribute can be added
  // first. CMS_BINARY keeps the content bytes unchanged, as verify expects.
  unsigned flags = CMS_BINARY | CMS_PARTIAL;
  if (form == Form::Detached) {
    flags |= CMS_DETACHED;
  }
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  ASSERT_NE(cms, nullptr);
  CMS_SignerInfo* info =
      CMS_add1_signer(cms, signer.cert.get(), signer.key.get(), EVP_sha256(), flags);
  ASSERT_NE(info, nullptr);
  if (!opus.empty()) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.12", 1);
    // The attribute value is the complete DER of the SEQUENCE, the form parseSignatureInformation
    // reads back.
    ASSERT_EQ(CMS_signed_add1_attr_by_OBJ(info, oid, V_ASN1_SEQUENCE, opus.data(),
                                          static_cast<int>(opus.size())),
              1);
    ASN1_OBJECT_free(oid);
  }
  ASSERT_EQ(CMS_final(cms, content, nullptr, flags), 1);
  BIO* out = BIO_new_file((path + ".p7s").c_str(), "wb");
  // The signature is written as DER, as readSignature expects.
  ASSERT_EQ(i2d_CMS_bio(out, cms), 1);
  BIO_free(out);
  BIO_free(content);
  CMS_ContentInfo_free(cms);
}

class SecurityUtilTest : public ::testing::Test {
 protected:
  // Serial 0x8301 has its top content bit set, which the serial test relies on.
  SecurityUtilTest()
      : root_(makeIdentity("Quillon Test Root", nullptr, nullptr, 1)),
        signer_(makeIdentity("Quillon Signing", &root_, "codeSigning", 0x8301)) {
    file_ = folder_ / "QnUpdate.exe";
    test::writeBytes(file_, std::string(100000, 'p') + "\r\n\0end");
    trusted_ = folder_ / "trusted.pem";
    writePem(trusted_, {root_.cert.get()});
  }

  // Trusts only the test root in trusted.pem.
  bool check() const { return securityUtil::checkFileSignatureExists(wide(file_), wide(trusted_)); }

  test::TempFolder folder_;
  Identity root_;
  Identity signer_;
  std::string file_;
  std::string trusted_;
};

TEST_F(SecurityUtilTest, ASignatureOfATrustedSignerVerifies) {
  signFile(file_, signer_, "");
  EXPECT_TRUE(check());
  // The root signing for itself is trusted as well.
  signFile(file_, root_, "");
  EXPECT_TRUE(check());
}

TEST_F(SecurityUtilTest, EverythingElseFails) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // Each identity differs from signer_ in one respect: key usage, expiry, or an unrelated root.
  const Identity serverOnly = makeIdentity("Web Server", &root_, "serverAuth", 3);
  const Identity expired = makeIdentity("Old Signing", &root_, "codeSigning", 4, -60);
  const Identity stranger = makeIdentity("Stranger Root", nullptr, nullptr, 5);
  const Case cases[] = {
      {"unsigned", [] {}},
      {"changed after signing",
       [&] {
         // The signature covers the old bytes, so appending one byte breaks the digest.
         signFile(file_, signer_, "");
         test::writeBytes(file_, test::readBytes(file_) + "x");
       }},
      {"garbage signature", [&] { test::writeBytes(file_ + ".p7s", std::string(600, '\x30')); }},
      {"empty signature", [&] { test::writeBytes(file_ + ".p7s", ""); }},
      {"oversized signature",
       [&] {
         // One byte over the limit makes readSignature refuse before any parsing.
         test::writeBytes(file_ + ".p7s", std::string(securityUtil::kMaxSignatureBytes + 1, 0));
       }},
      {"not for code signing", [&] { signFile(file_, serverOnly, ""); }},
      {"expired signer", [&] { signFile(file_, expired, ""); }},
      {"untrusted signer", [&] { signFile(file_, stranger, ""); }},
      {"content embedded, not detached", [&] { signFile(file_, signer_, "", Form::Embedded); }},
  };
  const std::string original = test::readBytes(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the original bytes with no signature file.
    test::writeBytes(file_, original);
    std::remove((file_ + ".p7s").c_str());
    c.prepare();
    EXPECT_FALSE(check());
  }
  // The system's trust store does not know the test root.
  test::writeBytes(file_, original);
  signFile(file_, signer_, "");
  EXPECT_TRUE(check());
  EXPECT_FALSE(securityUtil::checkFileSignatureExists(wide(file_)));
  // A null PEM path does not fall back to the system store.
  EXPECT_FALSE(securityUtil::checkFileSignatureExists(wide(file_), nullptr));
  // A PEM file that cannot be loaded fails verification.
  EXPECT_FALSE(securityUtil::checkFileSignatureExists(wide(file_), wide(folder_ / "missing.pem")));
}

TEST_F(SecurityUtilTest, SignerDetailsComeFromTheCertificateAndTheOpusInfo) {
  // programName: unicode; moreInfo: a file link; publisherInfo: a URL.
  const std::string opus = tlv(0x30, tlv(0xA0, tlv(0x80, bmp(u"Quillon 桌面版"))) +
                                         tlv(0xA1, tlv(0xA2, tlv(0x81, "more.txt"))) +
                                         tlv(0xA2, tlv(0x80, "https://publisher.example/quillon")));
  // moreInfo wraps the file choice [2] around an ascii SpcString [1]. publisherInfo holds the url
  // choice [0] directly.
  signFile(file_, signer_, opus);
  FileSignatureInformation info;
  ASSERT_TRUE(securityUtil::queryFileSignature(wide(file_), info));
  EXPECT_EQ(info.programName, u"Quillon 桌面版");
  EXPECT_EQ(info.moreInfoLink, u"more.txt");
  EXPECT_EQ(info.publisherLink, u"https://publisher.example/quillon");
  // Both names are common names, the first kind simpleDisplayName tries.
  EXPECT_EQ(info.issuerName, u"Quillon Test Root");
  EXPECT_EQ(info.subjectName, u"Quillon Signing");
  // 0x8301 is stored as 00 83 01 and read least significant byte first.
  ASSERT_EQ(info.serialNumber.Size(), 3u);
  EXPECT_EQ(info.serialNumber[0], 0x01);
  EXPECT_EQ(info.serialNumber[1], 0x83);
  EXPECT_EQ(info.serialNumber[2], 0x00);

  // Without the attribute the links stay empty; a damaged attribute is ignored.
  for (const std::string& attribute : {std::string(), tlv(0x30, "\xA0\x7f")}) {
    // The root signs for itself here, so subject and issuer match. The damaged attribute claims
    // 127 bytes that are missing, so decoding stops at once.
    signFile(file_, root_, attribute);
    FileSignatureInformation plain;
    // A stale field shows that a successful query replaces |info| whole.
    plain.programName = KesString(u"stale");
    ASSERT_TRUE(securityUtil::queryFileSignature(wide(file_), plain));
    EXPECT_TRUE(plain.programName.IsEmpty());
    EXPECT_TRUE(plain.publisherLink.IsEmpty());
    EXPECT_EQ(plain.subjectName, u"Quillon Test Root");
    EXPECT_EQ(plain.issuerName, u"Quillon Test Root");
  }

  // With no signature file, the query fails and leaves |info| as it was.
  std::remove((file_ + ".p7s").c_str());
  FileSignatureInformation untouched;
  untouched.subjectName = KesString(u"unchanged");
  EXPECT_FALSE(securityUtil::queryFileSignature(wide(file_), untouched));
  EXPECT_EQ(untouched.subjectName, u"unchanged");
}

}  // namespace
}  // namespace kes
