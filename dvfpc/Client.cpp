/*
 * Default behaviour for transfer clients: paths pass through unchanged, lifecycle and connection
 * calls do nothing, and speed reads 0. The client's error pair is cleared by ClearError and filled
 * by SetError, which EClientError calls when it is built.
 */
#include "dvfpc/Client.h"

#include "Common/Format.h"

namespace dvfpc {

TClient::TClient() = default;
TClient::~TClient() = default;

void TClient::TranslatePath(const std::u16string& RemotePath, std::u16string& Path) { Path = RemotePath; }
void TClient::Initialize() {}
void TClient::Finalize() {}

void TClient::SetConfiguration(const TClientConfiguration& Config) {
  config_ = Config;
  Common::CopyClientConfiguration(config_, storage_);
}

void TClient::Connect(bool) {}
void TClient::Disconnect() {}

void TClient::AssignBandwidthLimits(int32_t Upload, int32_t Download) {
  // Limits are stored only for FTP clients; for any other kind the configuration is left as it
  // was.
  if (config_.ClientKind != Common::ckFTP) return;
  config_.UploadLimit = Upload;
  config_.DownloadLimit = Download;
}

int32_t TClient::GetSpeed() { return 0; }

void TClient::ClearError() {
  errorCode_ = 0;
  errorText_.clear();
}

void TClient::SetError(int32_t Code, const std::string& Text) {
  errorCode_ = Code;
  errorText_ = Text;
}

EClientError::EClientError(TClient& Client, const std::string& Details, int32_t Code)
    : std::runtime_error(Common::Format("Client error, code %.8x. Details: %s", {Code, Details})), Code(Code) {
  // The client keeps only the detail text, not the formatted message.
  Client.SetError(Code, Details);
}

EClientError::EClientError(TClient& Client, const Common::TErrorDef& Error)
    : EClientError(Client, Error.Text, Error.Code) {}

}  // namespace dvfpc
