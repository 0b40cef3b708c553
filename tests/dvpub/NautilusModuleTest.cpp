// The Nautilus module loaded the way Nautilus loads it: dlopen, then
// nautilus_module_initialize with a type module and nautilus_module_list_types;
// its menu provider is given file infos of the test's own files (a small
// GObject implementing NautilusFileInfo) and asks the tray's real socket side.
#include <chrono>
#include <dlfcn.h>
#include <gtest/gtest.h>
extern "C" {
#include <nautilus-extension.h>
}

#include "tests/dvpub/TrayRig.h"

using DvpubTest::OffThread;

namespace {

// ---- a type module for the loaded module's types ----
struct TestTypeModule {
  // GObject casts reach the parent through the same pointer, so the parent struct must stay the
  // first member.
  GTypeModule parent;
};
struct TestTypeModuleClass {
  GTypeModuleClass parent;
};
// g_type_module_use calls this load hook, and returning TRUE lets it succeed; the module's code is
// already loaded by dlopen, so there is nothing to load here.
gboolean ModuleLoad(GTypeModule*) { return TRUE; }
void ModuleUnload(GTypeModule*) {}
void TypeModuleClassInit(gpointer Class, gpointer) {
  auto* c = static_cast<GTypeModuleClass*>(Class);
  c->load = ModuleLoad;
  c->unload = ModuleUnload;
}
// The function-local static registers the type once; registering the same type name a second time
// would fail in GObject.
GType TestTypeModuleType() {
  static GType type = g_type_register_static_simple(G_TYPE_TYPE_MODULE, "DvpubTestTypeModule",
                                                    sizeof(TestTypeModuleClass), TypeModuleClassInit,
                                                    sizeof(TestTypeModule), nullptr, GTypeFlags(0));
  return type;
}

// ---- a file info of a local path ----
struct TestFileInfo {
  GObject parent;
  // This is a GLib string. NewFileInfo sets it right after construction, and FileInfoFinalize
  // frees it.
  char* path;
};
struct TestFileInfoClass {
  GObjectClass parent;
};
GType TestFileInfoType();
// The checked cast warns at run time if the provider passes in an object that is not one of these
// file infos.
TestFileInfo* Info(NautilusFileInfo* File) {
  return G_TYPE_CHECK_INSTANCE_CAST(File, TestFileInfoType(), TestFileInfo);
}
GFile* InfoLocation(NautilusFileInfo* File) { return g_file_new_for_path(Info(File)->path); }
char* InfoUri(NautilusFileInfo* File) { return g_filename_to_uri(Info(File)->path, nullptr, nullptr); }
char* InfoName(NautilusFileInfo* File) { return g_path_get_basename(Info(File)->path); }
// This reads the real file system, so the answer follows what the rig created; a path that does
// not exist counts as not a directory.
gboolean InfoIsDirectory(NautilusFileInfo* File) { return g_file_test(Info(File)->path, G_FILE_TEST_IS_DIR); }
void FileInfoInterfaceInit(gpointer Interface, gpointer) {
  auto* i = static_cast<NautilusFileInfoInterface*>(Interface);
  i->get_location = InfoLocation;
  i->get_uri = InfoUri;
  i->get_name = InfoName;
  i->is_directory = InfoIsDirectory;
}
// The stored path is freed first, then the parent class's finalize runs; without that chain-up the
// GObject's own memory would not be released.
void FileInfoFinalize(GObject* Object) {
  g_free(G_TYPE_CHECK_INSTANCE_CAST(Object, TestFileInfoType(), TestFileInfo)->path);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(Object)))->finalize(Object);
}
void FileInfoClassInit(gpointer Class, gpointer) { G_OBJECT_CLASS(Class)->finalize = FileInfoFinalize; }
GType TestFileInfoType() {
  // The lambda runs once and adds the NautilusFileInfo interface right after registering the type,
  // before any instance can exist.
  static GType type = [] {
    GType t = g_type_register_static_simple(G_TYPE_OBJECT, "DvpubTestFileInfo", sizeof(TestFileInfoClass),
                                            FileInfoClassInit, sizeof(TestFileInfo), nullptr, GTypeFlags(0));
    static const GInterfaceInfo info = {FileInfoInterfaceInit, nullptr, nullptr};
    g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &info);
    return t;
  }();
  return type;
}
// The caller receives a new reference. The path is copied with g_strdup, so Path may be destroyed
// afterwards.
GObject* NewFileInfo(const std::string& Path) {
  auto* info = static_cast<TestFileInfo*>(g_object_new(TestFileInfoType(), nullptr));
  info->path = g_strdup(Path.c_str());
  return G_OBJECT(info);
}

struct TItemSeen {
  std::string Name, Label, Tip;
};

