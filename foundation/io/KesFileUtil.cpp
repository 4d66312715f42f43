#include "KesFileUtil.h"

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesElfVersionNote.h"
#include "KesUnicode.h"

namespace kes::fileUtil {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close (a delayed write error).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

KesString fromNative(std::string_view text) {
  std::u16string wide;
  unicode::utf8ToUtf16(text, wide);
  return KesString(wide.c_str());
}

// Reads until the end of the file, whatever its reported size (files of /proc report
// none), never beyond the limit.
bool readAll(int fd, std::string& out) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    return false;
  }
  if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) > kMaxWholeFileBytes) {
    return false;
  }
  out.clear();
  out.reserve(static_cast<size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
  char chunk[65536];
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (out.size() + static_cast<size_t>(got) > kMaxWholeFileBytes) {
      return false;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
}

bool readFile(const char16_t* path, std::string& out) {
  const std::string native = nativePath(path);
  if (native.empty()) {
    return false;
  }
  FileDescriptor fd(open(native.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && readAll(fd.get(), out);
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// UTF-16 little-endian code units up to the first NUL; an odd last byte is dropped.
std::u16string fromUtf16Le(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t ch = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (ch == 0) {
      break;
    }
    text.push_back(ch);
  }
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool hasUtf8Mark(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
         static_cast<unsigned char>(bytes[1]) == 0xBB &&
         static_cast<unsigned char>(bytes[2]) == 0xBF;
}

}  // namespace

std::string nativePath(const char16_t* path) {
  if (path == nullptr) {
    return {};
  }
  return unicode::utf16ToUtf8(std::u16string_view(path));
}

bool readFileAllBytes(const char16_t* path, KesBuffer& out) {
  std::string bytes;
  if (!readFile(path, bytes)) {
    return false;
  }
  if (bytes.empty()) {
    out.Clear();
  } else {
    out.Assign(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return true;
}

bool readFileAllText(const char16_t* path, KesString& out, KesFileEncoding encoding) {
  std::string data;
  if (!readFile(path, data)) {
    return false;
  }
  std::string_view bytes(data);
  const unsigned char first = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
  if (encoding == KesFileEncodingAuto) {
    if (first == 0xEF) {
      encoding = KesFileEncodingUTF8;
    } else if (first == 0xFF || first == 0xFE) {
      encoding = KesFileEncodingUnicode;
    } else {
      encoding = KesFileEncodingAnsi;
    }
  }
  std::u16string text;
  switch (encoding) {
    case KesFileEncodingAnsi:
      unicode::ansiToUtf16(bytes, text);
      break;
    case KesFileEncodingUTF8:
      if (hasUtf8Mark(bytes)) {
        bytes.remove_prefix(3);
      }
      unicode::utf8ToUtf16(bytes, text);
      break;
    case KesFileEncodingUnicode:
      if (first == 0xFF || first == 0xFE) {
        bytes.remove_prefix(bytes.size() < 2 ? bytes.size() : 2);
      }
      text = fromUtf16Le(bytes);
      break;
    default:
      return true;
  }
  out = KesString(text.c_str());
  return true;
}

bool writeFileAllText(const char16_t* path, const KesString& text, KesFileEncoding encoding) {
  std::string bytes;
  switch (encoding) {
    case KesFileEncodingAnsi:
      unicode::utf16ToAnsi(text.Str(), bytes);
      break;
    case KesFileEncodingUTF8:
      bytes = "\xEF\xBB\xBF";
      bytes += text.ToUtf8();
      break;
    case KesFileEncodingUnicode:
      bytes.reserve(2 + text.Str().size() * 2);
      bytes = "\xFF\xFE";
      for (char16_t ch : text.Str()) {
        bytes.push_back(static_cast<char>(ch & 0xff));
        bytes.push_back(static_cast<char>(ch >> 8));
      }
      break;
    default:
      return false;
  }
  const std::string native = nativePath(path);
  if (native.empty()) {
    return false;
  }
  FileDescriptor fd(open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    return false;
  }
  const bool written = writeAll(fd.get(), bytes.data(), bytes.size());
  return fd.Close() && written;
}

bool retrieveExecutableFileVersion(const char16_t* path,
                                   KesString& version,
                                   uint16_t& major,
                                   uint16_t& minor,
                                   uint16_t& build,
                                   uint16_t& revision) {
  const std::string native = nativePath(path);
  if (native.empty()) {
    return false;
  }
  FileDescriptor fd(open(native.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  const int handle = fd.get();
  const elfNote::ReadAt read = [handle](uint64_t offset, void* out, size_t size) {
    char* to = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t got = pread(handle, to, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      to += got;
      offset += static_cast<uint64_t>(got);
      size -= static_cast<size_t>(got);
    }
    return true;
  };
  elfNote::KesVersionStamp stamp{};
  if (!elfNote::findVersionNote(read, static_cast<uint64_t>(info.st_size), stamp)) {
    return false;
  }
  major = stamp.fileVersion[0];
  minor = stamp.fileVersion[1];
  build = stamp.fileVersion[2];
  revision = stamp.fileVersion[3];
  version.Format(u"%d.%d.%d.%d", major, minor, build, revision);
  return true;
}

bool md5OfFile(const char16_t* path, KesString& md5) {
  md5.Empty();
  const std::string native = nativePath(path);
  if (native.empty()) {
    return false;
  }
  FileDescriptor fd(open(native.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return false;
  }
  std::vector<char> chunk(1 << 16);
  while (true) {
    const ssize_t got = read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(got)) != 1) {
      return false;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return false;
  }
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    md5.AppendChar(kDigits[digest[i] >> 4]);
    md5.AppendChar(kDigits[digest[i] & 0x0f]);
  }
  return true;
}

bool listFileOfFolder(const char16_t* folder,
                      bool recursive,
                      KesArray<KesString>& folders,
                      KesArray<KesString>& files) {
  struct Pending {
    std::string native;  // the folder to open
    std::string prefix;  // its relative name and "/" (empty for the top)
  };
  std::string top = nativePath(folder);
  if (top.empty()) {
    return false;
  }
  DirHandle first(opendir(top.c_str()));
  if (!first) {
    return false;
  }
  if (top.back() != '/') {
    top += '/';
  }
  // Depth first: a folder's subfolders are pushed in reverse, so the first of them is
  // listed completely (with its own subfolders) before the second.
  std::vector<Pending> stack;
  DirHandle dir = std::move(first);
  Pending current{top, std::string()};
  while (true) {
    if (dir) {
      std::vector<Pending> subfolders;
      while (dirent* entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
          continue;
        }
        const std::string relative = current.prefix + std::string(name);
        const std::string full = current.native + std::string(name);
        bool isFolder = entry->d_type == DT_DIR;
        bool enter = isFolder;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
          struct stat info {};
          struct stat link {};
          isFolder = stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
          enter = isFolder && lstat(full.c_str(), &link) == 0 && S_ISDIR(link.st_mode);
        }
        if (isFolder) {
          folders.Add(fromNative(relative));
          if (recursive && enter) {
            subfolders.push_back({full + '/', relative + '/'});
          }
        } else {
          files.Add(fromNative(relative));
        }
      }
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
        stack.push_back(std::move(*it));
      }
    }
    if (stack.empty()) {
      return true;
    }
    current = std::move(stack.back());
    stack.pop_back();
    // A subfolder that cannot be opened (permissions, removed meanwhile) is skipped.
    dir.reset(opendir(current.native.c_str()));
  }
}

KesString executableFolder() {
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t size = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (size < 0) {
      return KesString();
    }
    if (static_cast<size_t>(size) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(size));
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos) {
        return KesString();
      }
      path.resize(slash == 0 ? 1 : slash);
      return fromNative(path);
    }
    if (buffer.size() >= 65536) {
      return KesString();
    }
    buffer.resize(buffer.size() * 2);
  }
}

KesString absolutePathFrom(const char16_t* path) {
  if (path != nullptr && path[0] == u'/') {
    return KesString(path);
  }
  KesString result = executableFolder();
  if (result.IsEmpty() || result.Str().back() != u'/') {
    result.AppendChar(u'/');
  }
  if (path != nullptr) {
    result.Append(path);
  }
  return result;
}

}  // namespace kes::fileUtil
