// The hint tag language of the program's controls:
//   "<INFO><TITLE>Aide</TITLE>Afficher la rubrique d'aide associée."
// BR (a line break), INFO / WARNING / ERROR (the icon), CAPTION (the control's
// own text), TITLE ... </TITLE> (the bold title), ENABLED ... </ENABLED> and
// DISABLED ... </DISABLED> (text kept only while the control is in that state).
// Tag names are matched without case; unknown or malformed tags are dropped.
#pragma once

#include <string>

namespace Dravel {

enum THintIcon { hiNone = 0, hiInformation = 1, hiWarning = 2, hiError = 3 };

// The control the hint belongs to, as the parser needs it.
struct THintControl {
  bool Present = false;
  std::string Caption;
  bool Enabled = true;
};

struct THint {
  int Icon = hiNone;
  std::string Title;
  std::string Body;  // line breaks as CR LF
};

THint ParseHint(const std::string& Text, const THintControl& Control = {});

// The title as the balloon shows it: its first 99 characters.
std::string BalloonTitle(const std::string& Title);

}  // namespace Dravel