// The module is loaded once for the whole suite and is never unloaded or shut down: initializing
// it again would register its type names a second time. handle_, module_ and provider_ therefore
// stay static across tests.
class NautilusModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here with dlerror
    // text instead of at a later call.
    handle_ = ::dlopen(DVPUB_NAUTILUS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    auto initialize = reinterpret_cast<void (*)(GTypeModule*)>(::dlsym(handle_, "nautilus_module_initialize"));
    auto list = reinterpret_cast<void (*)(const GType**, int*)>(::dlsym(handle_, "nautilus_module_list_types"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(list, nullptr);
    // nautilus_module_shutdown is only checked to be exported; it is never called.
    ASSERT_NE(::dlsym(handle_, "nautilus_module_shutdown"), nullptr);
    module_ = G_TYPE_MODULE(g_object_new(TestTypeModuleType(), nullptr));
    // The use count is raised and never dropped, so the types the module registers stay loaded for
    // the whole run.
    ASSERT_TRUE(g_type_module_use(module_));
    initialize(module_);
    const GType* types = nullptr;
    int count = 0;
    list(&types, &count);
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER));
    provider_ = g_object_new(types[0], nullptr);
  }

  void SetUp() override {
    // A failed ASSERT inside SetUpTestSuite only ends that function, so each test checks provider_
    // again here.
    ASSERT_NE(provider_, nullptr);
    ASSERT_TRUE(rig.Start());
  }

  // What the provider gives for Paths, and the items themselves (owned).
  std::vector<TItemSeen> Items(const std::vector<std::string>& Paths, GList** Kept = nullptr) {
    GList* files = nullptr;
    for (const std::string& p : Paths) files = g_list_append(files, NewFileInfo(p));
    // get_file_items blocks on the socket that the rig serves on this thread. Called directly, it
    // would only return after its own timeout.
    GList* items = OffThread([&] { return nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider_), files); });
    // The test's references to the file infos are dropped once the provider has answered.
    g_list_free_full(files, g_object_unref);
    std::vector<TItemSeen> seen;
    for (GList* l = items; l; l = l->next) {
      char *name = nullptr, *label = nullptr, *tip = nullptr;
      // g_object_get hands back new copies of the string properties, which are freed below; an
      // unset property comes back as null and is stored as "".
      g_object_get(l->data, "name", &name, "label", &label, "tip", &tip, nullptr);
      seen.push_back({name ? name : "", label ? label : "", tip ? tip : ""});
      g_free(name);
      g_free(label);
      g_free(tip);
    }
    // With Kept, the caller owns the list and its items and must free them with g_object_unref, so
    // they can still be activated.
    if (Kept)
      *Kept = items;
    else
      g_list_free_full(items, g_object_unref);
    return seen;
  }

  static void* handle_;
  static GTypeModule* module_;
  static gpointer provider_;
  DvpubTest::TTrayRig rig{Common::SharedBlockName()};
};
void* NautilusModule::handle_ = nullptr;
GTypeModule* NautilusModule::module_ = nullptr;
gpointer NautilusModule::provider_ = nullptr;

}  // namespace

TEST_F(NautilusModule, GivesTheDesignedItemsForAPathOnAMountedDrive) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  GList* kept = nullptr;
  const auto items = Items({folder}, &kept);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "DravelShellPlugin::PublishOnSelvo");
  EXPECT_EQ(items[0].Label, "Publier sur Selvo");
  EXPECT_EQ(items[0].Tip, "Publie le répertoire sur votre compte Selvo");
  EXPECT_EQ(items[1].Name, "DravelShellPlugin::ShareOnSelvo");
  EXPECT_EQ(items[1].Label, "Partager sur Selvo");
  EXPECT_EQ(items[1].Tip, "Partage le répertoire avec d'autres utilisateurs de Selvo");
  // The single recorded request is the context-menu query for the folder.
  ASSERT_EQ(rig.TakeRequests().size(), 1u);
  // Choosing "Partager sur Selvo" sends the share request with the folder.
  OffThread([&] {
    // Activation sends its request over the socket as well, so it runs off this thread too. Item 1
    // is the share item.
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(g_list_nth_data(kept, 1)));
    return 0;
  });
  g_list_free_full(kept, g_object_unref);
  const auto requests = rig.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::make_pair(Dravel::kShareMessage, folder));

  // A file gets only the publish item, with the help text for a file.
  const auto file = Items({folder + "/a.txt"});
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].Label, "Publier sur Selvo");
  EXPECT_EQ(file[0].Tip, "Publie le fichier sur votre compte Selvo");
}

TEST_F(NautilusModule, GivesNoItemsOffTheDrivesForSeveralItemsOrWithoutTheTray) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  // A path off the drives still asks the tray once, and the tray's answer yields no items.
  EXPECT_TRUE(Items({rig.Root + "/elsewhere/b.txt"}).empty());
  EXPECT_EQ(rig.TakeRequests().size(), 1u);
  // With two selected entries nothing is asked at all.
  EXPECT_TRUE(Items({folder, folder + "/a.txt"}).empty());
  EXPECT_TRUE(rig.TakeRequests().empty());
  // Stop drops the listening side, so the next query must give up, and the test checks that it
  // does so within a second.
  rig.Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Items({folder}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
