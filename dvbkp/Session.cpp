/*
 * Parses the old snapshot description from raw bytes into a flat TOldSession, and walks that
 * structure back in stored order. TSessionReader is a cursor that throws EOldSessionCorrupted with
 * its current offset on any overrun or bad value. ReadOldSession reads the date and the roots, and
 * ReadContent, ReadFiles and NewFolder fill Folders through an explicit stack. Folders refer to
 * each other by int32 index, so a folder is appended before its index is stored in its parent's
 * Subfolders. WalkOldSession visits a folder, then each of its subtrees, then its files; the
 * remaining functions build old-layout paths and names.
 */
#include "dvbkp/Session.h"

#include "dvbkp/Index.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Common/Format.h"
#include "dvbkp/StationName.h"

namespace dvbkp {
namespace {

// The fewest bytes one item can take, so that a count can be checked against
// what is left before anything is reserved for it.
constexpr size_t kMinFolderBytes = 4 + 4 + 4;          // name length, subfolder and file counts
constexpr size_t kMinFileBytes = 4 + 8 + 8 + 4 + 4;    // name length, size, date, A, B

// A forward-only cursor: pos_ only grows, and a read either takes all its bytes or throws before
// moving.
class TSessionReader {
 public:
  explicit TSessionReader(std::string_view data) : data_(data) {}

  size_t Offset() const { return pos_; }
  size_t Left() const { return data_.size() - pos_; }

  [[noreturn]] void Fail(const std::string& what) const { throw EOldSessionCorrupted(what, pos_); }

  uint32_t U32() {
    const unsigned char* p = Take(4, "value");
    // Little-endian regardless of host byte order: bytes 01 00 00 00 give 1.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  int64_t I64() {
    uint64_t low = U32();
    uint64_t high = U32();
    // Low half first; the cast keeps the bit pattern, so a stored value with its top bit set comes
    // out negative.
    return int64_t(low | high << 32);
  }
  double Date() {
    uint64_t bits = uint64_t(I64());
    double v;
    // Copies the 8 stored bytes into a double without aliasing the integer; NaN and infinities are
    // rejected, while any finite value, negative included, passes.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) Fail("date out of range");
    return v;
  }
  uint32_t Count(size_t minItemBytes, const char* what) {
    uint32_t n = U32();
    // Dividing what is left, instead of multiplying n, cannot overflow: with 100 bytes left and
    // kMinFolderBytes of 12, at most 8 items pass.
    if (n > Left() / minItemBytes) Fail(std::string(what) + " count past the end");
    return n;
  }
  std::string Name(bool plain) {
    uint32_t n = U32();
    if (n > Left()) Fail("name past the end");
    std::string_view raw(reinterpret_cast<const char*>(Take(n, "name")), n);
    if (raw.find('\0') != std::string_view::npos) Fail("name holds a NUL");
    // Only root names are read with plain false, since they are full local paths and may hold
    // separators.
    if (plain && (raw.empty() || raw == "." || raw == ".." || raw.find_first_of("/\\") != std::string_view::npos))
      Fail("bad name");
    return TextFromStoredBytes(std::string(raw));
  }

