/*
 * Keeps the tool's texts in one table, built on first use with French texts registered under the
 * dravel-cli section. LoadLanguage chooses the language folder, lists its languages against the
 * system language, applies the default one and clears the size units. Say looks a key up in that
 * same table, turns CRLF into LF and fills in the arguments.
 */
#include "tools/cli/Texts.h"

#include <sys/stat.h>

#include "Settings/Folders.h"
#include "Settings/Language.h"

namespace dvcli {
namespace {

Dravel::TLanguageTexts& Localizer() {
  // A function-local static is built once, on first use, so LoadLanguage and Say work on the same
  // table with the built-in texts already registered.
  static Dravel::TLanguageTexts localizer = [] {
    Dravel::TLanguageTexts l;
    l.RegisterTexts("dravel-cli",
                    {
                        {"BackupStarted", "Sauvegarde de la station \"%s\" vers %s..."},
                        {"SkippedItems", "%d élément(s) ignoré(s), ni fichiers ordinaires ni dossiers (liens "
                                         "symboliques, tubes, sockets, périphériques):"},
                        {"SnapshotSaved", "Cliché enregistré: %d cliché(s) dans le dépôt, %s utilisés sur %s."},
                        {"QuotaUnknown", "un quota inconnu (le serveur ne le donne pas)"},
                        {"StationOn", "Station \"%s\" sur %s:"},
                        {"NoSnapshot", "Aucun cliché."},
                        {"SnapshotLine", "#%d  %s  %s  %d racine(s)"},
                        {"SnapshotComplete", "complet"},
                        {"SnapshotUnfinished", "inachevé"},
                        {"FolderNotListed", " (non listé)"},
                        {"FileIncomplete", "  (incomplet)"},
                        {"RestoreStarted", "Restauration du cliché %d de la station \"%s\" %s..."},
                        {"RestoreToOrigin", "à son emplacement d'origine"},
                        {"RestoreInto", "dans %s"},
                        {"RestoreUnfinished", "Attention: le cliché %d est inachevé (sauvegarde arrêtée ou "
                                              "interrompue); seuls ses fichiers complets sont restaurés."},
                        {"RestoredFiles", "%d fichier(s) restauré(s) sur %d, %s."},
                        {"MigrateStarted", "Migration des anciennes sauvegardes de la station \"%s\" sur %s..."},
                        {"Migrated", "%d ancienne(s) sauvegarde(s) migrée(s)."},
                        {"DeleteStarted", "Suppression du dépôt de la station \"%s\" sur %s..."},
                        {"Deleted", "Dépôt supprimé."},
                    });
    return l;
  }();
  return localizer;
}

bool IsFolder(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void LoadLanguage(const std::string& ExecutablePath) {
  Dravel::TFolders folders = Dravel::ComputeFolders(ExecutablePath);
  std::string folder = folders.Language;
  // When the computed language folder does not exist, the Lang folder two levels above the
  // application folder is used, if it exists.
  if (!IsFolder(folder) && IsFolder(folders.Application + "../../Lang/")) folder = folders.Application + "../../Lang/";
  Dravel::TLanguageTexts& l = Localizer();
  // The languages are listed together with the system language's name, then the index the table
  // picks as its default is applied.
  l.EnumerateLanguages(folder, Dravel::SystemLanguageName());
  l.Apply(l.DefaultIndex());
  // The language changes the tools' words, not their sizes: scripts read
  // "1.00 Mo" whatever the language.
  Common::SetSizeUnits({});
}

std::string Say(const char* Key, std::initializer_list<Common::TFormatArg> Args) {
  std::string text = Localizer().Text(Key);
  // A terminal ends lines with LF.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return Common::Format(text, Args);
}

}  // namespace dvcli
