// The log writer: entries travel from any thread to one writer thread through a lock-free
// list (a push costs one compare-and-swap; the writer takes the whole list at once), and the
// writer alone formats, converts and writes them. A sender makes a system call only when the
// writer sleeps, so sending never waits for the disk.

#include "KesLogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KesCrashReport.h"
#include "KesUnicode.h"

namespace kes {

namespace {

constexpr uint64_t kRolloverBytes = 10000000;
// What the log files of one folder may take together; older files go first.
constexpr uint64_t kFolderLimitBytes = 100000000;
// Written entries go back to the sending threads for reuse, so that the writer never frees
// what a sender allocated: a free from another thread contends for the sender's heap and
// makes it hand memory back to the system only to fault it in again.
constexpr size_t kMaxSpareNodes = 65536;
constexpr size_t kMaxSpareTextChars = 2048;

// The writer's waits (the value its senders see). After writing a batch of more than one
// entry it naps for a moment, so that a run of entries is written in batches; after a lone
// entry, or when a nap brought nothing, it sleeps until the next entry.
constexpr int kWriterAwake = 0;
constexpr int kWriterNapping = 1;
constexpr int kWriterSleeping = 2;
constexpr long kNapNanoseconds = 5000000;

// "<prefix>-YYYYMMDD-hhmmss-<pid>-<n>.txt": the name of a log file of any program.
bool isLogFileName(const char* name) {
  const size_t length = strlen(name);
  if (length < 4 || strcmp(name + length - 4, ".txt") != 0) {
    return false;
  }
  // From the end: "-<n>", "-<pid>", "-hhmmss", "-YYYYMMDD", and a prefix before them.
  const size_t widths[] = {0, 0, 6, 8};
  size_t end = length - 4;
  for (const size_t width : widths) {
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
      --start;
    }
    if (start == end || (width != 0 && end - start != width) || start == 0 ||
        name[start - 1] != '-') {
      return false;
    }
    end = start - 1;
  }
  return end > 0;
}

struct LogNode {
  LogNode* next = nullptr;
  bool quit = false;
  bool flush = false;
  const char* levelText = "";
  int line = 0;
  uint32_t threadId = 0;
  timespec time = {};
  KesString message;
  KesString function;
};

// Nodes this thread has taken back from the writer and not used yet.
struct ThreadSpareNodes {
  ~ThreadSpareNodes() {
    while (head != nullptr) {
      LogNode* next = head->next;
      delete head;
      head = next;
    }
  }
  LogNode* head = nullptr;
};
thread_local ThreadSpareNodes threadSpareNodes;

class LogWriter {
 public:
  // A written node for this thread to fill again, or a new one.
  LogNode* TakeNode() {
    LogNode* node = threadSpareNodes.head;
    if (node == nullptr && spare_.load(std::memory_order_relaxed) != nullptr) {
      node = spare_.exchange(nullptr, std::memory_order_acquire);
      // A batch given back between these two steps goes uncounted: the limit is a soft one.
      if (spareCount_.exchange(0, std::memory_order_relaxed) > kMaxSpareNodes) {
        // A flood left more than is worth keeping. The sending thread frees the rest:
        // the writer, freeing them, would fall further behind the flood.
        LogNode* tail = nullptr;
        KeepFirst(node, kMaxSpareNodes, tail);
      }
    }
    if (node == nullptr) {
      return new LogNode;
    }
    threadSpareNodes.head = node->next;
    node->next = nullptr;
    return node;
  }

  void Push(LogNode* node) {
    LogNode* head = head_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    // A sleeping writer is woken for any entry; a napping one only for a flush or the
    // quit request, and finds the others when its nap ends.
    const int wait = sleeping_.load(std::memory_order_seq_cst);
    const bool urgent = node->flush || node->quit;
    if (wait == kWriterSleeping || (wait == kWriterNapping && urgent)) {
      Wake();
    }
  }

  bool running() const { return running_.load(std::memory_order_acquire); }

  // Wakes the writer and waits until every entry sent so far is written or |timeoutMs|
  // passed. Async-signal-safe: atomics, the futex and nanosleep only.
  void DrainForCrash(unsigned timeoutMs) {
    if (!running() || writerThreadId_.load(std::memory_order_relaxed) ==
                          static_cast<uint32_t>(syscall(SYS_gettid))) {
      return;
    }
    for (unsigned waited = 0;; ++waited) {
      Wake();
      if (head_.load(std::memory_order_seq_cst) == nullptr &&
          !busy_.load(std::memory_order_seq_cst)) {
        return;
      }
      if (waited >= timeoutMs) {
        return;
      }
      const timespec millisecond = {0, 1000000};
      nanosleep(&millisecond, nullptr);
    }
  }

