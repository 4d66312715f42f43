// KesBuffer: an owned byte buffer with Base64 and hexadecimal forms.
//
// Freshly allocated bytes are always zero. A buffer that was never allocated or was
// cleared has no data (null pointer) and size 0. Copies are deep; a move leaves the
// source empty.
//
// Thread: none; a buffer is used by one thread at a time.

#pragma once

#include <cstdint>

#include "KesObject.h"

namespace kes {

class KesString;

class KES_EXPORT KesBuffer : public KesObject {
 public:
  KesBuffer() = default;
  explicit KesBuffer(unsigned size);
  KesBuffer(const char* data, unsigned size);
  KesBuffer(const unsigned char* data, unsigned size);
  KesBuffer(const KesBuffer& other);
  KesBuffer(KesBuffer&& other) noexcept;
  ~KesBuffer() override;

  KesBuffer& operator=(const KesBuffer& other);
  KesBuffer& operator=(KesBuffer&& other) noexcept;

  KesString ObjString() const override;
  KesObject* CopyObj() const override;

  // Zero-fills and keeps the bytes when the size is already |size|; otherwise
  // replaces them with |size| zero bytes. Returns the data pointer.
  unsigned char* Allocate(unsigned size);
  void Assign(const void* data, unsigned size);
  // The text's bytes, plus a NUL unless |excludeTerminator|.
  void AssignString(const char* text, bool excludeTerminator);
  void Append(const KesBuffer& other);
  void Swap(KesBuffer& other) noexcept;
  void Clear();
  // Lowers the size without reallocating; false when |size| is not below it.
  bool ShrinkTo(unsigned size);
  // Copies up to |count| bytes from |position|, cut at the end; returns the number.
  int CopyTo(unsigned char* out, int position, int count) const;

  unsigned Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }
  char* GetCharBuffer() { return reinterpret_cast<char*>(data_); }
  const char* GetCharBuffer() const { return reinterpret_cast<const char*>(data_); }
  unsigned char* GetByteBuffer() { return data_; }
  const unsigned char* GetByteBuffer() const { return data_; }
  operator char*() { return GetCharBuffer(); }
  operator const char*() const { return GetCharBuffer(); }
  operator unsigned char*() { return data_; }
  operator const unsigned char*() const { return data_; }
  unsigned char operator[](unsigned index) const { return data_[index]; }

  KesString GetBase64() const;
  // Decodes Base64, skipping every character outside the alphabet.
  void FromBase64(const KesString& text);
  // Two upper-case digits per byte, no separators.
  KesString GetHexString() const;
  // length / 2 bytes; a final odd digit is ignored. A character that is not a
  // hexadecimal digit counts as 0.
  void FromHex(const KesString& text);

 private:
  uint32_t size_ = 0;
  unsigned char* data_ = nullptr;
};

}  // namespace kes
