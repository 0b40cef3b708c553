#include "Dravel/UnitWebClient.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <thread>

#include "Common/Constants.h"
#include "Common/Error.h"
#include "Settings/UnitConfiguration.h"
#include "Dravel/UnitLocalize.h"
#include "Dravel/UnitMisc.h"
#include "Dravel/UnitWeb.h"

namespace Dravel {

TWebClient::TWebClient(TWebClientServices Services, QObject* Parent) : QObject(Parent), s_(std::move(Services)) {
  setObjectName("WebClient");
  if (s_.OwnVersion.empty()) s_.OwnVersion = OwnVersion();
}

std::string TWebClient::WebBase() const { return s_.WebBase.empty() ? Common::ServiceWebBase() : s_.WebBase; }

void TWebClient::Get(const std::string& Url, std::function<void(const Platform::THttpResponse&)> Done) {
  lastUrl_ = Url;
  ++*pending_;
  QPointer<TWebClient> self(this);
  Platform::THttpOptions options = s_.Http;
  options.ExtraCaFile = Common::ServiceExtraCaFile();
  std::thread([Url, Done = std::move(Done), options = std::move(options), pending = pending_, self] {
    Platform::THttpResponse response;
    try {
      response = Platform::HttpGet(Url, options);
    } catch (const std::exception& e) {
      response.Error = e.what();
    }
    // The answer is read on the GUI thread, where the settings and the dialogs live.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, Done, response, pending] {
          --*pending;
          if (self && Done) Done(response);
        },
        Qt::QueuedConnection);
  }).detach();
}

void TWebClient::CheckForUpdates(bool Manual) {
  if (checking_) return;
  TConfiguration& c = *s_.Configuration;
  c.Main.LastUpdateCheck = s_.Clock->Now();
  try {
    c.SaveValue("LastUpdateCheck");
  } catch (const std::exception&) {
    // Asked again tomorrow whatever the file says: the value stays in memory.
  }
  checking_ = true;
  Get(VersionCheckUrl(WebBase()), [this, Manual](const Platform::THttpResponse& r) {
    checking_ = false;
    UpdateAnswered(r, Manual);
  });
}

void TWebClient::UpdateAnswered(const Platform::THttpResponse& Response, bool Manual) {
  // A failed request (connection, timeout, HTTP error) ends the check silently.
  if (!Response.Ok()) {
    emit UpdateCheckDone(false, false);
    return;
  }
  const TLocalizer& t = *s_.Localizer;
  const TUpdateOffer offer = ReadVersionAnswer(Response.Body, s_.OwnVersion, WebBase());
  if (!offer.Offered || !s_.Dialogs) {
    // An address that is not an https page of the service is never opened.
    if (Manual && s_.Dialogs)
      s_.Dialogs->MessageBox(nullptr, t.Text("NoNewVersionAvailableText"), t.Text("NoNewVersionAvailableTitle"),
                             bkInformation, bbOk);
    emit UpdateCheckDone(true, false);
    return;
  }
  if (s_.Dialogs->MessageBox(nullptr, Common::FillText(t.Text("NewVersionAvailableText"), offer.Version),
                             t.Text("NewVersionAvailableTitle"), bkWarning, bbYesNo) == brYes) {
    // The download page opens in the browser; the user installs the package
    // there and starts the new version. Nothing downloaded is run from here.
    if (!s_.Opener || !s_.Opener->OpenUrl(offer.Address))
      s_.Dialogs->MessageBox(nullptr, t.Text("UpdateLaunchError"), "Dravel", bkError, bbOk);
  }
  emit UpdateCheckDone(true, true);
}

void TWebClient::SendVersionReport() {
  const TConfiguration& c = *s_.Configuration;
  std::vector<std::string> users;
  const TDriveConfiguration& d = c.Drive;
  const int accounts = d.AccountMode == 0 ? 0 : d.AccountMode == 1 ? 1 : std::clamp(d.Accounts, 0, kMaxAccountIndex + 1);
  for (int i = 0; i < accounts; ++i) users.push_back(d.Account(i).Username);
  users.push_back(c.Backup.Username);
  Get(VersionReportUrl(WebBase(), s_.OwnVersion, users),
      [this](const Platform::THttpResponse& r) { emit ReportDone(r.Done); });
}

void TWebClient::Send(const std::string& Url) { Get(Url, nullptr); }

void TWebClient::MainTimerTick(int64_t MsSinceStart) {
  TConfiguration& c = *s_.Configuration;
  const TDateTime now = s_.Clock->Now();
  if (MsSinceStart > 5000 && c.Main.CheckForUpdates && now > c.Main.LastUpdateCheck + 1.0 && !checking_)
    CheckForUpdates(false);
  if (now > c.Main.LastVersionPost + 7.0) {
    c.Main.LastVersionPost = now;
    try {
      c.SaveValue("LastVersionPost");
    } catch (const std::exception&) {
    }
    SendVersionReport();
  }
}

}  // namespace Dravel
