/*
 * Keeps the tray's state (icon set and frame, tooltip, visibility, pending balloon) and pushes it
 * to the ITrayHost through Update. Every setter and both timer slots call Update. The animation
 * timer steps the frame once a second while a non-empty set is selected. The single-shot balloon
 * timer clears the balloon and emits BalloonHidden.
 */
#include "Dravel/UnitTrayIcon.h"

#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

// Resources of a static library are registered by hand, outside any namespace.
static void RegisterIconResources() { Q_INIT_RESOURCE(icons); }

namespace Dravel {

std::string IconResourceFolder() {
  // The function-local static runs the registration only on the first call, before any path under
  // ":/icons/" is handed out.
  static const bool registered = (RegisterIconResources(), true);
  (void)registered;
  return ":/icons/";
}

void TIcons::Load(const std::string& Folder, const std::string& Base) {
  icons_.clear();
  // Numbering starts at 1 and stops at the first missing or unreadable file, so Base1, Base2,
  // Base4 loads two icons. An empty set makes CurrentIcon fall back to the application icon.
  for (int i = 1;; ++i) {
    QString path = QString::fromStdString(Folder) + QString::fromStdString(Base) + QString::number(i) + ".png";
    if (!QFileInfo::exists(path)) break;
    QIcon icon(path);
    if (icon.isNull()) break;
    icons_.push_back(icon);
  }
}

TTrayIcon::TTrayIcon(ITrayHost& Host, QIcon ApplicationIcon, QObject* Parent)
    : QObject(Parent), host_(Host), applicationIcon_(std::move(ApplicationIcon)) {
  animation_.setInterval(1000);
  connect(&animation_, &QTimer::timeout, this, &TTrayIcon::Animate);
  balloon_.setSingleShot(true);
  connect(&balloon_, &QTimer::timeout, this, &TTrayIcon::BalloonDone);
}

QIcon TTrayIcon::CurrentIcon() const {
  // The modulo keeps the frame in range if the set was reloaded with fewer icons.
  if (set_ && set_->Count() > 0) return set_->At(frame_ % set_->Count());
  return applicationIcon_;
}

void TTrayIcon::SelectIconSet(const TIcons* Set) {
  set_ = Set;
  frame_ = 0;
  if (set_ && set_->Count() > 0) animation_.start();
  else animation_.stop();
  Update();
}

void TTrayIcon::SetToolTip(const QString& Text) {
  tip_ = Text.left(127);
  Update();
}

void TTrayIcon::SetShown(bool Shown) {
  shown_ = Shown;
  Update();
}

void TTrayIcon::ShowBalloon(const QString& Text, const QString& Title, TBalloonKind Kind, int DurationMs) {
  balloon_.stop();
  balloonText_ = Text.left(255);
  balloonTitle_ = Title.left(63);
  balloonKind_ = Kind;
  balloonDuration_ = DurationMs;
  balloonPending_ = true;
  Update();
  // A zero duration starts no timer, so the balloon text stays until another ShowBalloon replaces
  // it.
  if (DurationMs != 0) balloon_.start(DurationMs);
}

void TTrayIcon::Animate() {
  if (set_ && set_->Count() > 0) frame_ = (frame_ + 1) % set_->Count();
  Update();
}

void TTrayIcon::BalloonDone() {
  balloon_.stop();
  balloonText_.clear();
  Update();
  emit BalloonHidden();
}

void TTrayIcon::Update() {
  host_.SetIcon(CurrentIcon());
  host_.SetToolTip(tip_);
  // SetVisible goes to the host only when the shown state changed since the last Update, while the
  // icon and tooltip are sent every time.
  if (shown_ != wasShown_) host_.SetVisible(shown_);
  // A balloon asked for while the icon is hidden is dropped, because balloonPending_ is cleared
  // below either way.
  if (balloonPending_ && shown_ && !balloonText_.isEmpty())
    host_.ShowMessage(balloonTitle_, balloonText_, balloonKind_, balloonDuration_);
  wasShown_ = shown_;
  balloonPending_ = false;
}

QIcon ApplicationIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1F, 0x6F, 0xB5));
  p.setPen(Qt::NoPen);
  p.drawEllipse(2, 2, 60, 60);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(38);
  p.setFont(font);
  p.drawText(pixmap.rect(), Qt::AlignCenter, "D");
  p.end();
  return QIcon(pixmap);
}

}  // namespace Dravel
