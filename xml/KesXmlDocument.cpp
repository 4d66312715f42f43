/*
 * Wraps a pugixml document behind a cursor interface. Loading parses bytes under a size bound and
 * a depth bound, and navigation then moves three shared node handles among element nodes only: the
 * level's parent, the current element and a child position. Loading from text or from a file goes
 * through State::Load, which resets the position whether or not the parse succeeds. FindElement,
 * IntoElement and OutOfElement move through levels; FindChildElement scans the current element's
 * children without changing the level. The getters read names, attributes and text at either
 * position, SetChildData is the one writer, and GetDoc serializes the result.
 */
#include "KesXmlDocument.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "KesUnicode.h"

namespace kes {

namespace {

// Null text becomes an empty string, so null is never passed on to the conversion.
std::string toUtf8(const char16_t* text) {
  return text == nullptr ? std::string() : unicode::utf16ToUtf8(std::u16string_view(text));
}

// Element depth of the parsed tree, walked without recursion; stops counting at |limit|.
bool withinDepth(const pugi::xml_node& root, int limit) {
  // A pre-order walk of every node, text nodes included, with depth counting levels below root; a
  // tree with limit + 1 levels is refused as soon as its deepest node is reached.
  pugi::xml_node node = root.first_child();
  int depth = 1;
  while (node) {
    if (depth > limit) {
      return false;
    }
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    // Climbs while the node is the last of its siblings, and reaching root means the whole tree
    // was seen; for <a><b/></a>, b is at depth 2, then the climb passes a at depth 1 and ends at
    // the document at depth 0.
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
      if (node == root) {
        return true;
      }
    }
    if (node) {
      node = node.next_sibling();
    }
  }
  return true;
}

bool isNameStart(unsigned char c) {
  // Any byte of 0x80 or above is accepted, so multi-byte UTF-8 characters pass without being
  // decoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// So a-1 and ns:item pass, while an empty name, 1a and a b fail.
bool isValidName(const std::string& name) {
  if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (const unsigned char c : name) {
    if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

pugi::xml_node nextElement(pugi::xml_node from, const std::string* name) {
  for (; from; from = from.next_sibling()) {
    // Non-element nodes such as text and comments are skipped; a null name matches any element.
    if (from.type() == pugi::node_element && (name == nullptr || *name == from.name())) {
      return from;
    }
  }
  return {};
}

pugi::xml_node firstElementChild(const pugi::xml_node& parent, const std::string* name) {
  return nextElement(parent.first_child(), name);
}

KesString dataOf(const pugi::xml_node& element) {
  if (!element) {
    return KesString();
  }
  std::string text;
  // Only direct text and character-data children count: <a>x<b>y</b>z</a> gives xz.
  for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      text += n.value();
    }
  }
  return KesString::FromUtf8(text.c_str());
}

KesString attributeOf(const pugi::xml_node& element, const char16_t* name) {
  if (!element || name == nullptr) {
    return KesString();
  }
  // pugixml returns an empty value for a missing attribute, so absent and empty attributes read
  // alike.
  return KesString::FromUtf8(element.attribute(toUtf8(name).c_str()).value());
}

}  // namespace

// The three handles must point into doc; Load and Reset keep them so by resetting the position
// whenever the document changes.
struct KesXmlDocument::State {
  pugi::xml_document doc;
  pugi::xml_node parent;   // the level: children of this node
  pugi::xml_node current;  // the current element at the level, or none
  pugi::xml_node child;    // the child position under |current|, or none

  bool Load(const void* data, size_t size, pugi::xml_encoding encoding) {
    doc.reset();
    // The size is checked before parsing, so oversized input is never parsed.
    bool ok = size <= kMaxDocumentBytes;
    if (ok) {
      const pugi::xml_parse_result result =
          doc.load_buffer(data, size, pugi::parse_default, encoding);
      ok = result && withinDepth(doc, kMaxDepth);
    }
    // On any failure the document is emptied, so no partly accepted tree is left behind.
    if (!ok) {
      doc.reset();
    }
    Reset();
    return ok;
  }

