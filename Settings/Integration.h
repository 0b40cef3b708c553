// What the settings ask of the desktop: whether each integration option is in
// force (autostart entry, file-manager items, file-manager tuning) and changing
// it. The tray program's TXdgIntegration does it (UnitIntegration); tests fake it.
#pragma once

namespace Dravel {

enum TIntegrationOption { ioAutorun, ioContextMenu, ioOptimizeExplorer };

class IIntegration {
 public:
  virtual ~IIntegration() = default;
  virtual bool IsRegistered(TIntegrationOption Option) = 0;
  // False with errno set when the change could not be made.
  virtual bool Register(TIntegrationOption Option, bool Wanted) = 0;
};

}  // namespace Dravel
