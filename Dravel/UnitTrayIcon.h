// TTrayIcon: the notification-area icon with its icon sets, tooltip, balloons
// and animation. The desktop's tray is reached through ITrayHost
// (QSystemTrayIcon in the program, a recorder in tests).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>
#include <string>

class QMenu;

namespace Dravel {

enum TBalloonKind { bkNone = 0, bkInfo = 1, bkWarn = 2, bkFail = 3 };

class ITrayHost {
 public:
  virtual ~ITrayHost() = default;
  virtual void SetIcon(const QIcon& Icon) = 0;
  virtual void SetToolTip(const QString& Text) = 0;
  virtual void SetVisible(bool Visible) = 0;
  virtual void ShowMessage(const QString& Title, const QString& Text, int Kind, int DurationMs) = 0;
  virtual void SetMenu(QMenu* Menu) = 0;
};

// A list of icons: <folder>/<Base>1.png, <Base>2.png ... up to the first missing.
class TIcons {
 public:
  void Load(const std::string& Folder, const std::string& Base);
  int Count() const { return int(icons_.size()); }
  const QIcon& At(int i) const { return icons_[i]; }

 private:
  QVector<QIcon> icons_;
};

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  TTrayIcon(ITrayHost& Host, QIcon ApplicationIcon, QObject* Parent = nullptr);

  void SelectIconSet(const TIcons* Set);
  void SetToolTip(const QString& Text);  // at most 127 characters are used
  void SetShown(bool Shown);
  // Title at most 63 characters, text at most 255; Duration 0 keeps it up.
  void ShowBalloon(const QString& Text, const QString& Title, TBalloonKind Kind, int DurationMs);

  const TIcons* IconSet() const { return set_; }
  int Frame() const { return frame_; }
  bool Shown() const { return shown_; }
  const QString& ToolTip() const { return tip_; }
  QIcon CurrentIcon() const;
  QTimer& AnimationTimer() { return animation_; }
  QTimer& BalloonTimer() { return balloon_; }

 signals:
  void BalloonHidden();

 private:
  void Update();
  void Animate();
  void BalloonDone();

  ITrayHost& host_;
  QIcon applicationIcon_;
  const TIcons* set_ = nullptr;
  int frame_ = 0;
  QString tip_;
  bool shown_ = false, wasShown_ = false;
  bool balloonPending_ = false;
  QString balloonText_, balloonTitle_;
  TBalloonKind balloonKind_ = bkNone;
  int balloonDuration_ = 0;
  QTimer animation_, balloon_;
};

// The program's own picture for the tray when a set is empty.
QIcon ApplicationIcon();

// The folder of the icon sets compiled into the program (Qt resources), for
// TIcons::Load: Inactive1.png, Offline1.png, Online1.png, Connection1-4.png,
// Synchronize1-4.png.
std::string IconResourceFolder();

}  // namespace Dravel
