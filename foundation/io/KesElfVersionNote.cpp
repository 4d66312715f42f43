#include "KesElfVersionNote.h"

#include <cstring>
#include <vector>

namespace kes::elfNote {

namespace {

constexpr uint32_t kSectionNote = 7;  // SHT_NOTE
constexpr uint32_t kSegmentNote = 4;  // PT_NOTE

class Reader {
 public:
  Reader(const ReadAt& read, uint64_t size, bool is64, bool bigEndian)
      : read_(read), size_(size), is64_(is64), bigEndian_(bigEndian) {}

  bool Bytes(uint64_t offset, void* out, uint64_t count) const {
    if (offset > size_ || count > size_ - offset) {
      return false;
    }
    return read_(offset, out, static_cast<size_t>(count));
  }
  uint64_t Decode(const unsigned char* p, int width) const {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian_ ? (width - 1 - i) * 8 : i * 8;
      value |= static_cast<uint64_t>(p[i]) << shift;
    }
    return value;
  }
  bool is64() const { return is64_; }

 private:
  const ReadAt& read_;
  uint64_t size_;
  bool is64_;
  bool bigEndian_;
};

// Walks the notes of one note area; |align| is 4 or 8.
bool scanNotes(const Reader& reader,
               uint64_t offset,
               uint64_t size,
               uint64_t align,
               KesVersionStamp& stamp) {
  if (size > kMaxNoteBytes) {
    size = kMaxNoteBytes;
  }
  std::vector<unsigned char> area(static_cast<size_t>(size));
  if (size == 0 || !reader.Bytes(offset, area.data(), size)) {
    return false;
  }
  auto roundUp = [align](uint64_t value) { return (value + align - 1) & ~(align - 1); };
  uint64_t at = 0;
  while (size - at >= 12) {
    const unsigned char* head = area.data() + at;
    const uint64_t nameSize = reader.Decode(head, 4);
    const uint64_t descSize = reader.Decode(head + 4, 4);
    const uint64_t type = reader.Decode(head + 8, 4);
    const uint64_t nameAt = at + 12;
    if (nameSize > size - nameAt) {
      return false;
    }
    const uint64_t descAt = nameAt + roundUp(nameSize);
    if (descAt > size || descSize > size - descAt) {
      return false;
    }
    if (type == kVersionNoteType && nameSize == sizeof(kVersionNoteName) &&
        std::memcmp(area.data() + nameAt, kVersionNoteName, sizeof(kVersionNoteName)) == 0 &&
        descSize >= 8) {
      const unsigned char* desc = area.data() + descAt;
      uint32_t words[4];
      for (int i = 0; i < 4; ++i) {
        // A stamp with the file version only gives it as the product version too.
        const uint64_t index =
            descSize >= 16 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(i % 2);
        words[i] = static_cast<uint32_t>(reader.Decode(desc + index * 4, 4));
      }
      for (int i = 0; i < 2; ++i) {
        stamp.fileVersion[i * 2] = static_cast<uint16_t>(words[i] >> 16);
        stamp.fileVersion[i * 2 + 1] = static_cast<uint16_t>(words[i] & 0xffff);
        stamp.productVersion[i * 2] = static_cast<uint16_t>(words[i + 2] >> 16);
        stamp.productVersion[i * 2 + 1] = static_cast<uint16_t>(words[i + 2] & 0xffff);
      }
      return true;
    }
    const uint64_t next = descAt + roundUp(descSize);
    if (next <= at) {
      return false;
    }
    at = next;
  }
  return false;
}

}  // namespace

bool findVersionNote(const ReadAt& read, uint64_t imageSize, KesVersionStamp& stamp) {
  unsigned char ident[16];
  if (imageSize < sizeof(ident) || !read(0, ident, sizeof(ident)) ||
      std::memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      (ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) {
    return false;
  }
  const Reader reader(read, imageSize, ident[4] == 2, ident[5] == 2);
  const int word = reader.is64() ? 8 : 4;
  // The header fields after e_ident: type, machine, version, entry, phoff, shoff,
  // flags, ehsize, phentsize, phnum, shentsize, shnum, shstrndx.
  unsigned char header[48];
  const uint64_t headerSize = reader.is64() ? 48 : 36;
  if (!reader.Bytes(16, header, headerSize)) {
    return false;
  }
  const unsigned char* p = header + 8 + word;  // past type, machine, version, entry
  const uint64_t phoff = reader.Decode(p, word);
  const uint64_t shoff = reader.Decode(p + word, word);
  p += 2 * word + 4 + 2;  // past phoff, shoff, flags, ehsize
  const uint64_t phentsize = reader.Decode(p, 2);
  const uint64_t phnum = reader.Decode(p + 2, 2);
  const uint64_t shentsize = reader.Decode(p + 4, 2);
  const uint64_t shnum = reader.Decode(p + 6, 2);

  // Section header: name, type, flags, addr, offset, size, link, info, addralign, ...
  const uint64_t sectionNeed = reader.is64() ? 56 : 36;
  if (shoff != 0 && shnum != 0 && shentsize >= sectionNeed) {
    bool anyNotes = false;
    for (uint64_t i = 0; i < shnum && i < kMaxHeaders; ++i) {
      unsigned char section[64];
      if (!reader.Bytes(shoff + i * shentsize, section, sectionNeed)) {
        break;
      }
      if (reader.Decode(section + 4, 4) != kSectionNote) {
        continue;
      }
      anyNotes = true;
      const unsigned char* s = section + 8 + word + word;  // past name, type, flags, addr
      const uint64_t offset = reader.Decode(s, word);
      const uint64_t size = reader.Decode(s + word, word);
      const uint64_t align = reader.Decode(s + 2 * word + 8, word) == 8 ? 8 : 4;
      if (scanNotes(reader, offset, size, align, stamp)) {
        return true;
      }
    }
    if (anyNotes) {
      return false;
    }
  }

  // Program header: type, (64-bit: flags,) offset, vaddr, paddr, filesz, memsz, ...
  const uint64_t segmentNeed = reader.is64() ? 56 : 32;
  if (phoff == 0 || phentsize < segmentNeed) {
    return false;
  }
  for (uint64_t i = 0; i < phnum && i < kMaxHeaders; ++i) {
    unsigned char segment[56];
    if (!reader.Bytes(phoff + i * phentsize, segment, segmentNeed)) {
      return false;
    }
    if (reader.Decode(segment, 4) != kSegmentNote) {
      continue;
    }
    const unsigned char* s = segment + (reader.is64() ? 8 : 4);
    const uint64_t offset = reader.Decode(s, word);
    const uint64_t size = reader.Decode(s + 3 * word, word);
    const uint64_t alignField =
        reader.is64() ? reader.Decode(segment + 48, 8) : reader.Decode(segment + 28, 4);
    if (scanNotes(reader, offset, size, alignField == 8 ? 8 : 4, stamp)) {
      return true;
    }
  }
  return false;
}

bool findVersionNote(const uint8_t* data, size_t size, KesVersionStamp& stamp) {
  const ReadAt read = [data, size](uint64_t offset, void* out, size_t count) {
    if (offset > size || count > size - offset) {
      return false;
    }
    std::memcpy(out, data + offset, count);
    return true;
  };
  return findVersionNote(read, size, stamp);
}

}  // namespace kes::elfNote
