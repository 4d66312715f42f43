/*
 * Handles fatal signals by writing a text crash report to a folder and then letting the process
 * die of the same signal. monitorUnhandledExceptionCreateDump prepares everything the handler
 * needs ahead of time in static storage: the folder, prefix, executable path, kernel release, UTC
 * offset, callback and a pipe. It then sets up an alternate stack and registers handler for each
 * signal in kSignals. handler admits only one thread and fills the static report through
 * buildReport. It then writes the report to a file named after the local time, drains the log,
 * passes the base path to the callback and re-raises the signal.
 */
#include "KesCrashReport.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "KesLogger.h"
#include "KesString.h"
#include "KesUnicode.h"

namespace kes::debug {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The limit on listed frames counts the faulting address itself as one frame.
constexpr int kMaxFrames = 20;
// The size of each thread's alternate stack. It lets the handler run even when the fault came from
// exhausting the normal stack.
constexpr size_t kAltStackSize = 64 * 1024;
// How long the handler lets the log writer finish the entries sent before the crash.
constexpr unsigned kLogDrainMs = 500;

// Everything the handler needs is prepared at installation, in static storage.
struct CrashSettings {
  char folder[PATH_MAX];
  char prefix[256];
  char executable[PATH_MAX];
  char release[sizeof(utsname::release)];
  long utcOffset;  // seconds east of UTC when the monitor was installed
  void (*callback)(const char16_t*);
  int pipe[2];  // fallback for reading memory that may be unmapped
};

CrashSettings settings;
// The first thread in the handler sets this to 1. It is never reset, because the process then
// ends.
std::atomic<int> handling{0};
// put stops one byte short of this buffer's size, so handler can always store a NUL at
// reportLength.
char report[16384];
size_t reportLength;
char16_t widePath[PATH_MAX];

// ---- async-signal-safe text building

void put(const char* text) {
  // Text past the capacity is dropped, so an oversized report is cut short.
  while (*text != '\0' && reportLength < sizeof report - 1) {
    report[reportLength++] = *text++;
  }
}

// width 0 means no padding: putHex(0xAB, 4) gives "00AB" and putHex(0, 0) gives "0".
void putHex(uint64_t value, int width) {
  char digits[17];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  char text[40];
  int n = 0;
  for (int i = count; i < width; ++i) {
    text[n++] = '0';
  }
  while (count > 0) {
    text[n++] = digits[--count];
  }
  text[n] = '\0';
  put(text);
}

void putDec(int64_t value, int width) {
  char digits[24];
  int count = 0;
  // The negation is done in unsigned arithmetic, so the most negative int64 does not overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char text[40];
  int n = 0;
  // The sign goes before the zero padding: putDec(-5, 3) gives "-005".
  if (value < 0) {
    text[n++] = '-';
  }
  for (int i = count; i < width; ++i) {
    text[n++] = '0';
  }
  while (count > 0) {
    text[n++] = digits[--count];
  }
  text[n] = '\0';
  put(text);
}

// Civil date of a day count since 1970-01-01.
void civil(int64_t days, int& year, int& month, int& day) {
  // Trace for days 0: era 4, doe 135080, yoe 369, doy 306 and mp 10. That gives day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

struct LocalTime {
  int year, month, day, hour, minute, second;
};

LocalTime localTime(time_t utc) {
  const int64_t local = static_cast<int64_t>(utc) + settings.utcOffset;
  // Division truncates toward zero, so a negative value needs the fix below: local -1 becomes day
  // -1 at second 86399.
  int64_t days = local / 86400;
  int64_t seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  LocalTime t;
  civil(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  return t;
}

// Copies memory that may not be mapped; false when it is not readable.
bool safeRead(void* out, uintptr_t address, size_t size) {
  iovec local = {out, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  // The kernel reads this process's own memory and reports an unmapped address as an error,
  // instead of raising a new fault inside the handler.
  const ssize_t got = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(size)) {
    return true;
  }
  // EFAULT or EIO means the memory is unreadable. Any other failure, such as the call being
  // refused, falls through to the pipe.
  if (got < 0 && (errno == EFAULT || errno == EIO)) {
    return false;
  }
  // process_vm_readv may be forbidden: let the kernel copy through a pipe instead.
  if (settings.pipe[0] < 0 || size > 4096) {
    return false;
  }
  // write copies from address into the pipe and fails rather than faulting on unmapped memory. The
  // pipe is non-blocking, so a full pipe fails the write instead of stalling the handler.
  if (write(settings.pipe[1], reinterpret_cast<const void*>(address), size) !=
      static_cast<ssize_t>(size)) {
    return false;
  }
  return read(settings.pipe[0], out, size) == static_cast<ssize_t>(size);
}

// ---- modules

struct Module {
  // The lowest page-aligned start among the module's loadable segments. Code addresses are printed
  // as offsets from it.
  uintptr_t base;
  const char* path;
  bool found;
  bool executable;  // the address lies in an executable segment
};

struct ModuleQuery {
  uintptr_t address;
  Module module;
};

// Callback for dl_iterate_phdr. It returns 1, which ends the iteration, once a loadable segment of
// this module contains query->address, and 0 to move on to the next module.
int findModule(dl_phdr_info* info, size_t, void* data) {
  auto* query = static_cast<ModuleQuery*>(data);
  uintptr_t base = UINTPTR_MAX;
  bool inside = false;
  bool executable = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) {
      continue;
    }
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    // Rounded down to a 4096-byte boundary, so a segment at 0x401234 counts from 0x401000.
    const uintptr_t page = start & ~static_cast<uintptr_t>(4095);
    if (page < base) {
      base = page;
    }
    if (query->address >= start && query->address < start + header.p_memsz) {
      inside = true;
      executable = (header.p_flags & PF_X) != 0;
    }
  }
  if (!inside) {
    return 0;
  }
  query->module.base = base;
  // A module with no name is reported under the executable path read at installation.
  query->module.path = (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                           ? info->dlpi_name
                           : settings.executable;
  query->module.found = true;
  query->module.executable = executable;
  return 1;
}

Module moduleOf(uintptr_t address) {
  ModuleQuery query = {address, {0, nullptr, false, false}};
  dl_iterate_phdr(findModule, &query);
  return query.module;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void putRegister(const char* name, uint64_t value) {
  put(name);
  put(": ");
  putHex(value, 16);
}

void buildReport(int signal, siginfo_t* info, ucontext_t* context) {
  reportLength = 0;
  const greg_t* regs = context->uc_mcontext.gregs;
  const uintptr_t ip = static_cast<uintptr_t>(regs[REG_RIP]);

  put("\r\nLinux:  ");
  put(settings.release);
  put("\r\nProcess:  ");
  put(settings.executable);

  // If the instruction pointer lies in a known module, the report names that module and its
  // modification date. Otherwise it gives the raw address.
  const Module faulting = moduleOf(ip);
  if (faulting.found) {
    put("\r\nModule:  ");
    put(faulting.path);
    struct stat status;
    if (stat(faulting.path, &status) == 0) {
      const LocalTime t = localTime(status.st_mtime);
      put("\r\nDate Modified:  ");
      putDec(t.month, 2);
      put("/");
      putDec(t.day, 2);
      put("/");
      putDec(t.year, 0);
    }
  } else {
    put("\r\nException Addr:  ");
    putHex(ip, 16);
  }

  put("\r\nException Code:  ");
  putHex(static_cast<uint64_t>(signal), 8);
  put(" (");
  put(signalName(signal));
  put(", code ");
  putDec(info->si_code, 0);
  put(")");

  if (signal == SIGSEGV || signal == SIGBUS) {
    // Bit 1 of the page-fault error code is set for a write.
    put((regs[REG_ERR] & 2) != 0 ? "\r\nWrite Address:  " : "\r\nRead Address:  ");
    putHex(reinterpret_cast<uintptr_t>(info->si_addr), 16);
  }

  put("\r\nInstruction: ");
  unsigned char code[16];
  const bool codeReadable = safeRead(code, ip, sizeof code);
  for (unsigned char byte : code) {
    put(" ");
    if (codeReadable) {
      putHex(byte, 2);
    } else {
      put("??");
    }
  }

  put("\r\nRegisters:");
  putRegister("RAX", regs[REG_RAX]);
  putRegister("  RBX", regs[REG_RBX]);
  putRegister("  RCX", regs[REG_RCX]);
  putRegister("  RDX", regs[REG_RDX]);
  putRegister("\r\nRSI", regs[REG_RSI]);
  putRegister("  RDI", regs[REG_RDI]);
  putRegister("  RSP", regs[REG_RSP]);
  putRegister("  RBP", regs[REG_RBP]);
  putRegister("\r\nR8", regs[REG_R8]);
  putRegister("  R9", regs[REG_R9]);
  putRegister("  R10", regs[REG_R10]);
  putRegister("  R11", regs[REG_R11]);
  putRegister("\r\nR12", regs[REG_R12]);
  putRegister("  R13", regs[REG_R13]);
  putRegister("  R14", regs[REG_R14]);
  putRegister("  R15", regs[REG_R15]);
  putRegister("\r\nRIP", regs[REG_RIP]);
  put("  EFlags: ");
  putHex(static_cast<uint32_t>(regs[REG_EFL]), 8);

  put("\r\nCall Stack:");
  // Walks the frame-pointer chain. Entry 0 is the faulting address. Each later entry reads the
  // saved caller RBP and the return address at frame. The walk stops at a null or unreadable
  // frame, or at a return address outside any executable segment.
  uintptr_t address = ip;
  uintptr_t frame = static_cast<uintptr_t>(regs[REG_RBP]);
  const char* previousModule = nullptr;
  for (int index = 0; index < kMaxFrames; ++index) {
    if (index > 0) {
      uintptr_t link[2];
      if (frame == 0 || !safeRead(link, frame, sizeof link)) {
        break;
      }
      address = link[1];
      const Module returnModule = moduleOf(address);
      if (!returnModule.found || !returnModule.executable) {
        break;
      }
    }
    const Module module = moduleOf(address);
    if (module.found) {
      // A module header is printed only when the path pointer changes, so consecutive frames in
      // one module share one header.
      if (module.path != previousModule) {
        put("\r\n");
        putHex(module.base, 16);
        put("  ");
        put(module.path);
        previousModule = module.path;
      }
      put("\r\n  +");
      putHex(address - module.base, 8);
      if (index == 0) {
        put("  Exception Offset");
      } else {
        // Holds the saved RBP, the return address and the next five stack words; those five are
        // printed in parentheses.
        uintptr_t words[7];
        if (safeRead(words, frame, sizeof words)) {
          put("  (");
          for (int i = 2; i < 7; ++i) {
            putHex(words[i], 0);
            put(i < 6 ? ", " : ")");
          }
        }
      }
    } else {
      put("\r\n");
      putHex(address, 16);
      previousModule = nullptr;
    }
    if (index > 0) {
      uintptr_t next;
      // The next frame must lie at a higher address, since caller frames sit above their callees.
      // This also ends a chain that loops or points backwards.
      if (!safeRead(&next, frame, sizeof next) || next <= frame) {
        break;
      }
      frame = next;
    }
  }
}

void handler(int signal, siginfo_t* info, void* rawContext) {
  const int savedErrno = errno;
  // Only the first thread gets through. Any later fatal signal parks its thread forever, so only
  // one report is written.
  if (handling.exchange(1) != 0) {
    // Another thread reports; it ends the process.
    for (;;) {
      pause();
    }
  }
  buildReport(signal, info, static_cast<ucontext_t*>(rawContext));

  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const LocalTime t = localTime(now.tv_sec);
  char base[PATH_MAX + 300];
  size_t n = 0;
  auto append = [&](const char* text) {
    // Stops 8 bytes short of the end, leaving room for ".txt" and the NUL.
    while (*text != '\0' && n < sizeof base - 8) {
      base[n++] = *text++;
    }
  };
  auto appendNumber = [&](int value, int width) {
    char digits[12];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) {
      base[n++] = '0';
    }
    while (count > 0) {
      base[n++] = digits[--count];
    }
  };
  // The base path is the folder, then a slash unless the folder already ends in one, then the
  // prefix, then -YYYYMMDD-HHMMSS in local time.
  append(settings.folder);
  if (n > 0 && base[n - 1] != '/') {
    append("/");
  }
  append(settings.prefix);
  append("-");
  appendNumber(t.year, 4);
  appendNumber(t.month, 2);
  appendNumber(t.day, 2);
  append("-");
  appendNumber(t.hour, 2);
  appendNumber(t.minute, 2);
  appendNumber(t.second, 2);
  base[n] = '\0';

  // Reports hold registers and stack words: for the user alone.
  mkdir(settings.folder, 0700);
  char path[sizeof base + 8];
  memcpy(path, base, n);
  memcpy(path + n, ".txt", 5);
  // O_NOFOLLOW refuses a symbolic link as the final name, and mode 0600 keeps the file to the
  // user. An existing file with the same name is truncated.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // The report without its leading line break, then its terminating NUL.
    const char* text = report + 2;
    // buildReport always begins with "\r\n", so skipping two bytes stays inside the text. The
    // extra byte writes the NUL stored below.
    size_t left = reportLength - 2 + 1;
    report[reportLength] = '\0';
    while (left > 0) {
      // A short write resumes where it stopped. An error or a zero return ends the loop.
      const ssize_t written = write(fd, text, left);
      if (written <= 0) {
        break;
      }
      text += written;
      left -= static_cast<size_t>(written);
    }
    close(fd);
  }

  // The last entries before the crash matter most: let the log writer, still running on
  // its own thread, write what was sent (bounded, in case it waits on what this thread
  // held).
  kes::logging::drainForCrash(kLogDrainMs);

  if (settings.callback != nullptr) {
    // The base path as UTF-16 (the folder and prefix came from UTF-16 text).
    size_t w = 0;
    // Decodes UTF-8 by its lead byte. For C3 A9 the lead gives 0x03 plus one continuation byte, so
    // cp = 0x03 << 6 | 0x29 = 0xE9. w stops two short of PATH_MAX so a surrogate pair and the NUL
    // still fit.
    for (size_t i = 0; i < n && w < PATH_MAX - 2;) {
      const unsigned char c = static_cast<unsigned char>(base[i]);
      uint32_t cp;
      int extra;
      if (c < 0x80) {
        cp = c;
        extra = 0;
      } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
      } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
      } else {
        cp = c & 0x07;
        extra = 3;
      }
      ++i;
      for (int k = 0; k < extra && i < n; ++k, ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(base[i]) & 0x3F);
      }
      // A code point above 0xFFFF becomes a surrogate pair. For 0x1F600, subtracting 0x10000
      // leaves 0xF600, which gives 0xD83D and 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        widePath[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
        widePath[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        widePath[w++] = static_cast<char16_t>(cp);
      }
    }
    widePath[w] = u'\0';
    settings.callback(widePath);
  }

  // Die of the same signal with the default action, so that the system writes a core dump.
  struct sigaction action = {};
  // Without SA_NODEFER the signal stays blocked while the handler runs. The tgkill below therefore
  // takes effect when the handler returns, now with the default action, and only on this thread.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
  errno = savedErrno;
}

