/*
 * Keeps the sign-in module's tray icon and turns its activations into the tray-callback mouse
 * messages that HostWndProc handles. The icon is held in a unique_ptr: CreateTrayIcon makes it
 * only when the desktop reports a tray, OnSignInStatusChange swaps its image, and RemoveTrayIcon
 * disconnects and drops it. A left button up leads to ShowUp, which shows the sign-in dialog or
 * queues the main dialog command on the communication module. A right button up opens a new
 * TrayIconContextMenu sharing the same actions, module and lookup. IconFor loads the image for a
 * status from the module's resources every time it is called.
 */
#include "TrayIconHost.h"

#include <QImage>
#include <QPixmap>

#include "CommunicationApi.h"
#include "ConfigurationApi.h"
#include "KesLogger.h"
#include "SignInApi.h"
#include "TavImageDecode.h"
#include "TavModule.h"
#include "TrayPeers.h"

namespace kesm {

namespace {

constexpr const char16_t* kTrayTip = u"Quillon桌面版";

// Signing in already shows the online icon; signing out shows the offline one.
bool onlineLook(int status) {
  return status == SignInStatusSignedIn || status == SignInStatusSigningIn;
}

}  // namespace

// Uses the framework's publisher lookup and Qt's own tray check.
TrayIconHost::TrayIconHost(TrayIconActions& actions, tav::TavModuleHandle module)
    : TrayIconHost(actions, module, frameworkPublisherLookup(), [] {
        return QSystemTrayIcon::isSystemTrayAvailable();
      }) {}

TrayIconHost::TrayIconHost(TrayIconActions& actions,
                           tav::TavModuleHandle module,
                           TrayPublisherLookup lookup,
                           TrayAvailability trayAvailable)
    : actions_(actions),
      module_(module),
      lookup_(std::move(lookup)),
      trayAvailable_(std::move(trayAvailable)) {
  TAV_DCHECK_UI_THREAD();
}

TrayIconHost::~TrayIconHost() {
  TAV_DCHECK_UI_THREAD();
  RemoveTrayIcon();
}

void TrayIconHost::CreateTrayIcon() {
  TAV_DCHECK_UI_THREAD();
  if (icon_) {
    return;
  }
  // An empty availability function counts as available. A missing tray is rechecked on each call,
  // so a later call can still create the icon, while the log line is written only once.
  if (trayAvailable_ && !trayAvailable_()) {
    if (!unavailableLogged_) {
      unavailableLogged_ = true;
      KES_LOG(kes::KesLogLevelInfo).message = u"System Tray Not Available, Tray Icon Not Created";
    }
    return;
  }
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setIcon(IconFor(actions_.SignInStatus()));
  icon_->setToolTip(QString::fromUtf16(kTrayTip));
  // With the icon as the context object, the connection ends when the icon is destroyed. The
  // lambda captures the host, which owns the icon and removes it in its destructor.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     HostWndProc(kTrayCallbackMessage, kTrayIconId, MouseMessageOf(reason));
                   });
  icon_->show();
  KES_LOG(kes::KesLogLevelInfo).message = u"Tray Icon Created";
}

void TrayIconHost::RemoveTrayIcon() {
  TAV_DCHECK_UI_THREAD();
  if (!icon_) {
    return;
  }
  // Activations the icon still reports while it goes must not reach the host.
  icon_->disconnect();
  icon_->hide();
  icon_.reset();
}

// Unknown and any unmatched reason give 0, which HostWndProc logs and ignores.
int32_t TrayIconHost::MouseMessageOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return kLeftButtonUp;
    case QSystemTrayIcon::DoubleClick:
      return kLeftButtonDoubleClick;
    case QSystemTrayIcon::Context:
      return kRightButtonUp;
    case QSystemTrayIcon::MiddleClick:
      return kMiddleButtonUp;
    case QSystemTrayIcon::Unknown:
      break;
  }
  return 0;
}

// |wParam| is only logged. Double and middle clicks reach here and are logged but do nothing.
void TrayIconHost::HostWndProc(uint32_t message, int32_t wParam, int32_t lParam) {
  TAV_DCHECK_UI_THREAD();
  if (message != kTrayCallbackMessage) {
    return;
  }
  KES_LOG_AS(kes::KesLogLevelDebug, "TrayIconHost::HostWndProc", "TrayIconHost")
      .message.Format(u"Tray Icon Notify, wParam: %d, lParam: %d", wParam, lParam);
  if (lParam == kLeftButtonUp) {
    ShowUp();
  } else if (lParam == kRightButtonUp) {
    OpenContextMenu();
  }
}

void TrayIconHost::ShowUp() {
  TAV_DCHECK_UI_THREAD();
  if (actions_.SignInStatus() != SignInStatusSignedIn) {
    actions_.ShowSignInDialogActivated();
    return;
  }
  // Queued, unlike the menu's open item, which executes the same command at once.
  trayPeers::queueOn<UICommandShowUpMainDialog>(lookup_, u"KesmCommunication");
}

void TrayIconHost::OnSignInStatusChange(int status) {
  TAV_DCHECK_UI_THREAD();
  // Without an icon the status change is dropped; CreateTrayIcon reads the status again when it
  // makes one.
  if (icon_) {
    icon_->setIcon(IconFor(status));
  }
}

QIcon TrayIconHost::IconFor(int status) const {
  tav::TavResourceData data;
  const int id = onlineLook(status) ? kOnlineIcon : kOfflineIcon;
  QImage image;
  // A nonzero result means the resource was found. A missing resource or an image that fails to
  // decode gives a warning and an empty icon.
  if (tav::tavFindResource(module_, id, u"ICON", data) != 0) {
    tav::tavDecodeImage(image, data.data, data.size);
  }
  if (image.isNull()) {
    KES_LOG(kes::KesLogLevelWarn).message.Format(u"Tray Icon Image Missing, Id: %d", id);
    return QIcon();
  }
  return QIcon(QPixmap::fromImage(image));
}

void TrayIconHost::OpenContextMenu() {
  // An empty |menuPlacement_| makes the menu read the live pointer when it is created.
  auto* menu = new TrayIconContextMenu(actions_, module_, lookup_, menuPlacement_);
  if (menu->CreateTavMenu() == 0) {
    // A menu that failed to create is handed back to the toolkit to free, since nothing else holds
    // it.
    menu->DestroyTavMenu();
    return;
  }
  menu->ShowTavMenu();
}

}  // namespace kesm
