// The menu-bar host on Qt Widgets: QSystemTrayIcon with a QMenu (an NSStatusItem on macOS; a
// StatusNotifierItem or XEmbed tray icon on Linux desktops).
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "tray/host.h"
#include "tray/tray.h"

namespace belvane {

namespace {

QString menuText(const std::string& text) {
  // "&" marks a keyboard shortcut in menu texts; a church name may carry one.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

bool haveDisplay() {
#if defined(Q_OS_MACOS)
  return true;
#else
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
#endif
}

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  logLine("qt: " + text.toStdString());
}

// Qt hands a queued call over to the main thread through locks of its own, which ThreadSanitizer
// cannot see. Posting under this leaf lock and taking it first thing in the call shows it that the
// call's captures were written before they are read.
std::mutex& postMu() {
  static std::mutex mu;
  return mu;
}

template <class Fn>
void postToMain(QObject* ctx, Fn fn) {
  std::lock_guard posting(postMu());
  QMetaObject::invokeMethod(
      ctx,
      [fn = std::move(fn)]() mutable {
        { std::lock_guard seen(postMu()); }
        fn();
      },
      Qt::QueuedConnection);
}

class QtTrayHost final : public TrayHost {
 public:
  void run(std::function<void(const Scope& loop)> onReady, std::function<void()> onExit) override;
  void setTemplateIcon(std::span<const std::uint8_t> png) override;
  void setTooltip(const std::string& text) override;
  std::shared_ptr<MenuItem> addItem(const std::string& title, const std::string& tooltip) override {
    return add(title, tooltip, false, false);
  }
  std::shared_ptr<MenuItem> addCheckbox(const std::string& title, const std::string& tooltip,
                                        bool checked) override {
    return add(title, tooltip, true, checked);
  }
  void addSeparator() override;
  void update(const MenuItem& item) override;
  void quit() override;

 private:
  // What the menu shows of one item; main thread only.
  struct Shown {
    QAction* action = nullptr;
    bool checked = false;
  };

  std::shared_ptr<MenuItem> add(const std::string& title, const std::string& tooltip, bool checkbox,
                                bool checked);
  // Runs `fn` on the main thread and returns when it has run; dropped once the loop has ended.
  void onMain(std::function<void()> fn);
  // Main thread: no operation runs from now on, waiters are released, the ready task's scope ends.
  void endLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool live_ = false;
  bool quitAsked_ = false;
  QObject* ctx_ = nullptr;
  Scope loop_ = Scope::background().child();

  // Main thread only.
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  std::unordered_map<const MenuItem*, std::shared_ptr<Shown>> shown_;
};

void QtTrayHost::run(std::function<void(const Scope& loop)> onReady, std::function<void()> onExit) {
  if (!haveDisplay()) {
    logLine("no desktop to show the menu-bar icon on: running without it");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quitAsked_; });
    return;
  }
  qInstallMessageHandler(qtMessage);
  static int argc = 1;
  static char name[] = "Belvane";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("Belvane");
  QApplication::setQuitOnLastWindowClosed(false);

  QObject ctx;
  QSystemTrayIcon icon;
  QMenu menu;
  menu.setToolTipsVisible(true);
  icon.setContextMenu(&menu);
#if !defined(Q_OS_MACOS)
  // macOS opens the menu for every button; other desktops report a left click as Trigger.
  QObject::connect(&icon, &QSystemTrayIcon::activated, &ctx,
                   [&menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu.popup(QCursor::pos());
                   });
#endif
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logLine("this desktop has no system tray: the menu-bar icon can't be shown");
  }
  icon_ = &icon;
  menu_ = &menu;

  bool exited = false;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &ctx, [&] {
    endLoop();
    if (!exited) {
      exited = true;
      onExit();
    }
  });
  {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
    live_ = true;
    if (quitAsked_) {
      postToMain(&ctx, [] { QCoreApplication::quit(); });
    }
  }
  std::thread readyTask;
  QTimer::singleShot(0, &ctx, [&] { readyTask = std::thread([&] { onReady(loop_); }); });

  QApplication::exec();

  endLoop();
  if (readyTask.joinable()) readyTask.join();
  {
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
  }
  shown_.clear();
  icon_ = nullptr;
  menu_ = nullptr;
}

