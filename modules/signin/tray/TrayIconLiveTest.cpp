// The tray icon against a real tray protocol: an X server (Xvfb), a private session bus
// (dbus-daemon) and a small tray host on it (testing/TrayWatcherStub.cpp). The parent test
// starts the three and runs the child test in a program of its own, on Qt's xcb platform
// with that display and bus; the child puts the icon into the tray, checks that it
// registered with the host, reads its tip over the bus and clicks it over the bus as a panel
// does. Without Xvfb or dbus-daemon the test is skipped.

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KesTestSupport.h"
#include "TavModule.h"
#include "TavResources.h"
#include "TrayIconHost.h"
#include "TrayTestSupport.h"

namespace kesm {
namespace {

constexpr const char* kChildVariable = "QUILLON_TRAY_LIVE_CHILD";

// A program run in the background with its standard output read line by line; terminated
// and reaped when the object goes.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      close(out[1]);
      close(null);
      execvp(argv[0], argv.data());
      _exit(98);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
      close(out_);
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The next line of its output, waiting at most |timeoutMs|; empty when none came.
  std::string ReadLine(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd fd{out_, POLLIN, 0};
      if (out_ < 0 || left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
        return {};
      }
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) {
        return {};
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  size_t at = 0;
  while (at <= folders.size()) {
    const size_t end = std::min(folders.find(':', at), folders.size());
    if (access((folders.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

TEST(TrayIconLiveTest, IconRegistersWithARealTrayHost) {
  if (std::getenv(kChildVariable) != nullptr) {
    GTEST_SKIP() << "the child run plays the other test";
  }
  for (const char* program : {"Xvfb", "dbus-daemon"}) {
    if (!onPath(program)) {
      GTEST_SKIP() << program << " is not installed";
    }
  }
  BackgroundProgram bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const std::string address = bus.ReadLine();
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
  BackgroundProgram x(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  const std::string display = x.ReadLine();
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";

  kes::test::ScopedEnv busVariable("DBUS_SESSION_BUS_ADDRESS", address);
  BackgroundProgram watcher({TRAY_WATCHER_STUB});
  ASSERT_EQ(watcher.ReadLine(), "ready");

  kes::test::ScopedEnv child(kChildVariable, "1");
  kes::test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  kes::test::ScopedEnv displayVariable("DISPLAY", ":" + display);
  kes::test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  // Under AddressSanitizer: the X keymap library strndup()s a keymap name out of an X reply
  // that has no terminating NUL, within its length, which the strict string checks take for
  // an overflow.
  const char* asan = std::getenv("ASAN_OPTIONS");
  kes::test::ScopedEnv sanitizer(
      "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0");
  const kes::test::ProgramOutcome run =
      kes::test::runProgram({std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=TrayIconLiveTest.IconInTheTrayAnswersThePanel"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  const std::string registered = watcher.ReadLine(2000);
  EXPECT_EQ(registered.rfind("item ", 0), 0u) << registered;
}

// The icon's tip as a StatusNotifierItem publishes it: (icon name, pixmaps, title, text).
QString toolTipTitleOf(const QVariant& value) {
  const QDBusArgument argument = value.value<QDBusArgument>();
  QString iconName;
  QString title;
  QString text;
  argument.beginStructure();
  argument >> iconName;
  argument.beginArray();
  while (!argument.atEnd()) {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    argument.beginStructure();
    argument >> width >> height >> pixels;
    argument.endStructure();
  }
  argument.endArray();
  argument >> title >> text;
  argument.endStructure();
  return title;
}

// Waits, pumping the UI thread's events, until |done| or |timeoutMs| have passed.
template <class Done>
bool waitFor(Done done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) {
    test::drainUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(TrayIconLiveTest, IconInTheTrayAnswersThePanel) {
  if (std::getenv(kChildVariable) == nullptr) {
    GTEST_SKIP() << "run by IconRegistersWithARealTrayHost";
  }
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  test::FakeActions actions;
  QWidget dialog;
  actions.dialog = &dialog;
  TrayIconHost host(actions, tavCurrentModule());
  host.CreateTrayIcon();
  ASSERT_NE(host.SystemTrayIcon(), nullptr);

  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                         QStringLiteral("/StatusNotifierWatcher"),
                         QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
  QStringList items;
  ASSERT_TRUE(waitFor([&] {
    items = watcher.property("RegisteredStatusNotifierItems").toStringList();
    return !items.isEmpty();
  })) << "the icon did not register";
  const QString item = items.first();
  const qsizetype slash = item.indexOf(QLatin1Char('/'));
  const QString service = slash < 0 ? item : item.left(slash);
  const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);

  // The tip, read over the bus as the panel reads it.
  QDBusMessage get = QDBusMessage::createMethodCall(
      service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
  // Our own object answers on this thread, so the call must not block it.
  QDBusPendingCall pending = bus.asyncCall(get);
  ASSERT_TRUE(waitFor([&] { return pending.isFinished(); }));
  const QDBusMessage tip = pending.reply();
  ASSERT_EQ(tip.type(), QDBusMessage::ReplyMessage) << tip.errorMessage().toStdString();
  EXPECT_EQ(toolTipTitleOf(tip.arguments().value(0).value<QDBusVariant>().variant()),
            QString::fromUtf8("Quillon桌面版"));

  // The panel's left click brings the sign-in dialog forward; its right click opens the menu.
  const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
  QDBusMessage activate =
      QDBusMessage::createMethodCall(service, path, itemInterface, QStringLiteral("Activate"));
  activate << 10 << 10;
  bus.asyncCall(activate);
  EXPECT_TRUE(waitFor([&] { return dialog.isVisible(); })) << "left click not seen";
  EXPECT_EQ(actions.showDialogCalls, 1);

  QDBusMessage context =
      QDBusMessage::createMethodCall(service, path, itemInterface, QStringLiteral("ContextMenu"));
  context << 10 << 10;
  bus.asyncCall(context);
  EXPECT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }))
      << "right click not seen";
  if (QWidget* popup = QApplication::activePopupWidget()) {
    EXPECT_EQ(popup->height(), 100);  // three items before sign-in
    popup->close();
  }
  test::drainUi();
  tav::tavModuleWorkOnce();
  host.RemoveTrayIcon();
}

}  // namespace
}  // namespace kesm
