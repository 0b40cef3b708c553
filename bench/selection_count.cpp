// The backup selection at the scale users have: a folder of 80,000 files.
//   bench_selection_count [FOLDER [SHOTS]]   (default: a scratch folder made and removed here)
// With SHOTS, the tree is also saved as SHOTS-during.png while rows are still
// coming and SHOTS-after.png once they are all shown.
// Prints, in one run:
//  - the count thread (TSelectionMonitorThread: folders, files and bytes, each
//    file's size read) beside `find FOLDER | wc -l` (names only), median of 3;
//  - the selection tree on the same folder with its files shown, while it is
//    opened and its 80,000 rows come, and while a count runs after the folder
//    is checked: the time taken, how often the window repainted (a 10 ms timer
//    repaints the tree) and the longest gap between two repaints, beside the
//    time of `find | wc -l`.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Dravel/UnitFileSystemSelection.h"
#include "Dravel/UnitSelectionCount.h"

namespace fs = std::filesystem;
using namespace Dravel;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

int main(int Argc, char** Argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(Argc, Argv);
  std::string folder;
  bool made = false;
  const std::string shots = Argc > 2 ? Argv[2] : "";
  if (Argc > 1 && std::string(Argv[1]) != "-") {
    folder = Argv[1];
  } else {
    folder = (fs::temp_directory_path() / ("dravel-bench-selection-" + std::to_string(::getpid()))).string();
    fs::create_directories(folder);
    for (int i = 0; i < 80000; ++i) std::ofstream(folder + "/file" + std::to_string(i) + ".dat") << "x";
    made = true;
  }

  std::vector<double> find, count;
  long findLines = 0;
  int32_t files = 0, folders = 0;
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    std::string command = "find '" + folder + "' | wc -l";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p || std::fscanf(p, "%ld", &findLines) != 1) findLines = -1;
    if (p) ::pclose(p);
    find.push_back(Seconds(t));
    TSelectionLists lists;
    lists[stEnabledFolders].Add(folder);
    t = Clock::now();
    TSelectionMonitorThread c(lists);
    c.Wait();
    count.push_back(Seconds(t));
    files = c.FileCount();
    folders = c.FolderCount();
  }
  std::printf("find | wc -l: %ld lines in %.3f s\n", findLines, Median(find));
  std::printf("count thread: %d files, %d folders in %.3f s\n", files, folders, Median(count));
  std::printf("ratio count / find: %.2f\n", Median(count) / Median(find));

  TFileSystemSelectionTreeView tree;
  tree.Roots = [&] { return std::vector<TTreeRoot>{{"bench", folder}}; };
  tree.resize(800, 600);
  tree.show();
  tree.SetShowFiles(true);

  // A 10 ms timer repaints the tree; a gap between two of its repaints longer
  // than that is time the window could not answer.
  int repaints = 0;
  double longest = 0;
  QElapsedTimer gap;
  QTimer repaint;
  QObject::connect(&repaint, &QTimer::timeout, [&] {
    if (gap.isValid()) longest = std::max(longest, gap.elapsed() / 1000.0);
    gap.restart();
    tree.viewport()->repaint();
    ++repaints;
  });
  auto measure = [&] {
    repaints = 0;
    longest = 0;
    gap.invalidate();
    repaint.start(10);
  };

  // Opening: the root is listed, expanded, every file becomes a row. The
  // opening itself runs from the event loop, inside the measured span.
  measure();
  auto t = Clock::now();
  QTimer::singleShot(0, [&] { tree.SetActive(true); });
  QApplication::processEvents();
  bool shotDuring = false;
  while ((!tree.Active() || tree.Listing()) && Seconds(t) < 120) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!shots.empty() && !shotDuring && tree.topLevelItemCount() > 0 && tree.topLevelItem(0)->childCount() > 2000) {
      tree.grab().save(QString::fromStdString(shots + "-during.png"));
      shotDuring = true;
    }
  }
  const double listing = Seconds(t);
  repaint.stop();
  if (!shots.empty()) tree.grab().save(QString::fromStdString(shots + "-after.png"));
  std::printf("tree: %d rows listed and shown in %.3f s; %d repaints meanwhile, longest gap %.3f s"
              " (find | wc -l: %.3f s)\n",
              tree.topLevelItem(0)->childCount(), listing, repaints, longest, Median(find));

  measure();
  t = Clock::now();
  QTreeWidgetItem* root = tree.topLevelItem(0);
  root->setCheckState(0, Qt::Checked);  // as a click: the folder is included and a count starts
  std::printf("the click: lists and 80,000 boxes updated in %.3f s\n", Seconds(t));
  while (!tree.CountDone() && Seconds(t) < 120) QApplication::processEvents(QEventLoop::AllEvents, 5);
  const double during = Seconds(t);
  repaint.stop();
  std::printf("count after checking the folder: %d files in %.3f s; %d repaints meanwhile, longest gap %.3f s\n",
              tree.FileCount(), during, repaints, longest);
  if (made) fs::remove_all(folder);
  return 0;
}
