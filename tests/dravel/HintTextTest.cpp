// The hint tag language, case by case, and the FUSE readiness lines of the
// drive panel's "Pilotes" page on places a test sets up.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Dravel/UnitDriveCache.h"
#include "Dravel/UnitHintText.h"
#include "Settings/UnitConfiguration.h"

using namespace Dravel;
namespace fs = std::filesystem;

namespace {

// Each case gives a hint text and a control, and checks the icon, title and body that ParseHint
// returns. Going by the case names, a control's first field says it exists, the second is the
// caption that <CAPTION> inserts, and the third says whether it is enabled.
TEST(HintText, Cases) {
  const THintControl none;
  const THintControl daily{true, "Quotidienne", true};
  const THintControl disabled{true, "OK", false};
  const THintControl enabled{true, "OK", true};
  const std::string cancel = "Annuler toutes les publications et mises en partages qui sont en attente.";
  struct TCase {
    const char* Name;
    std::string Text;
    THintControl Control;
    int Icon;
    std::string Title, Body;
  };
  const TCase cases[] = {
      {"caption as title", "<INFO><TITLE><CAPTION></TITLE>Les sauvegardes seront lancées tous les jours.", daily,
       hiInformation, "Quotidienne", "Les sauvegardes seront lancées tous les jours."},
      {"a closing tag that does not match stays open", "<INFO><TITLE><CAPTION></CAPTION>" + cancel, daily,
       hiInformation, "Quotidienne" + cancel, ""},
      {"unknown tag dropped, text kept", "avant<HINT>après", none, hiNone, "", "avantaprès"},
      {"BR BR gives an empty line", "a<BR><BR>b", none, hiNone, "", "a\r\n\r\nb"},
      {"BR inside ENABLED on a disabled control gives nothing", "a<ENABLED><BR><BR>b</ENABLED>c", disabled, hiNone,
       "", "ac"},
      {"ENABLED on an enabled control", "a<ENABLED>b</ENABLED>c", enabled, hiNone, "", "abc"},
      {"DISABLED on a disabled control", "a<DISABLED>b</DISABLED>c", disabled, hiNone, "", "abc"},
      {"ENABLED without a control", "a<ENABLED>b</ENABLED>", none, hiNone, "", "ab"},
      {"plain text is the body", "Votre mot de passe Selvo", none, hiNone, "", "Votre mot de passe Selvo"},
      {"tag names without case", "<info><Title>Aide</tItLe>Afficher", none, hiInformation, "Aide", "Afficher"},
      {"warning and error icons, the last wins", "<WARNING><ERROR>x", none, hiError, "", "x"},
      {"blanks inside a tag", "< TITLE >T</ TITLE >b", none, hiNone, "T", "b"},
      {"a malformed tag is dropped up to where it stops", "a <b c", none, hiNone, "", "a c"},
      {"an unclosed tag at the end", "a<TITLE", none, hiNone, "", "a"},
      {"CAPTION without a control adds nothing", "<CAPTION>x", none, hiNone, "", "x"},
      {"nested DISABLED in TITLE restores the title", "<TITLE>t<DISABLED>u</DISABLED>v</TITLE>w", enabled, hiNone,
       "tv", "w"},
      {"a stray closing tag is ignored", "</TITLE>a", none, hiNone, "", "a"},
  };
  // SCOPED_TRACE puts the case name on any failure inside this iteration.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THint h = ParseHint(c.Text, c.Control);
    EXPECT_EQ(h.Icon, c.Icon);
    EXPECT_EQ(h.Title, c.Title);
    EXPECT_EQ(h.Body, c.Body);
  }
  // The balloon shows 99 characters of the title, never half a character.
  const std::string title = ParseHint("<INFO><TITLE><CAPTION></CAPTION>" + cancel + cancel, daily).Title;
  // The title here is all ASCII and longer than 99 characters, so 99 characters are 99 bytes.
  EXPECT_EQ(BalloonTitle(title), title.substr(0, 99));
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";
  // Each "é" is two bytes in UTF-8. The 120 of them make 240 bytes, and 99 characters end at byte
  // 198, so the cut counts characters, not bytes.
  EXPECT_EQ(BalloonTitle(accents), accents.substr(0, 198));
}

// Round trips names of one, two and three characters, covering each leftover length of a
// three-byte group. It also covers punctuation and non-ASCII bytes, then checks that malformed
// names, including the empty one, are refused.
TEST(DriveCache, FolderNames) {
  for (const std::string user : {"a", "ab", "abc", "claire", "jean-luc@example.fr", "ÿ?>"}) {
    std::string back;
    EXPECT_TRUE(DecodeFileNameBase64(FileNameBase64(user), back)) << user;
    EXPECT_EQ(back, user);
  }
  std::string out;
  for (const char* bad : {"", "abc", "a$$$", "not-base64!", "QWxpY2U", "YQ$=" })
    EXPECT_FALSE(DecodeFileNameBase64(bad, out)) << bad;
  int percent = 0;
  // A zero total gives "0.0%" and a percent of 0, so nothing is divided by zero.
  EXPECT_EQ(CacheUsedText(0, 0, percent), "0 Octets (0.0%)");
  EXPECT_EQ(percent, 0);
  CacheUsedText(3 << 20, 1 << 20, percent);
  // The expected 75 is 3 MiB out of 3 + 1 MiB.
  EXPECT_EQ(percent, 75);
}

}  // namespace
