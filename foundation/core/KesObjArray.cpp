/*
 * Implements an array that owns heap copies of KesObject elements, held as raw pointers in a
 * heap-held vector. Every insertion stores a CopyObj() copy, and every removal path deletes the
 * pointers it drops. Copy construction and copy assignment therefore deep-copy through
 * ObjAddArray, while moves only swap the vectors. count_ mirrors the vector size and is refreshed
 * by Recount() at the end of each mutating method, so every new mutation must end the same way.
 */
#include "KesObjArray.h"

#include <algorithm>

#include "KesString.h"

namespace kes {

// The vector is allocated up front so elements_ is never null; a move hands this fresh empty
// vector to the source.
KesObjArray::KesObjArray() : elements_(std::make_unique<std::vector<KesObject*>>()) {}

KesObjArray::KesObjArray(const KesObjArray& other)
    : KesObject(other), elements_(std::make_unique<std::vector<KesObject*>>()) {
  ObjAddArray(other);
}

KesObjArray::KesObjArray(KesObjArray&& other) noexcept
    : elements_(std::make_unique<std::vector<KesObject*>>()) {
  // |other| receives the empty vector and stays usable. count_ is not swapped, so both counts must
  // be resynced.
  elements_.swap(other.elements_);
  Recount();
  other.Recount();
}

KesObjArray::~KesObjArray() {
  RemoveAll();
}

KesObjArray& KesObjArray::operator=(const KesObjArray& other) {
  if (this != &other) {
    // The old copies are deleted before copying so they are not leaked; the self check keeps this
    // from emptying the source first.
    RemoveAll();
    ObjAddArray(other);
  }
  return *this;
}

KesObjArray& KesObjArray::operator=(KesObjArray&& other) noexcept {
  if (this != &other) {
    // The old elements are deleted here rather than handed over, so |other| ends with an empty
    // vector.
    RemoveAll();
    elements_.swap(other.elements_);
    Recount();
    other.Recount();
  }
  return *this;
}

KesString KesObjArray::ObjString() const {
  return KesString::FormatString(u"[KesObjArray: %d]", count_);
}

KesObject* KesObjArray::CopyObj() const {
  return new KesObjArray(*this);
}

void KesObjArray::RemoveAll() {
  for (KesObject* element : *elements_) {
    delete element;
  }
  elements_->clear();
  Recount();
}

void KesObjArray::RemoveAt(int index, int count) {
  // An invalid start or a count below 1 does nothing. The run is clamped to the end: with count_
  // 8, RemoveAt(6, 10) deletes min(10, 2) = 2 elements.
  if (index < 0 || count <= 0 || index >= count_) {
    return;
  }
  const auto first = elements_->begin() + index;
  const auto last = first + std::min(count, count_ - index);
  for (auto it = first; it != last; ++it) {
    // The elements are deleted before erase, because erase drops only the pointers.
    delete *it;
  }
  elements_->erase(first, last);
  Recount();
}

void KesObjArray::ObjAdd(const KesObject* object) {
  // The caller keeps ownership of |object|; only its copy is stored.
  elements_->push_back(object->CopyObj());
  Recount();
}

void KesObjArray::ObjAddArray(const KesObjArray& other) {
  // |other| may be this array: copy the element list first.
  const std::vector<KesObject*> source = *other.elements_;
  elements_->reserve(elements_->size() + source.size());
  for (const KesObject* element : source) {
    elements_->push_back(element->CopyObj());
  }
  Recount();
}

void KesObjArray::ObjInsertAt(const KesObject* object, int index, int count) {
  if (index < 0 || index >= count_ || count < 1) {
    return;
  }
  // Copies are gathered first so a single insert shifts the tail once. For example, index 1 with
  // count 2 on [a, b] gives [a, c, c, b].
  std::vector<KesObject*> copies;
  copies.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    copies.push_back(object->CopyObj());
  }
  elements_->insert(elements_->begin() + index, copies.begin(), copies.end());
  Recount();
}

}  // namespace kes