void copyNarrow(char* out, size_t size, const std::string& text) {
  // Truncates to size - 1 bytes and always adds the terminating NUL.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Creates the missing levels of |path| for the user alone; the dump folder itself is
// tightened to 0700 when it exists with a wider mode and belongs to the user.
void makeFolders(const std::string& path) {
  // Calls mkdir at each slash after the first character and at the end, so "/a/b" creates "/a" and
  // then "/a/b". Levels that already exist fail with EEXIST, which is ignored.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      mkdir(path.substr(0, i).c_str(), 0700);
    }
  }
  struct stat info {};
  // lstat does not follow links, so chmod runs only when the final name is itself a directory.
  if (!path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == geteuid() && (info.st_mode & 0077) != 0) {
    chmod(path.c_str(), 0700);
  }
}

struct AltStackOwner {
  void* stack = nullptr;
  // Runs at thread exit. The alternate stack is disabled before it is unmapped, so a later signal
  // cannot run on freed memory.
  ~AltStackOwner() {
    if (stack != nullptr) {
      stack_t disable = {};
      disable.ss_flags = SS_DISABLE;
      sigaltstack(&disable, nullptr);
      munmap(stack, kAltStackSize);
    }
  }
};

// Each thread has its own alternate stack, so installAlternateSignalStack covers only the thread
// that calls it.
thread_local AltStackOwner altStackOwner;

}  // namespace