  void Reset() {
    parent = doc;
    current = pugi::xml_node();
    child = pugi::xml_node();
  }
};

KesXmlDocument::KesXmlDocument() : state_(std::make_unique<State>()) {
  // Points the level at the empty document, so navigation before any load simply finds nothing.
  state_->Reset();
}

KesXmlDocument::~KesXmlDocument() = default;

bool KesXmlDocument::SetDoc(const char16_t* text) {
  const std::string utf8 = toUtf8(text);
  return state_->Load(utf8.data(), utf8.size(), pugi::encoding_utf8);
}

bool KesXmlDocument::LoadFile(const KesString& path) {
  std::ifstream in(path.ToUtf8(), std::ios::binary);
  if (!in) {
    // A file that cannot be opened still empties the document and resets the position, as a failed
    // parse would.
    state_->Load("", 0, pugi::encoding_utf8);
    return false;
  }
  std::string bytes;
  char piece[65536];
  // The last partial read fails but still has a positive gcount, so its bytes are appended before
  // the loop ends.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<size_t>(in.gcount()));
    // Reading stops just past the limit, at most one 64 KiB piece over the 8 MiB bound, and Load
    // then refuses the buffer without the rest of the file being read.
    if (bytes.size() > kMaxDocumentBytes) {
      break;
    }
  }
  return state_->Load(bytes.data(), bytes.size(), pugi::encoding_auto);
}

KesString KesXmlDocument::GetDoc() const {
  std::ostringstream out;
  // Raw output without indentation, with empty elements written as an open and a close tag, such
  // as <a></a>.
  state_->doc.save(
      out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
      pugi::encoding_utf8);
  return KesString::FromUtf8(out.str().c_str());
}

void KesXmlDocument::ResetPos() {
  state_->Reset();
}

bool KesXmlDocument::FindElement(const char16_t* name) {
  const std::string wanted = toUtf8(name);
  const std::string* filter = name ? &wanted : nullptr;
  // With a current element the search continues after it; without one it starts at the level's
  // first child. On a miss the position is kept.
  const pugi::xml_node next = state_->current ? nextElement(state_->current.next_sibling(), filter)
                                              : firstElementChild(state_->parent, filter);
  if (!next) {
    return false;
  }
  state_->current = next;
  // The child position belonged to the previous current element, so it is cleared.
  state_->child = pugi::xml_node();
  return true;
}

bool KesXmlDocument::IntoElement() {
  if (!state_->current) {
    return false;
  }
  state_->parent = state_->current;
  // Positions before the first child, so the next FindElement returns the first element inside.
  state_->current = pugi::xml_node();
  state_->child = pugi::xml_node();
  return true;
}

bool KesXmlDocument::OutOfElement() {
  // At the top level there is no element to climb back to.
  if (state_->parent == state_->doc) {
    return false;
  }
  // The element just left becomes current again, so a following FindElement continues with its
  // next sibling.
  state_->current = state_->parent;
  state_->parent = state_->parent.parent();
  state_->child = pugi::xml_node();
  return true;
}

KesString KesXmlDocument::GetTagName() const {
  return state_->current ? KesString::FromUtf8(state_->current.name()) : KesString();
}

KesString KesXmlDocument::GetAttribute(const char16_t* name) const {
  return attributeOf(state_->current, name);
}

KesString KesXmlDocument::GetData() const {
  return dataOf(state_->current);
}

void KesXmlDocument::ResetChildPos() {
  state_->child = pugi::xml_node();
}

bool KesXmlDocument::FindChildElement(const char16_t* name) {
  if (!state_->current) {
    return false;
  }
  const std::string wanted = toUtf8(name);
  const std::string* filter = name ? &wanted : nullptr;
  // The same search as FindElement, one level down; the level and the current element do not move.
  const pugi::xml_node next = state_->child ? nextElement(state_->child.next_sibling(), filter)
                                            : firstElementChild(state_->current, filter);
  if (!next) {
    return false;
  }
  state_->child = next;
  return true;
}

KesString KesXmlDocument::GetChildTagName() const {
  return state_->child ? KesString::FromUtf8(state_->child.name()) : KesString();
}

KesString KesXmlDocument::GetChildAttribute(const char16_t* name) const {
  return attributeOf(state_->child, name);
}

KesString KesXmlDocument::GetChildData() const {
  return dataOf(state_->child);
}

bool KesXmlDocument::SetChildData(const char16_t* name, const KesString& text) {
  const std::string element = toUtf8(name);
  // A null name converts to an empty string and so fails the name check.
  if (!state_->current || !isValidName(element)) {
    return false;
  }
  pugi::xml_node target = firstElementChild(state_->current, &element);
  if (!target) {
    target = state_->current.append_child(element.c_str());
  }
  // Text nodes are collected before removal so the sibling walk never steps through a removed
  // node; element children are kept.
  std::vector<pugi::xml_node> texts;
  for (pugi::xml_node n = target.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      texts.push_back(n);
    }
  }
  for (const pugi::xml_node& n : texts) {
    target.remove_child(n);
  }
  // Empty text leaves the element with no text node at all.
  if (!text.IsEmpty()) {
    target.append_child(pugi::node_pcdata).set_value(text.ToUtf8().c_str());
  }
  state_->child = target;
  return true;
}

}  // namespace kes