 private:
  const unsigned char* Take(size_t n, const char* what) {
    if (Left() < n) Fail(std::string(what) + " past the end");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += n;
    return p;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Appends the folder and returns its index; the cap keeps that index representable as int32. The
// parent is always appended earlier, so every folder comes after its parent.
int32_t NewFolder(TOldSession& session, std::string name, int32_t parent, TSessionReader& r) {
  if (session.Folders.size() >= size_t(std::numeric_limits<int32_t>::max())) r.Fail("too many folders");
  TOldFolder folder;
  folder.Name = std::move(name);
  folder.Parent = parent;
  session.Folders.push_back(std::move(folder));
  return int32_t(session.Folders.size() - 1);
}

void ReadFiles(TOldSession& session, int32_t folder, TSessionReader& r) {
  uint32_t count = r.Count(kMinFileBytes, "file");
  // This reference into Folders stays valid because nothing is appended to Folders while files are
  // read.
  std::vector<TOldFile>& files = session.Folders[size_t(folder)].Files;
  // The reservation is bounded by the Count check, at most one entry per 28 bytes left.
  files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TOldFile f;
    f.Name = r.Name(true);
    f.Size = r.I64();
    if (f.Size < 0) r.Fail("negative file size");
    f.Date = r.Date();
    f.A = r.U32();
    f.B = r.U32();
    files.push_back(std::move(f));
  }
}

// The content of Root and everything below it, depth first with a stack of
// (folder, subfolders still to read).
void ReadContent(TOldSession& session, int32_t root, TSessionReader& r) {
  struct TFrame {
    int32_t Folder;
    uint32_t SubfoldersLeft;
  };
  std::vector<TFrame> stack;
  // The root's name is already consumed, so its content starts with this subfolder count.
  stack.push_back({root, r.Count(kMinFolderBytes, "subfolder")});
  session.Folders[size_t(root)].Subfolders.reserve(stack.back().SubfoldersLeft);
  while (!stack.empty()) {
    TFrame& top = stack.back();
    // Files follow all subfolders in the stream, so a folder's files are read only once every
    // subtree below it is done.
    if (top.SubfoldersLeft == 0) {
      ReadFiles(session, top.Folder, r);
      stack.pop_back();
      continue;
    }
    // Decremented before the push below, while top still refers to this frame.
    --top.SubfoldersLeft;
    int32_t parent = top.Folder;
    std::string name = r.Name(true);
    int32_t child = NewFolder(session, std::move(name), parent, r);
    // Indexed afresh rather than kept by reference, since NewFolder's push_back can reallocate
    // Folders.
    session.Folders[size_t(parent)].Subfolders.push_back(child);
    // The child's content begins right after its name; its files are read later, when its own
    // frame empties.
    uint32_t subfolders = r.Count(kMinFolderBytes, "subfolder");
    session.Folders[size_t(child)].Subfolders.reserve(subfolders);
    stack.push_back({child, subfolders});  // invalidates top
  }
}

}  // namespace

EOldSessionCorrupted::EOldSessionCorrupted(const std::string& what, size_t offset)
    : std::runtime_error(Common::Format("Old backup description corrupted: %s (offset %d)", {what, uint64_t(offset)})),
      Offset(offset) {}

TOldSession ReadOldSession(std::string_view Bytes) {
  TSessionReader r(Bytes);
  TOldSession session;
  session.Date = r.Date();
  uint32_t roots = r.Count(kMinFolderBytes, "root");
  session.Roots.reserve(roots);
  for (uint32_t i = 0; i < roots; ++i) {
    int32_t root = NewFolder(session, r.Name(false), -1, r);
    session.Roots.push_back(root);
    ReadContent(session, root, r);
  }
  return session;
}

// Depth is the stack size before the push, so a root is 0 and a root's direct subfolder is 1.
// Out-of-range indices in Roots or Subfolders are skipped rather than followed.
void WalkOldSession(const TOldSession& Session, const TOldSessionVisitor& Visitor) {
  struct TFrame {
    int32_t Folder;
    size_t NextSubfolder;
  };
  auto valid = [&](int32_t i) { return i >= 0 && size_t(i) < Session.Folders.size(); };
  for (int32_t root : Session.Roots) {
    if (!valid(root)) continue;
    std::vector<TFrame> stack{{root, 0}};
    if (Visitor.OnFolder) Visitor.OnFolder(root, 0);
    while (!stack.empty()) {
      TFrame& top = stack.back();
      const TOldFolder& folder = Session.Folders[size_t(top.Folder)];
      if (top.NextSubfolder < folder.Subfolders.size()) {
        // NextSubfolder is advanced before the push below invalidates top.
        int32_t child = folder.Subfolders[top.NextSubfolder++];
        if (!valid(child)) continue;
        if (Visitor.OnFolder) Visitor.OnFolder(child, int(stack.size()));
        stack.push_back({child, 0});  // invalidates top
        continue;
      }
      if (Visitor.OnFile)
        for (const TOldFile& file : folder.Files) Visitor.OnFile(top.Folder, file);
      stack.pop_back();
    }
  }
}

bool IsOldSnapshotName(std::string_view Name) { return IsObjectName(std::string(Name)); }

std::string OldLayoutRoot(const std::string& Station) {
  // An empty station gives the bare old root; otherwise the station's encoded folder is appended
  // below it.
  return Station.empty() ? std::string(kOldBackupRoot) : std::string(kOldBackupRoot) + "/" + OldStationFolderName(Station);
}

std::string OldSessionPath(const std::string& Root, const std::string& Snapshot) {
  return Root + "/" + Snapshot + "/" + kOldSessionFileName;
}

std::string OldFilePath(const std::string& Root, uint32_t A, uint32_t B) {
  // Each number is padded to 8 hexadecimal digits: A 16 and B 1 give Root + "/00000010/00000001".
  return Common::Format("%s/%.8x/%.8x", {Root, A, B});
}

// 16 gives "TEMPFILE-00000010".
std::string MigrationScratchFileName(uint32_t Random) { return Common::Format("TEMPFILE-%.8x", {Random}); }

}  // namespace dvbkp
