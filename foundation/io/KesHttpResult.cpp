/*
 * Defines the three posted content-type texts, and the cookie's text form and copy that the object
 * base class asks for.
 */
#include "KesHttpResult.h"

namespace kes {

const KesString HttpContentTypeOfPlainText(u"plain/text");
const KesString HttpContentTypeOfPlainXml(u"plain/xml");
const KesString HttpContentTypeOfApplicationXFormEncoded(u"application/x-www-form-urlencoded");

KesHttpCookie::~KesHttpCookie() = default;

KesString KesHttpCookie::ObjString() const {
  // For name sid and value 42 this gives "[KesHttpCookie] sid=42".
  return KesString::FormatString(u"[KesHttpCookie] %s=%s", name.GetString(), value.GetString());
}

KesObject* KesHttpCookie::CopyObj() const {
  return new KesHttpCookie(*this);
}

}  // namespace kes