  void Start(const char16_t* folder, const char16_t* prefix) {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable()) {
      return;
    }
    // Entries that missed the previous writer are lost.
    DeleteList(head_.exchange(nullptr));
    folder_ = folder != nullptr ? folder : u"";
    prefix_ = prefix != nullptr ? prefix : u"Log";
    ready_ = false;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { Main(); });
    std::unique_lock<std::mutex> lock(readyLock_);
    readyEvent_.wait(lock, [this] { return ready_; });
  }

  void Stop() {
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable()) {
      return;
    }
    running_.store(false, std::memory_order_release);
    auto* quit = new LogNode;
    quit->quit = true;
    Push(quit);
    thread_.join();
  }

 private:
  static void DeleteList(LogNode* node) {
    while (node != nullptr) {
      LogNode* next = node->next;
      delete node;
      node = next;
    }
  }

  // Deletes the nodes of |list| after the first |keep|; returns how many stay, the last
  // of them in |tail|.
  static size_t KeepFirst(LogNode* list, size_t keep, LogNode*& tail) {
    size_t kept = 0;
    tail = nullptr;
    for (LogNode* node = list; node != nullptr && kept < keep; node = node->next) {
      tail = node;
      ++kept;
    }
    if (tail != nullptr) {
      DeleteList(tail->next);
      tail->next = nullptr;
    }
    return kept;
  }

  // Once idle, the writer frees what a flood left beyond the limit.
  void TrimSpareNodes() {
    if (spareCount_.load(std::memory_order_relaxed) <= kMaxSpareNodes) {
      return;
    }
    LogNode* list = spare_.exchange(nullptr, std::memory_order_acquire);
    spareCount_.store(0, std::memory_order_relaxed);
    LogNode* tail = nullptr;
    const size_t kept = KeepFirst(list, kMaxSpareNodes, tail);
    GiveBack(list, tail, kept);
  }

  void Main() {
    debug::installAlternateSignalStack();
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &start_);
    sequence_ = 0;
    failed_ = false;
    OpenFile();
    {
      std::lock_guard<std::mutex> lock(readyLock_);
      ready_ = true;
    }
    readyEvent_.notify_all();
    writerThreadId_.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_relaxed);

    // Whether the last batch held more than one entry: a run of entries is under way.
    bool wroteRun = false;
    struct Batch {
      LogNode* head = nullptr;
      LogNode* tail = nullptr;
      size_t count = 0;
    } held;
    for (;;) {
      if (wroteRun) {
        // Let the next entries of a run gather: taken one by one, each would cost its
        // sender the cache lines that this thread just touched. A lone entry (an idle
        // program's) is not followed by a nap: that would only be one more wake-up.
        Wait(kWriterNapping);
        wroteRun = false;
      }
      // Busy from before the list is taken until its entries are with the system, so
      // that DrainForCrash never sees an empty list while entries are only here.
      busy_.store(true, std::memory_order_seq_cst);
      LogNode* list = head_.exchange(nullptr, std::memory_order_acquire);
      if (list == nullptr) {
        busy_.store(false, std::memory_order_seq_cst);
        GiveBack(held.head, held.tail, held.count);
        held = {};
        TrimSpareNodes();
        Wait(kWriterSleeping);
        continue;
      }
      wroteRun = list->next != nullptr;
      // The list is newest first.
      LogNode* ordered = nullptr;
      while (list != nullptr) {
        LogNode* next = list->next;
        list->next = ordered;
        ordered = list;
        list = next;
      }
      bool quit = false;
      LogNode* written = nullptr;
      LogNode* writtenTail = nullptr;
      size_t writtenCount = 0;
      while (ordered != nullptr) {
        LogNode* node = ordered;
        ordered = node->next;
        if (!quit) {
          if (node->quit) {
            quit = true;
          } else {
            Write(*node);
          }
        }
        if (node->quit || node->message.Str().capacity() > kMaxSpareTextChars) {
          delete node;
          continue;
        }
        node->next = written;
        written = node;
        if (writtenTail == nullptr) {
          writtenTail = node;
        }
        ++writtenCount;
      }
      WriteOut();
      busy_.store(false, std::memory_order_seq_cst);
      // A batch goes back one batch late: by then its nodes have left this core's caches,
      // and the senders filling them do not have to take the lines from here.
      GiveBack(held.head, held.tail, held.count);
      held = {written, writtenTail, writtenCount};
      if (quit) {
        break;
      }
    }
    GiveBack(held.head, held.tail, held.count);
    if (fd_ >= 0) {
      fsync(fd_);
      close(fd_);
      fd_ = -1;
    }
  }

  // Ends the writer's nap or sleep, if it is in one. Async-signal-safe.
  void Wake() {
    if (sleeping_.exchange(kWriterAwake, std::memory_order_seq_cst) != kWriterAwake) {
      syscall(SYS_futex, reinterpret_cast<int*>(&sleeping_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }

  // Napping: a wait of kNapNanoseconds that only urgent entries cut short. Sleeping: a
  // wait without end that any entry ends, entered only while none is waiting.
  void Wait(int how) {
    sleeping_.store(how, std::memory_order_seq_cst);
    if (how == kWriterNapping) {
      const timespec nap = {0, kNapNanoseconds};
      syscall(SYS_futex, reinterpret_cast<int*>(&sleeping_), FUTEX_WAIT_PRIVATE, how, &nap, nullptr,
              0);
    } else if (head_.load(std::memory_order_seq_cst) == nullptr) {
      syscall(SYS_futex, reinterpret_cast<int*>(&sleeping_), FUTEX_WAIT_PRIVATE, how, nullptr,
              nullptr, 0);
    }
    sleeping_.store(kWriterAwake, std::memory_order_seq_cst);
  }

  // Hands written nodes back for the senders to reuse. What goes beyond the limit is freed
  // later, by the sender that takes them or by this thread once it is idle.
  void GiveBack(LogNode* head, LogNode* tail, size_t count) {
    if (head == nullptr) {
      return;
    }
    spareCount_.fetch_add(count, std::memory_order_relaxed);
    // Only this thread pushes and the senders take the whole list, so there is no ABA.
    LogNode* top = spare_.load(std::memory_order_relaxed);
    do {
      tail->next = top;
    } while (!spare_.compare_exchange_weak(top, head, std::memory_order_release,
                                           std::memory_order_relaxed));
  }

  std::string FilePath() const {
    KesString name;
    name.Format(u"%s-%04d%02d%02d-%02d%02d%02d-%d-%d.txt", prefix_.GetString(),
                start_.tm_year + 1900, start_.tm_mon + 1, start_.tm_mday, start_.tm_hour,
                start_.tm_min, start_.tm_sec, static_cast<int>(getpid()), sequence_);
    std::string path = folder_.ToUtf8();
    if (!path.empty() && path.back() != '/') {
      path += '/';
    }
    path += name.ToUtf8();
    return path;
  }

  void OpenFile() {
    const std::string path = FilePath();
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int error = errno;
      KesString text;
      text.Format(u"[LOG] can't create log file: %S, err code ( %d )\r\n", path.c_str(), error);
      const std::string bytes = text.ToUtf8();
      [[maybe_unused]] ssize_t written = write(STDERR_FILENO, bytes.data(), bytes.size());
      failed_ = true;
      return;
    }
    static const char kBom[] = "\xEF\xBB\xBF";
    buffer_.assign(kBom, 3);
    position_ = 3;
    WriteOut();
    TrimFolder(path);
  }

  // Keeps the folder's log files to the newest within kFolderLimitBytes, |current| first.
  // Links and other files are never touched.
  void TrimFolder(const std::string& current) {
    const std::string folder = current.substr(0, current.rfind('/') + 1);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
      return;
    }
    struct LogFile {
      std::string name;
      timespec modified;
      uint64_t size;
    };
    std::vector<LogFile> files;
    const std::string own = current.substr(folder.size());
    uint64_t total = 0;
    while (const dirent* entry = readdir(dir)) {
      struct stat info {};
      if (!isLogFileName(entry->d_name) ||
          fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      if (own == entry->d_name) {
        total += static_cast<uint64_t>(info.st_size);
      } else {
        files.push_back({entry->d_name, info.st_mtim, static_cast<uint64_t>(info.st_size)});
      }
    }
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
      if (a.modified.tv_sec != b.modified.tv_sec) {
        return a.modified.tv_sec > b.modified.tv_sec;
      }
      if (a.modified.tv_nsec != b.modified.tv_nsec) {
        return a.modified.tv_nsec > b.modified.tv_nsec;
      }
      return a.name > b.name;
    });
    bool full = false;
    for (const LogFile& file : files) {
      // Once one file does not fit, every older one goes too.
      full = full || total + file.size > kFolderLimitBytes;
      if (full) {
        unlinkat(dirfd(dir), file.name.c_str(), 0);
      } else {
        total += file.size;
      }
    }
    closedir(dir);
  }

  void Write(const LogNode& node) {
    if (failed_) {
      return;
    }
    if (position_ > kRolloverBytes) {
      WriteOut();
      fsync(fd_);
      close(fd_);
      fd_ = -1;
      ++sequence_;
      OpenFile();
      if (failed_) {
        return;
      }
    }
    if (node.time.tv_sec != cachedSecond_) {
      cachedSecond_ = node.time.tv_sec;
      localtime_r(&node.time.tv_sec, &cachedTime_);
    }
    logging::KesLogTime time;
    time.month = cachedTime_.tm_mon + 1;
    time.day = cachedTime_.tm_mday;
    time.hour = cachedTime_.tm_hour;
    time.minute = cachedTime_.tm_min;
    time.second = cachedTime_.tm_sec;
    time.millisecond = static_cast<int>(node.time.tv_nsec / 1000000);
    const size_t before = buffer_.size();
    logging::appendEntry(buffer_, time, node.levelText, node.threadId, node.function, node.line,
                         node.message);
    position_ += buffer_.size() - before;
    if (node.flush) {
      WriteOut();
      fsync(fd_);
    } else if (buffer_.size() >= (1 << 16)) {
      WriteOut();
    }
  }

  // Hands the formatted bytes to the system (a failed write is ignored).
  void WriteOut() {
    if (fd_ >= 0 && !buffer_.empty()) {
      const char* data = buffer_.data();
      size_t left = buffer_.size();
      while (left > 0) {
        const ssize_t written = write(fd_, data, left);
        if (written <= 0) {
          if (written < 0 && errno == EINTR) {
            continue;
          }
          break;
        }
        data += written;
        left -= static_cast<size_t>(written);
      }
    }
    buffer_.clear();
  }

  std::atomic<LogNode*> head_{nullptr};
  std::atomic<int> sleeping_{kWriterAwake};
  std::atomic<bool> busy_{false};
  std::atomic<uint32_t> writerThreadId_{0};
  std::atomic<bool> running_{false};
  std::atomic<LogNode*> spare_{nullptr};
  std::atomic<size_t> spareCount_{0};

  std::mutex control_;
  std::thread thread_;
  std::mutex readyLock_;
  std::condition_variable readyEvent_;
  bool ready_ = false;

  // Writer thread only.
  KesString folder_;
  KesString prefix_;
  tm start_ = {};
  int sequence_ = 0;
  int fd_ = -1;
  bool failed_ = false;
  uint64_t position_ = 0;
  std::string buffer_;
  time_t cachedSecond_ = -1;
  tm cachedTime_ = {};
};

