// A tray host for the tray's live test: the StatusNotifierWatcher of a desktop panel, on the
// session bus it is started with, reduced to what a tray icon talks to. It takes the name
// "org.kde.StatusNotifierWatcher", says that a host (a panel) is there, keeps the items that
// register, and prints one line per event on standard output:
//   "ready"                     the name is taken
//   "item <service>"            an item registered
// It runs until it is terminated.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <cstdio>

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

class Watcher : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      if (member == QLatin1String("Get") && args.size() == 2) {
        connection.send(
            message.createReply(QVariant::fromValue(QDBusVariant(Property(args[1].toString())))));
        return true;
      }
      if (member == QLatin1String("GetAll")) {
        QVariantMap all;
        for (const char* name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered",
                                 "ProtocolVersion"}) {
          all.insert(QLatin1String(name), Property(QLatin1String(name)));
        }
        connection.send(message.createReply(all));
        return true;
      }
      return false;
    }
    if (member == QLatin1String("RegisterStatusNotifierItem") && args.size() == 1) {
      // An item gives its bus name, or only its object path on the sender's connection.
      QString item = args[0].toString();
      if (item.startsWith(QLatin1Char('/'))) {
        item = message.service() + item;
      }
      if (!items_.contains(item)) {
        items_.append(item);
      }
      say(QStringLiteral("item ") + item);
      connection.send(message.createReply());
      QDBusMessage registered =
          QDBusMessage::createSignal(QLatin1String(kWatcherPath), QLatin1String(kWatcherService),
                                     QStringLiteral("StatusNotifierItemRegistered"));
      registered << item;
      connection.send(registered);
      return true;
    }
    if (member == QLatin1String("RegisterStatusNotifierHost")) {
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

 private:
  QVariant Property(const QString& name) const {
    if (name == QLatin1String("RegisteredStatusNotifierItems")) {
      return items_;
    }
    if (name == QLatin1String("IsStatusNotifierHostRegistered")) {
      return true;
    }
    if (name == QLatin1String("ProtocolVersion")) {
      return 0;
    }
    return QVariant();
  }

  QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  if (!bus.isConnected() || !bus.registerVirtualObject(QLatin1String(kWatcherPath), &watcher) ||
      !bus.registerService(QLatin1String(kWatcherService))) {
    std::fprintf(stderr, "no session bus or the watcher's name is taken\n");
    return 1;
  }
  say(QStringLiteral("ready"));
  return app.exec();
}