void QtTrayHost::endLoop() {
  {
    std::lock_guard lock(mu_);
    live_ = false;
  }
  cv_.notify_all();
  loop_.cancel();
}

void QtTrayHost::onMain(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!live_) return;
  if (QThread::currentThread() == ctx_->thread()) {
    lock.unlock();
    fn();
    return;
  }
  auto done = std::make_shared<bool>(false);
  postToMain(ctx_, [this, fn = std::move(fn), done] {
    {
      std::lock_guard l(mu_);
      if (!live_) return;
    }
    fn();
    {
      std::lock_guard l(mu_);
      *done = true;
    }
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return *done || !live_; });
}

void QtTrayHost::setTemplateIcon(std::span<const std::uint8_t> png) {
  QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  onMain([this, bytes] {
    QPixmap pixmap;
    pixmap.loadFromData(bytes, "PNG");
    QIcon image(pixmap);
    image.setIsMask(true);  // a template image: the system tints it for the menu bar
    icon_->setIcon(image);
    icon_->show();
  });
}

void QtTrayHost::setTooltip(const std::string& text) {
  onMain([this, text] { icon_->setToolTip(QString::fromStdString(text)); });
}

std::shared_ptr<MenuItem> QtTrayHost::add(const std::string& title, const std::string& tooltip,
                                          bool checkbox, bool checked) {
  auto item = std::make_shared<MenuItem>();
  item->title = title;
  item->tooltip = tooltip;
  item->checkbox = checkbox;
  item->checked = checked;
  std::weak_ptr<MenuItem> weak = item;
  onMain([&, weak] {
    auto shown = std::make_shared<Shown>();
    QAction* action = menu_->addAction(menuText(title));
    action->setToolTip(QString::fromStdString(tooltip));
    // Keep "Quit…" and "…Settings…" where they are instead of moving them to the app menu.
    action->setMenuRole(QAction::NoRole);
    if (checkbox) {
      action->setCheckable(true);
      action->setChecked(checked);
    }
    shown->action = action;
    shown->checked = checked;
    shown_[item.get()] = shown;
    QObject::connect(action, &QAction::triggered, action, [shown, weak] {
      // Qt flips a checkable action on each choice; the mark changes only through update.
      if (shown->action->isCheckable()) shown->action->setChecked(shown->checked);
      if (auto it = weak.lock()) it->clicks.offer();
    });
  });
  return item;
}

void QtTrayHost::addSeparator() {
  onMain([this] { menu_->addSeparator(); });
}

void QtTrayHost::update(const MenuItem& item) {
  const MenuItem* key = &item;
  onMain([this, key, title = item.title, tooltip = item.tooltip, disabled = item.disabled,
          checked = item.checked] {
    auto found = shown_.find(key);
    if (found == shown_.end()) return;
    Shown& shown = *found->second;
    shown.action->setText(menuText(title));
    shown.action->setToolTip(QString::fromStdString(tooltip));
    shown.action->setEnabled(!disabled);
    if (shown.action->isCheckable()) {
      shown.checked = checked;
      shown.action->setChecked(checked);
    }
  });
}

void QtTrayHost::quit() {
  {
    std::lock_guard lock(mu_);
    quitAsked_ = true;
    if (live_) {
      postToMain(ctx_, [] { QCoreApplication::quit(); });
    }
  }
  cv_.notify_all();
}

}  // namespace

int runTray(const TrayBridge& bridge, const std::string& pageURL) {
  QtTrayHost host;
  return runTrayOn(host, bridge, pageURL, TrayDeps::system());
}

}  // namespace belvane
