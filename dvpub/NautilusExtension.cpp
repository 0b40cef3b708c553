// The Nautilus module (libnautilus-extension 4, Nautilus 43): a menu provider
// that gives the items of TDravelContextMenu for the one selected local file
// or folder. Nautilus calls get_file_items on its main thread; the query to
// the tray program gives up within a second, and then there is no item.
#include <memory>
// The module entry points are declared without C linkage in this header.
extern "C" {
#include <nautilus-extension.h>
}
#include <string>
#include <vector>

#include "Common/SharedMemory.h"
#include "dvpub/ContextMenu.h"

namespace {

struct DravelMenuProvider {
  GObject parent;
};
struct DravelMenuProviderClass {
  GObjectClass parent;
};

GType provider_type = 0;

// What an item needs when it is chosen: the menu object of its right-click,
// shared by the items of that click, and its index.
struct TItemChoice {
  std::shared_ptr<dvpub::TDravelContextMenu> Menu;
  int Index = 0;
};

void ItemActivated(NautilusMenuItem*, gpointer Data) {
  auto* choice = static_cast<TItemChoice*>(Data);
  if (choice->Menu->InvokeCommand({nullptr, choice->Index}) != dvpub::kOk)
    g_warning("Dravel: %s", choice->Menu->LastError().c_str());
}

void FreeChoice(gpointer Data, GClosure*) { delete static_cast<TItemChoice*>(Data); }

// The local path of the one selected file; empty for anything else.
std::vector<std::string> SelectedPaths(GList* Files) {
  std::vector<std::string> paths;
  for (GList* l = Files; l; l = l->next) {
    GFile* location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(l->data));
    char* path = location ? g_file_get_path(location) : nullptr;
    // A file without a local path cannot be on a drive; it still counts as selected.
    paths.push_back(path ? path : "");
    g_free(path);
    if (location) g_object_unref(location);
  }
  return paths;
}

GList* GetFileItems(NautilusMenuProvider*, GList* Files) {
  std::vector<std::string> paths = SelectedPaths(Files);
  // Several selected items, or one that is not a local file: no items, and
  // the tray program is not asked.
  if (paths.size() != 1 || paths[0].empty()) return nullptr;
  auto menu = std::make_shared<dvpub::TDravelContextMenu>();
  if (menu->Initialize(paths) != dvpub::kOk) return nullptr;
  std::vector<dvpub::TMenuItem> items;
  if (menu->QueryContextMenu(items) <= 0) return nullptr;
  GList* result = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = "DravelShellPlugin::" + items[i].Verb;
    NautilusMenuItem* item =
        nautilus_menu_item_new(name.c_str(), items[i].Caption.c_str(), items[i].HelpText.c_str(), nullptr);
    g_signal_connect_data(item, "activate", G_CALLBACK(ItemActivated), new TItemChoice{menu, int(i)}, FreeChoice,
                          GConnectFlags(0));
    result = g_list_append(result, item);
  }
  return result;
}

void ProviderInterfaceInit(gpointer Interface, gpointer) {
  auto* iface = static_cast<NautilusMenuProviderInterface*>(Interface);
  iface->get_file_items = GetFileItems;
}

void ProviderClassInit(gpointer, gpointer) {}
void ProviderInit(GTypeInstance*, gpointer) {}

void RegisterProviderType(GTypeModule* Module) {
  static const GTypeInfo info = {
      sizeof(DravelMenuProviderClass), nullptr, nullptr, ProviderClassInit, nullptr, nullptr,
      sizeof(DravelMenuProvider),      0,       ProviderInit, nullptr};
  provider_type = g_type_module_register_type(Module, G_TYPE_OBJECT, "DravelMenuProvider", &info, GTypeFlags(0));
  static const GInterfaceInfo menu = {ProviderInterfaceInit, nullptr, nullptr};
  g_type_module_add_interface(Module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* Module) {
  RegisterProviderType(Module);
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) { Common::CloseSharedBlock(); }

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** Types, int* Count) {
  static GType types[1];
  types[0] = provider_type;
  *Types = types;
  *Count = 1;
}

}  // extern "C"
