/*
 * Tests a cursor-style XML document: FindElement moves a current position among siblings,
 * IntoElement and OutOfElement step down and up, and FindChildElement walks a separate child
 * position under the current element that ResetChildPos rewinds. SetChildData writes into the
 * current element, and GetDoc serializes it so the text can be loaded again. SetDoc and LoadFile
 * either load the text or leave nothing to find.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "KesXmlDocument.h"

namespace kes {
namespace {

// Puts a sibling with another tag between two modules and adds a non-ASCII attribute, a backslash
// in a path and mixed text and CDATA, so one document covers tag filtering and data joining.
constexpr char16_t kModules[] =
    u"<?xml version=\"1.0\"?>\n"
    u"<framework>\n"
    u"  <module name=\"KesmSignIn\" path=\"libKesmSignIn.so\"/>\n"
    u"  <other name=\"skip\"/>\n"
    u"  <module name=\"中文\" path=\"a\\b.so\">text<![CDATA[ & more]]></module>\n"
    u"</framework>\n";

TEST(KesXmlDocumentTest, WalksElementsAndReadsAttributes) {
  KesXmlDocument doc;
  ASSERT_TRUE(doc.SetDoc(kModules));
  EXPECT_FALSE(doc.FindElement(u"missing"));
  ASSERT_TRUE(doc.FindElement(u"framework"));
  ASSERT_TRUE(doc.IntoElement());
  ASSERT_TRUE(doc.FindElement(u"module"));
  EXPECT_EQ(doc.GetAttribute(u"name"), u"KesmSignIn");
  EXPECT_EQ(doc.GetAttribute(u"absent"), u"");
  ASSERT_TRUE(doc.FindElement(u"module"));  // skips <other>
  EXPECT_EQ(doc.GetTagName(), u"module");
  EXPECT_EQ(doc.GetAttribute(u"name"), u"中文");
  EXPECT_EQ(doc.GetAttribute(u"path"), u"a\\b.so");
  // GetData joins the plain text and the CDATA section into "text & more", with the ampersand left
  // unescaped.
  EXPECT_EQ(doc.GetData(), u"text & more");
  EXPECT_FALSE(doc.FindElement());
  EXPECT_EQ(doc.GetAttribute(u"name"), u"中文");  // a failed find keeps the position
  ASSERT_TRUE(doc.OutOfElement());
  EXPECT_EQ(doc.GetTagName(), u"framework");
  // framework has no parent element, so stepping out of it fails.
  EXPECT_FALSE(doc.OutOfElement());
}

TEST(KesXmlDocumentTest, ChildPositionRestartsOnReset) {
  KesXmlDocument doc;
  ASSERT_TRUE(doc.SetDoc(u"<Tav><B Resource=\"x\"/><A Cut=\"NH\">one</A><A>two</A></Tav>"));
  ASSERT_TRUE(doc.FindElement(u"Tav"));
  // The first A matched comes after B, so FindChildElement passes over children whose tag differs.
  ASSERT_TRUE(doc.FindChildElement(u"A"));
  EXPECT_EQ(doc.GetChildAttribute(u"Cut"), u"NH");
  EXPECT_EQ(doc.GetChildData(), u"one");
  ASSERT_TRUE(doc.FindChildElement(u"A"));
  EXPECT_EQ(doc.GetChildData(), u"two");
  EXPECT_FALSE(doc.FindChildElement(u"B"));  // B lies behind the child position
  doc.ResetChildPos();
  ASSERT_TRUE(doc.FindChildElement(u"B"));
  EXPECT_EQ(doc.GetChildTagName(), u"B");
  EXPECT_EQ(doc.GetChildAttribute(u"Resource"), u"x");
}

TEST(KesXmlDocumentTest, WritesChildrenInOrderAndReplacesText) {
  KesXmlDocument doc;
  ASSERT_TRUE(doc.SetDoc(u"<root></root>"));
  ASSERT_TRUE(doc.FindElement(u"root"));
  EXPECT_TRUE(doc.SetChildData(u"updateVersionNumber", KesString(u"1002")));
  EXPECT_TRUE(doc.SetChildData(u"description", KesString(u"a<b & \"c\"")));
  // Setting a child that already exists replaces its text in place, so updateVersionNumber stays
  // first in the output and holds 1003.
  EXPECT_TRUE(doc.SetChildData(u"updateVersionNumber", KesString(u"1003")));
  EXPECT_TRUE(doc.SetChildData(u"empty", KesString()));
  // A name with a space, or an empty name, is refused and writes nothing, as the expected text
  // shows.
  EXPECT_FALSE(doc.SetChildData(u"bad name", KesString(u"x")));
  EXPECT_FALSE(doc.SetChildData(u"", KesString(u"x")));
  // In element text, < and & are escaped while double quotes stay literal, and an empty value
  // still writes an open and close tag pair.
  const KesString text = doc.GetDoc();
  EXPECT_EQ(text,
            u"<root><updateVersionNumber>1003</updateVersionNumber>"
            u"<description>a&lt;b &amp; \"c\"</description><empty></empty></root>");

  KesXmlDocument back;
  ASSERT_TRUE(back.SetDoc(text.GetString()));
  ASSERT_TRUE(back.FindElement(u"root"));
  ASSERT_TRUE(back.FindChildElement(u"description"));
  EXPECT_EQ(back.GetChildData(), u"a<b & \"c\"");
}

TEST(KesXmlDocumentTest, RefusesMalformedAndHostileDocuments) {
  struct Case {
    const char* name;
    std::u16string text;
    bool loads;
  };
  // 300 nested a elements must be refused while 200 load, so the nesting limit lies between the
  // two.
  std::u16string deep;
  for (int i = 0; i < 300; ++i) {
    deep += u"<a>";
  }
  for (int i = 0; i < 300; ++i) {
    deep += u"</a>";
  }
  std::u16string shallowEnough;
  for (int i = 0; i < 200; ++i) {
    shallowEnough += u"<a>";
  }
  for (int i = 0; i < 200; ++i) {
    shallowEnough += u"</a>";
  }
  // The oversized case pads one attribute with kMaxDocumentBytes characters, so the whole text is
  // longer than that constant.
  const Case cases[] = {
      {"unclosed", u"<root><a></root>", false},
      {"garbage", u"not xml at all <", false},
      {"empty", u"", false},
      {"too deep", deep, false},
      {"deep but within the limit", shallowEnough, true},
      {"oversized", u"<r a=\"" + std::u16string(KesXmlDocument::kMaxDocumentBytes, u'x') + u"\"/>",
       false},
      {"entity definitions are not expanded",
       u"<!DOCTYPE r [<!ENTITY e \"&e;&e;\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       u"<r a=\"&e;\">&x;</r>",
       true},
  };
  for (const Case& c : cases) {
    KesXmlDocument doc;
    EXPECT_EQ(doc.SetDoc(c.text.c_str()), c.loads) << c.name;
    if (!c.loads) {
      EXPECT_FALSE(doc.FindElement()) << c.name;
    }
  }
  KesXmlDocument doc;
  // cases[6] is the DOCTYPE case: its entity references come back as literal text, neither
  // expanded nor read from the named file.
  ASSERT_TRUE(doc.SetDoc(cases[6].text.c_str()));
  ASSERT_TRUE(doc.FindElement(u"r"));
  EXPECT_EQ(doc.GetAttribute(u"a"), u"&e;");
  EXPECT_EQ(doc.GetData(), u"&x;");
}

TEST(KesXmlDocumentTest, LoadsFilesInTheirDeclaredEncoding) {
  // mkstemp replaces the trailing XXXXXX in place, so path names the created file. The descriptor
  // is closed because the stream reopens the file by name.
  char path[] = "/tmp/kesxmlXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // UTF-16 with a byte-order mark.
    std::ofstream out(path, std::ios::binary);
    // The char16_t units are written raw, so the file is UTF-16 in host byte order and starts with
    // a byte-order mark.
    const std::u16string text = u"\uFEFF<root><v>中</v></root>";
    out.write(reinterpret_cast<const char*>(text.data()),
              static_cast<std::streamsize>(text.size() * 2));
  }
  KesXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(KesString(path, KesStringEncodingUTF8)));
  ASSERT_TRUE(doc.FindElement(u"root"));
  ASSERT_TRUE(doc.FindChildElement(u"v"));
  EXPECT_EQ(doc.GetChildData(), u"中");
  std::remove(path);
  // Once the file is removed, loading fails and the earlier content is gone as well, so
  // FindElement fails too.
  EXPECT_FALSE(doc.LoadFile(KesString(path, KesStringEncodingUTF8)));
  EXPECT_FALSE(doc.FindElement());
}

}  // namespace
}  // namespace kes
