// kescred: the administrator's command-line view of the user's remembered credentials.
//
//   kescred query  NAME
//   kescred set    NAME USER      (the secret is read from standard input)
//   kescred delete NAME
//
// "query" prints the user name on one line and, on a second, whether a secret is stored
// and its size; never the secret itself. "set" reads the secret's bytes from standard
// input up to its end, dropping one final newline so that `echo` can feed it; at a
// terminal it asks for the secret without echoing it. The sign-in's remembered password
// is stored as "Y|" (sign in by itself) or "N|", the password in UTF-8 and one zero byte:
//
//   printf 'Y|secret\0' | kescred set 'Quillon桌面版' alice@demo
//
// Exit codes: 0 success, 1 usage, 2 no such credential, 3 the store failed or the secret
// is too large.

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "KesCredUtil.h"
#include "KesCredentialStore.h"
#include "KesDumpFolder.h"
#include "KesUnicode.h"

namespace {

using namespace kes;

enum ExitCode {
  ExitOk = 0,
  ExitUsage = 1,
  ExitNotFound = 2,
  ExitStore = 3,
};

int usage(const char* problem) {
  if (problem != nullptr) {
    std::fprintf(stderr, "kescred: %s\n", problem);
  }
  std::fputs(
      "usage: kescred query  NAME\n"
      "       kescred set    NAME USER   (the secret comes from standard input)\n"
      "       kescred delete NAME\n",
      stderr);
  return ExitUsage;
}

std::u16string fromArgument(const std::string& text) {
  std::u16string out;
  unicode::utf8ToUtf16(text, out);
  return out;
}

std::string toOutput(const KesString& text) {
  std::string out;
  unicode::utf16ToUtf8(text.Str(), out);
  return out;
}

// Turns terminal echo off for its lifetime when standard input is a terminal.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
      std::fputs("secret: ", stderr);
    }
  }
  ~QuietTerminal() {
    if (active_) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      std::fputc('\n', stderr);
    }
  }
  bool interactive() const { return active_; }

  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Reads the secret: to the end of input, or to the end of the line at a terminal. Stops
// one byte past the store's limit so that an oversized secret is refused, not cut.
bool readSecret(std::string& secret) {
  QuietTerminal terminal;
  char chunk[512];
  while (secret.size() <= credentialStore::kMaxSecretBytes) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    secret.append(chunk, static_cast<size_t>(got));
    if (terminal.interactive() && secret.back() == '\n') {
      break;
    }
  }
  if (!secret.empty() && secret.back() == '\n') {
    secret.pop_back();
  }
  return true;
}

int query(const std::u16string& name) {
  KesString user;
  KesBuffer secret;
  if (!credUtil::readCred(name.c_str(), user, secret)) {
    std::fprintf(stderr, "kescred: no credential %s\n", toOutput(KesString(name.c_str())).c_str());
    return ExitNotFound;
  }
  std::printf("%s\n", toOutput(user).c_str());
  if (secret.Size() == 0) {
    std::puts("no secret");
  } else {
    std::printf("secret stored (%u bytes)\n", secret.Size());
  }
  return ExitOk;
}

int set(const std::u16string& name, const std::u16string& user) {
  if (user.size() > credentialStore::kMaxUserChars) {
    return usage("the user name is longer than 513 characters");
  }
  std::string secret;
  if (!readSecret(secret)) {
    std::perror("kescred: cannot read the secret");
    return ExitStore;
  }
  if (secret.size() > credentialStore::kMaxSecretBytes) {
    std::fprintf(stderr, "kescred: the secret is longer than %zu bytes\n",
                 credentialStore::kMaxSecretBytes);
    return ExitStore;
  }
  const KesBuffer bytes(secret.data(), static_cast<unsigned>(secret.size()));
  // The copy on the stack is wiped; the store keeps its own.
  explicit_bzero(secret.data(), secret.size());
  if (!credUtil::writeCred(name.c_str(), KesString(user.c_str()), bytes)) {
    std::fputs("kescred: the credential store refused the credential\n", stderr);
    return ExitStore;
  }
  return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  kes::debug::monitorCrashesInStateFolder(u"KC");
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
    usage(nullptr);
    return ExitOk;
  }
  if (arguments.size() < 2) {
    return usage("missing arguments");
  }
  const std::string& command = arguments[0];
  const std::u16string name = fromArgument(arguments[1]);
  if (name.empty() || name.size() > kes::credentialStore::kMaxTargetChars ||
      name.find(u'*') != std::u16string::npos) {
    return usage("NAME is 1 to 32767 characters without \"*\"");
  }
  if (command == "query" && arguments.size() == 2) {
    return query(name);
  }
  if (command == "set" && arguments.size() == 3) {
    return set(name, fromArgument(arguments[2]));
  }
  if (command == "delete" && arguments.size() == 2) {
    if (!kes::credUtil::deleteCred(name.c_str())) {
      std::fprintf(stderr, "kescred: no credential %s\n", arguments[1].c_str());
      return ExitNotFound;
    }
    return ExitOk;
  }
  return usage("the command is query NAME, set NAME USER or delete NAME");
}