// Set once the writer exists, for the crash handler, which must not create it.
std::atomic<LogWriter*> liveWriter{nullptr};

LogWriter& writer() {
  // Never destroyed: threads may still log while the process exits.
  static LogWriter* instance = [] {
    auto* created = new LogWriter;
    liveWriter.store(created, std::memory_order_release);
    return created;
  }();
  return *instance;
}

uint32_t currentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

const char* levelText(KesLogLevel level) {
  switch (level) {
    case KesLogLevelInfo:
      return "Info";
    case KesLogLevelWarn:
      return "Warn";
    case KesLogLevelError:
      return "Error";
    default:
      return "";
  }
}

// Narrow source names are ASCII in practice; those convert without the locale's converter.
void assignNarrow(KesString& field, const char* text) {
  if (text == nullptr) {
    return;
  }
  // Function and file names are ASCII in practice: widen them without decoding.
  char16_t wide[256];
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    const auto ch = static_cast<unsigned char>(text[length]);
    if (ch >= 0x80) {
      field = KesString(text, KesStringEncodingAnsi);
      return;
    }
    if (length + 1 == std::size(wide)) {
      field = text;
      return;
    }
    wide[length] = ch;
  }
  wide[length] = u'\0';
  field = wide;
}

void writeDebugOutput(const Logger& logger) {
  std::string text;
  logging::appendDebugOutput(text, logger.function, logger.line, logger.message);
  // One write, so that lines of different threads do not interleave.
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

void send(Logger& logger, KesFlushLog flush, bool keepFields) {
  if (logger.message.IsEmpty()) {
    return;
  }
  if (logger.level == KesLogLevelDebug) {
    writeDebugOutput(logger);
    return;
  }
  LogWriter& w = writer();
  if (!w.running()) {
    return;
  }
  // A reused node's old texts are freed here by the move assignments, on the sending thread.
  LogNode* node = w.TakeNode();
  clock_gettime(CLOCK_REALTIME, &node->time);
  node->flush = flush == KesFlushLogNow;
  node->levelText = levelText(logger.level);
  node->line = static_cast<int>(logger.line);
  node->threadId = currentThreadId();
  node->message = std::move(logger.message);
  if (keepFields) {
    node->function = logger.function;
  } else {
    node->function = std::move(logger.function);
  }
  w.Push(node);
}

void appendDecimal(std::string& out, int64_t value, int width) {
  char digits[24];
  int count = 0;
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    out += '-';
  }
  for (int i = count; i < width; ++i) {
    out += '0';
  }
  while (count > 0) {
    out += digits[--count];
  }
}

}  // namespace

