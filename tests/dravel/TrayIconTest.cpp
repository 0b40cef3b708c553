#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitTrayIcon.h"
#include "QtSupport.h"

namespace fs = std::filesystem;
using namespace Dravel;

namespace {
class TRecorder : public ITrayHost {
 public:
  QIcon Icon;
  QString Tip;
  int Shows = 0, Hides = 0;
  QStringList Messages;
  void SetIcon(const QIcon& i) override { Icon = i; }
  void SetToolTip(const QString& t) override { Tip = t; }
  void SetVisible(bool v) override { (v ? Shows : Hides)++; }
  void ShowMessage(const QString& title, const QString& text, int kind, int) override {
    Messages << title + "|" + text + "|" + QString::number(kind);
  }
  void SetMenu(QMenu*) override {}
};

void WritePicture(const fs::path& path, QColor color) {
  QPixmap p(16, 16);
  p.fill(color);
  ASSERT_TRUE(p.save(QString::fromStdString(path.string()), "PNG"));
}
}  // namespace

TEST(TrayIconTest, IconSetsAndAnimation) {
  TestApplication();
  fs::path dir = fs::temp_directory_path() / ("dravel-icons-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  WritePicture(dir / "Online1.png", Qt::green);
  WritePicture(dir / "Online2.png", Qt::darkGreen);
  WritePicture(dir / "Online4.png", Qt::red);  // after a gap: not part of the set
  WritePicture(dir / "Offline2.png", Qt::gray);  // no first icon: an empty set
  TIcons online, offline;
  online.Load(dir.string() + "/", "Online");
  offline.Load(dir.string() + "/", "Offline");
  EXPECT_EQ(online.Count(), 2);
  EXPECT_EQ(offline.Count(), 0);

  TRecorder host;
  QIcon app = ApplicationIcon();
  TTrayIcon tray(host, app);
  tray.SelectIconSet(&online);
  EXPECT_TRUE(tray.AnimationTimer().isActive());
  EXPECT_EQ(tray.Frame(), 0);
  QMetaObject::invokeMethod(&tray.AnimationTimer(), "timeout");
  EXPECT_EQ(tray.Frame(), 1);
  QMetaObject::invokeMethod(&tray.AnimationTimer(), "timeout");
  EXPECT_EQ(tray.Frame(), 0);  // wraps after the last
  // An empty set shows the program's own icon and stops the animation.
  tray.SelectIconSet(&offline);
  EXPECT_FALSE(tray.AnimationTimer().isActive());
  EXPECT_EQ(host.Icon.cacheKey(), app.cacheKey());
  fs::remove_all(dir);
}

TEST(TrayIconTest, TooltipAndBalloons) {
  TestApplication();
  TRecorder host;
  TTrayIcon tray(host, ApplicationIcon());
  tray.SetToolTip(QString(200, 'x'));
  EXPECT_EQ(host.Tip.size(), 127);
  // Not shown: no balloon.
  tray.ShowBalloon("hidden", "t", bkInfo, 0);
  EXPECT_TRUE(host.Messages.isEmpty());
  tray.SetShown(true);
  tray.SetShown(true);
  EXPECT_EQ(host.Shows, 1);
  tray.ShowBalloon(QString(300, 'b'), QString(80, 't'), bkWarn, 50);
  ASSERT_EQ(host.Messages.size(), 1);
  EXPECT_EQ(host.Messages[0], QString(63, 't') + "|" + QString(255, 'b') + "|2");
  // The balloon timer ends it and says so.
  QSignalSpy hidden(&tray, &TTrayIcon::BalloonHidden);
  EXPECT_TRUE(hidden.wait(2000));
  EXPECT_FALSE(tray.BalloonTimer().isActive());
  // An empty text shows nothing; the icon is not shown twice.
  tray.ShowBalloon("", "t", bkInfo, 0);
  EXPECT_EQ(host.Messages.size(), 1);
  tray.SetShown(false);
  EXPECT_EQ(host.Hides, 1);
}
