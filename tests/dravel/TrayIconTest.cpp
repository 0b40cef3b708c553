#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Dravel/UnitMainMenu.h"
#include "Dravel/UnitTrayIcon.h"
#include "DialogFakes.h"
#include "FakeDrives.h"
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

namespace {
// The picture an icon shows at the size of the drawn pictures.
QImage Picture(const QIcon& Icon) { return Icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32); }
QImage Picture(const char* Name) {
  return QImage(QString::fromStdString(IconResourceFolder()) + Name).convertToFormat(QImage::Format_ARGB32);
}
}  // namespace

// The pictures compiled into the program: every state has its own, and the
// two busy states animate.
TEST(TrayIconTest, ShippedIconSets) {
  TestApplication();
  const std::string folder = IconResourceFolder();
  struct {
    const char* Base;
    int Frames;
  } sets[] = {{"Inactive", 1}, {"Offline", 1}, {"Online", 1}, {"Connection", 4}, {"Synchronize", 4}};
  std::vector<QImage> seen;
  for (const auto& set : sets) {
    TIcons icons;
    icons.Load(folder, set.Base);
    ASSERT_EQ(icons.Count(), set.Frames) << set.Base;
    for (int i = 0; i < icons.Count(); ++i) {
      QImage image = Picture(icons.At(i));
      EXPECT_EQ(image.size(), QSize(64, 64)) << set.Base << i + 1;
      EXPECT_TRUE(image.hasAlphaChannel());
      for (const QImage& other : seen) EXPECT_NE(image, other) << set.Base << i + 1 << " looks like another picture";
      seen.push_back(image);
    }
  }
}

// The tray follows the drives with those pictures: inactive, connecting
// (animated), online.
TEST(TrayIconTest, TrayShowsTheDriveStateWithTheShippedPictures) {
  TestApplication();
  fs::path dir = fs::temp_directory_path() / ("dravel-traystate-" + std::to_string(::getpid()));
  TConfigurationEnvironment env;
  env.UserFolder = (dir / "User").string() + "/";
  env.LogFolder = (dir / "Log").string() + "/";
  env.CacheFolder = (dir / "Cache").string() + "/";
  env.UserName = "jdoe";
  TConfiguration configuration(env);
  TLocalizer localizer;
  DravelTest::TFakeDriveLibrary drives;
  DravelTest::TFixedClock clock;
  TRecorder host;
  TMainMenuServices s;
  s.Configuration = &configuration;
  s.Localizer = &localizer;
  s.TrayHost = &host;
  s.Drives = &drives;
  s.Clock = &clock;
  s.IconFolder = IconResourceFolder();
  TDataModuleMainMenu menu(s);
  EXPECT_EQ(Picture(host.Icon), Picture("Inactive1.png"));
  drives.Slots[0].State = 1;
  menu.UpdateTrayState();
  EXPECT_EQ(Picture(host.Icon), Picture("Connection1.png"));
  QMetaObject::invokeMethod(&menu.TrayIcon().AnimationTimer(), "timeout");
  EXPECT_EQ(Picture(host.Icon), Picture("Connection2.png"));
  // The main timer's tick in the same state lets the animation go on.
  QMetaObject::invokeMethod(&menu.MainTimer(), "timeout");
  EXPECT_EQ(Picture(host.Icon), Picture("Connection2.png"));
  QMetaObject::invokeMethod(&menu.TrayIcon().AnimationTimer(), "timeout");
  EXPECT_EQ(Picture(host.Icon), Picture("Connection3.png"));
  drives.Slots[0].State = 2;
  menu.UpdateTrayState();
  EXPECT_EQ(Picture(host.Icon), Picture("Online1.png"));
  EXPECT_NE(Picture(host.Icon), Picture(ApplicationIcon()));
  fs::remove_all(dir);
}
