/*
 * Builds the tray program's localizer. The constructor registers the built-in French texts and the
 * four translatable lists, the cache strategies, the drive write errors and the two restore
 * choices, so the settings library holds the French values before any language file is applied.
 */
#include "Dravel/UnitLocalize.h"

namespace Dravel {

TLocalizer::TLocalizer() {
  RegisterTexts("Strings", BuiltInTexts());
  RegisterList("CacheStrategies", {"Minimale (uniquement les fichiers en cours d'utilisation)",
                                   "Intelligente (mise en cache sélective, améliore les performances)",
                                   "Totale (prise en charge du mode déconnecté)"});
  RegisterList("DriveWriteErrors",
               {"Impossible de copier le fichier \"%s\".", "Impossible de créer le répertoire \"%s\".",
                "Impossible de supprimer le fichier \"%s\".", "Impossible de déplacer le fichier \"%s\"."});
  RegisterList("RestoreExisting", {"Ne pas remplacer", "Remplacer si plus ancien que la sauvegarde",
                                   "Remplacer si différent de la sauvegarde"});
  RegisterList("RestoreMissing", {"Recréer", "Ne pas recréer"});
}

}  // namespace Dravel