void installAlternateSignalStack() {
  stack_t current;
  // An alternate stack that is already enabled is kept, whoever set it up.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    return;
  }
  stack_t alternate = {};
  alternate.ss_sp = stack;
  alternate.ss_size = kAltStackSize;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(stack, kAltStackSize);
    return;
  }
  altStackOwner.stack = stack;
}

void monitorUnhandledExceptionCreateDump(const char16_t* folder,
                                         const char16_t* prefix,
                                         void (*callback)(const char16_t* basePath)) {
  const std::string folderText = unicode::utf16ToUtf8(folder != nullptr ? folder : u"");
  makeFolders(folderText);
  copyNarrow(settings.folder, sizeof settings.folder, folderText);
  copyNarrow(settings.prefix, sizeof settings.prefix,
             unicode::utf16ToUtf8(prefix != nullptr ? prefix : u""));
  const ssize_t length =
      readlink("/proc/self/exe", settings.executable, sizeof settings.executable - 1);
  // readlink adds no terminator and returns -1 on failure, which leaves the path empty.
  settings.executable[length > 0 ? length : 0] = '\0';
  utsname names;
  if (uname(&names) == 0) {
    copyNarrow(settings.release, sizeof settings.release, names.release);
  }
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // The offset is fixed at installation, so a later time-zone or daylight-saving change does not
  // alter report times.
  settings.utcOffset = local.tm_gmtoff;
  settings.callback = callback;
  // settings starts zeroed, so pipe[0] equal to 0 means no pipe has been made yet; a second
  // installation keeps the existing pipe. On failure both ends are set to -1, which safeRead
  // checks.
  if (settings.pipe[0] <= 0 && pipe2(settings.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    settings.pipe[0] = settings.pipe[1] = -1;
  }

  installAlternateSignalStack();
  struct sigaction action = {};
  action.sa_sigaction = handler;
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one. The empty mask
  // blocks no other signals while the handler runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) {
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace kes::debug