Logger::Logger(KesLogLevel level) : level(level) {}

Logger::Logger(KesLogLevel level, const char* function) : level(level) {
  assignNarrow(this->function, function);
}

Logger::Logger(KesLogLevel level, const char* function, const char* file, uint32_t line)
    : level(level), line(line) {
  assignNarrow(this->function, function);
  assignNarrow(this->file, file);
}

Logger::~Logger() {
  send(*this, KesFlushLogNone, false);
}

Logger& operator>>(Logger& logger, KesFlushLog flush) {
  if (logger.level != KesLogLevelDebug) {
    send(logger, flush, true);
    logger.message.Empty();
  }
  return logger;
}

void startLogging(const char16_t* folder, const char16_t* prefix) {
  writer().Start(folder, prefix);
}

void stopLogging() {
  writer().Stop();
}

namespace logging {

void drainForCrash(unsigned timeoutMs) {
  if (LogWriter* w = liveWriter.load(std::memory_order_acquire)) {
    w->DrainForCrash(timeoutMs);
  }
}

void appendEntry(std::string& out,
                 const KesLogTime& time,
                 const char* levelText,
                 uint32_t threadId,
                 const KesString& function,
                 uint32_t line,
                 const KesString& message) {
  out += "<- ";
  appendDecimal(out, time.month, 2);
  out += '-';
  appendDecimal(out, time.day, 2);
  out += ' ';
  appendDecimal(out, time.hour, 2);
  out += ':';
  appendDecimal(out, time.minute, 2);
  out += ':';
  appendDecimal(out, time.second, 2);
  out += '.';
  appendDecimal(out, time.millisecond, 3);
  out += ' ';
  out += levelText != nullptr ? levelText : "";
  out += " ( ";
  appendDecimal(out, static_cast<int32_t>(threadId), 0);
  out += " ) ->";
  if (!function.IsEmpty()) {
    out += " [ ";
    unicode::appendUtf8(function.Str(), out);
    if (line != 0) {
      out += " @ ";
      appendDecimal(out, static_cast<int32_t>(line), 0);
    }
    out += " ]";
  }
  out += "\r\n";
  unicode::appendUtf8(message.Str(), out);
  out += "\r\n\r\n";
}

void appendDebugOutput(std::string& out,
                       const KesString& function,
                       uint32_t line,
                       const KesString& message) {
  if (!function.IsEmpty()) {
    out += " [ ";
    unicode::appendUtf8(function.Str(), out);
    if (line != 0) {
      out += " @ ";
      appendDecimal(out, static_cast<int32_t>(line), 0);
    }
    out += " ]";
  }
  out += ':';
  unicode::appendUtf8(message.Str(), out);
  out += "\r\n";
}

const char* qualifiedFunction(const char* pretty) {
  // "ret ns::Class::Name(args) const" -> "ns::Class::Name"
  std::string text(pretty);
  const size_t paren = text.find('(');
  if (paren != std::string::npos) {
    text.resize(paren);
  }
  const size_t space = text.rfind(' ');
  if (space != std::string::npos) {
    text.erase(0, space + 1);
  }
  return strdup(text.c_str());
}

const char* fileStem(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string stem(slash ? slash + 1 : path);
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) {
    stem.resize(dot);
  }
  return strdup(stem.c_str());
}

}  // namespace logging

}  // namespace kes
