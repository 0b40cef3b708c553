// The service's web pages that the program asks by itself: the daily update
// check, the weekly version report and the request to migrate old backups.
// Each request runs over libcurl on a worker thread of its own, with short
// timeouts; its answer is dealt with on the GUI thread. No network error is
// ever shown to the user: the next attempt is the next day (update check) or
// the next week (report).
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Dravel/Seams.h"
#include "Platform/Http.h"

namespace Dravel {

class TConfiguration;
class TLocalizer;

struct TWebClientServices {
  TConfiguration* Configuration = nullptr;
  TLocalizer* Localizer = nullptr;
  IDialogs* Dialogs = nullptr;  // null: nothing is asked, no update is offered
  IOpener* Opener = nullptr;
  IClock* Clock = nullptr;
  std::string WebBase;  // empty: Common::ServiceWebBase() when a request starts
  std::string OwnVersion;  // empty: the program's own (OwnVersion())
  // 5000 ms to connect and 5000 ms to read, as the service expects of its clients.
  Platform::THttpOptions Http{5000, 10000, size_t(64) << 10, {}};
};

class TWebClient : public QObject {
  Q_OBJECT
 public:
  explicit TWebClient(TWebClientServices Services, QObject* Parent = nullptr);

  // Manual: from the control panel's "Vérifier maintenant"; it then also says
  // when there is no newer version. LastUpdateCheck is saved first, so that
  // a failing server is asked again only the next day.
  void CheckForUpdates(bool Manual);
  // The version and the accounts' user names.
  void SendVersionReport();
  // Any request whose answer is not needed (the backup migration request).
  void Send(const std::string& Url);

  // The main timer's part, once a second: the silent update check once a
  // day (from 5 s after the start, when CheckForUpdates is on), the report
  // once every seven days.
  void MainTimerTick(int64_t MsSinceStart);

  // Requests under way.
  int Pending() const { return *pending_; }
  const std::string& LastUrl() const { return lastUrl_; }

 signals:
  // On the GUI thread, once an update check ended (Offered: the user was asked).
  void UpdateCheckDone(bool Answered, bool Offered);
  void ReportDone(bool Answered);

 private:
  std::string WebBase() const;
  // Runs a GET of Url on a worker thread; Done runs on the GUI thread.
  void Get(const std::string& Url, std::function<void(const Platform::THttpResponse&)> Done);
  void UpdateAnswered(const Platform::THttpResponse& Response, bool Manual);

  TWebClientServices s_;
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
  bool checking_ = false;
  std::string lastUrl_;
};

}  // namespace Dravel
