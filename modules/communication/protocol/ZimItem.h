// ZimItem: what a header item and a body item of a push protocol message have in
// common: the first byte on the wire (a header's key or a body item's type) and a
// read-only view of the value bytes.
//
// An item never owns its bytes: they live in the same block of memory as the item,
// either the block of a standalone item (ZimHeader::Create..., ZimBody::Create...) or
// the block of the message it arrived in. Whoever holds a shared reference to an item
// keeps that block alive, so the view stays valid as long as the reference.
//
// Thread: none; items are immutable and may be read by any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "KesString.h"

namespace kes {

class ZimItem {
 public:
  ZimItem(const ZimItem&) = delete;
  ZimItem& operator=(const ZimItem&) = delete;

  std::span<const uint8_t> Value() const { return {data_, size_}; }
  size_t Size() const { return size_; }

  // The value decoded as UTF-8, whatever the kind of item.
  KesString GetString() const;

 protected:
  // Only the item factories and the message storage make items, which view bytes
  // they do not own.
  struct Token {
    explicit Token() = default;
  };

  ZimItem(uint8_t first, const uint8_t* data, size_t size)
      : first_(first), size_(static_cast<uint32_t>(size)), data_(data) {}
  ~ZimItem() = default;

  // A standalone |T| holding a copy of the value in its own block.
  template <class T>
  static std::shared_ptr<const T> MakeStandalone(uint8_t first, const void* data, size_t size);

  // Same first byte and same value bytes.
  bool SameAs(const ZimItem& other) const;

  uint8_t first_;
  uint32_t size_;
  const uint8_t* data_;

 private:
  friend class ZimMessage;
};

namespace zimStorage {

// Hands std::allocate_shared one block with room for |tail| more bytes after the
// control block and its object, and tells where those bytes begin. The object and
// everything it views in the tail then live and die together, for one allocation.
template <class T>
class TailAllocator {
 public:
  using value_type = T;

  TailAllocator(size_t tail, uint8_t** tailOut) : tail_(tail), tailOut_(tailOut) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& other) noexcept  // NOLINT: rebinding
      : tail_(other.tail_), tailOut_(other.tailOut_) {}

  T* allocate(size_t n) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    const size_t head = (n * sizeof(T) + kAlign - 1) & ~(kAlign - 1);
    auto* block = static_cast<uint8_t*>(::operator new(head + tail_));
    *tailOut_ = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(static_cast<void*>(p)); }

  template <class U>
  bool operator==(const TailAllocator<U>&) const noexcept {
    return true;
  }

 private:
  template <class U>
  friend class TailAllocator;

  size_t tail_;
  // Only read by allocate, which allocate_shared calls before it returns.
  uint8_t** tailOut_;
};

// A shared |T| built from |args| with |tail| bytes of its own behind it; |tailOut|
// receives their address.
template <class T, class... Args>
std::shared_ptr<T> makeSharedWithTail(size_t tail, uint8_t*& tailOut, Args&&... args) {
  return std::allocate_shared<T>(TailAllocator<T>(tail, &tailOut), std::forward<Args>(args)...);
}

}  // namespace zimStorage

template <class T>
std::shared_ptr<const T> ZimItem::MakeStandalone(uint8_t first, const void* data, size_t size) {
  uint8_t* tail = nullptr;
  std::shared_ptr<T> item =
      zimStorage::makeSharedWithTail<T>(size, tail, Token(), first, nullptr, size_t{0});
  if (size > 0) {
    std::memcpy(tail, data, size);
  }
  ZimItem& base = *item;
  base.data_ = tail;
  base.size_ = static_cast<uint32_t>(size);
  return item;
}

}  // namespace kes
