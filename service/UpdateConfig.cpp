/*
 * Converts an update configuration to and from its XML form, and supplies checks used when naming
 * and finding a verified package. ToXml builds a "root" element with one child per field and
 * writes integers in decimal. FromXml looks up each child separately, so a missing child leaves
 * that field empty or zero. The remaining functions check version text, test whether a package
 * file may still be present, and map a package type to its file extension.
 */
#include "UpdateConfig.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "KesFileUtil.h"
#include "KesXmlDocument.h"

namespace quil {

using kes::KesString;

namespace {

int toInt(const KesString& text) {
  // wcstol semantics: leading blanks, optional sign, decimal digits; anything else gives 0.
  std::u16string digits;
  const char16_t* p = text.GetString();
  while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') {
    ++p;
  }
  long long value = 0;
  bool negative = false;
  if (*p == u'-' || *p == u'+') {
    negative = *p == u'-';
    ++p;
  }
  while (*p >= u'0' && *p <= u'9') {
    value = value * 10 + (*p - u'0');
    // Digits beyond the int range saturate instead of wrapping: "99999999999" gives 2147483647 and
    // "-99999999999" gives -2147483648, and later digits keep the value clamped.
    if (value > 0x7FFFFFFFLL) {
      value = 0x7FFFFFFFLL + (negative ? 1 : 0);
    }
    ++p;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

KesString UpdateConfig::ToXml() const {
  kes::KesXmlDocument doc;
  doc.SetDoc(u"<root></root>");
  // Selecting the root first makes the following SetChildData calls add children under it.
  doc.FindElement(u"root");
  auto number = [](int value) { return KesString::FormatString(u"%d", value); };
  doc.SetChildData(u"updateVersionNumber", number(updateVersionNumber));
  doc.SetChildData(u"updateVersion", updateVersion);
  doc.SetChildData(u"description", description);
  doc.SetChildData(u"packageUrl", packageUrl);
  doc.SetChildData(u"trigger", trigger);
  doc.SetChildData(u"packageType", packageType);
  doc.SetChildData(u"method", method);
  doc.SetChildData(u"packageMd5", packageMd5);
  doc.SetChildData(u"localPackagePath", localPackagePath);
  doc.SetChildData(u"localCurrentVersionNumber", number(localCurrentVersionNumber));
  doc.SetChildData(u"localCurrentVersion", localCurrentVersion);
  doc.SetChildData(u"localPromptHint", localPromptHint);
  return doc.GetDoc();
}

bool UpdateConfig::FromXml(const KesString& xml, UpdateConfig& out) {
  kes::KesXmlDocument doc;
  if (!doc.SetDoc(xml.GetString()) || !doc.FindElement(u"root")) {
    return false;
  }
  auto child = [&doc](const char16_t* name) {
    // Resetting before each search lets every field be found no matter in what order the children
    // appear.
    doc.ResetChildPos();
    return doc.FindChildElement(name) ? doc.GetChildData() : KesString();
  };
  UpdateConfig config;
  config.updateVersionNumber = toInt(child(u"updateVersionNumber"));
  config.updateVersion = child(u"updateVersion");
  config.description = child(u"description");
  config.packageUrl = child(u"packageUrl");
  config.trigger = child(u"trigger");
  config.packageType = child(u"packageType");
  config.method = child(u"method");
  config.packageMd5 = child(u"packageMd5");
  config.localPackagePath = child(u"localPackagePath");
  config.localCurrentVersionNumber = toInt(child(u"localCurrentVersionNumber"));
  config.localCurrentVersion = child(u"localCurrentVersion");
  config.localPromptHint = child(u"localPromptHint");
  // The output is assigned only after all fields are read, so it stays unchanged when parsing
  // fails.
  out = config;
  return true;
}

bool isPlainVersionText(const KesString& version) {
  const int length = version.GetLength();
  if (length < 1 || length > 32) {
    return false;
  }
  const char16_t* p = version.GetString();
  for (int i = 0; i < length; ++i) {
    if (p[i] == u'.') {
      // Rejects leading, trailing and doubled dots: "1..2" fails at index 2, while "1.2" passes.
      if (i == 0 || i == length - 1 || p[i - 1] == u'.') {
        return false;
      }
    } else if (p[i] < u'0' || p[i] > u'9') {
      return false;
    }
  }
  return true;
}

bool packageFileMayExist(const kes::KesString& path) {
  if (path.IsEmpty()) {
    return false;
  }
  struct stat info {};
  if (stat(kes::fileUtil::nativePath(path.GetString()).c_str(), &info) == 0) {
    // A path that exists but is a directory or other non-regular file counts as absent.
    return S_ISREG(info.st_mode);
  }
  // Only ENOENT and ENOTDIR prove absence; EACCES, for example, returns true.
  return errno != ENOENT && errno != ENOTDIR;
}

const char16_t* packageFileExtension(const kes::KesString& packageType) {
  if (packageType == u"Executable" || packageType == u"Exe") {
    return u".exe";
  }
  if (packageType == u"Zip") {
    return u".zip";
  }
  if (packageType == u"Deb") {
    return u".deb";
  }
  return nullptr;
}

}  // namespace quil
