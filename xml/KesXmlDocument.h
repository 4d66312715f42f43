// KesXmlDocument: the in-memory XML document with which the framework reads its module
// list, the UI toolkit reads layouts, and the platform service and the configuration
// module read and write update descriptions.
//
// Navigation keeps a position at one level of the element tree: the current element
// among the children of a parent (the document itself at the top), and a child
// position among the current element's children.
//
//   KesXmlDocument doc;
//   if (doc.SetDoc(text) && doc.FindElement(u"framework")) {
//     doc.IntoElement();
//     while (doc.FindElement(u"module")) {
//       KesString name = doc.GetAttribute(u"name");
//     }
//   }
//
// Documents come from the network too, so loading is bounded: at most kMaxDocumentBytes
// of input and kMaxDepth levels of elements; anything larger, deeper or malformed is
// refused. The parser never expands entities beyond the predefined ones and character
// references, and never reads external resources.
//
// Thread: none; a document is used by one thread at a time.

#pragma once

#include <memory>

#include "KesString.h"

namespace kes {

class KesXmlDocument {
 public:
  static constexpr size_t kMaxDocumentBytes = 8u << 20;
  static constexpr int kMaxDepth = 256;

  KesXmlDocument();
  ~KesXmlDocument();
  KesXmlDocument(const KesXmlDocument&) = delete;
  KesXmlDocument& operator=(const KesXmlDocument&) = delete;

  // Loads a document from wide text or from a file (UTF-8, UTF-16 with a byte-order
  // mark, or the encoding its declaration names). False, with an empty document, when
  // the input is malformed or beyond the limits. The position is reset either way.
  bool SetDoc(const char16_t* text);
  bool LoadFile(const KesString& path);
  // The whole document as text, without a declaration.
  KesString GetDoc() const;

  // Back to the top level, before the first element.
  void ResetPos();

  // Moves to the next element at the current level, the next one named |name| when it
  // is given. False, keeping the position, when there is none.
  bool FindElement(const char16_t* name = nullptr);
  // The current element's children become the level (positioned before the first).
  bool IntoElement();
  // The parent becomes the current element again.
  bool OutOfElement();
  KesString GetTagName() const;
  // The attribute's value; empty when the element or the attribute is absent.
  KesString GetAttribute(const char16_t* name) const;
  // The element's text (its text and character-data children, concatenated).
  KesString GetData() const;

  // The child position under the current element.
  void ResetChildPos();
  // Moves the child position to the next child element (named |name| when given).
  bool FindChildElement(const char16_t* name = nullptr);
  KesString GetChildTagName() const;
  KesString GetChildAttribute(const char16_t* name) const;
  KesString GetChildData() const;

  // Sets the text of the current element's first child named |name|, creating the
  // child at the end when it is missing; the child position moves to it. False when
  // there is no current element or |name| is not a valid element name.
  bool SetChildData(const char16_t* name, const KesString& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kes
