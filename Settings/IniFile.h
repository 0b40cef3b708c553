// The settings and language files: INI text written by this program.
//
// Sections and keys keep the order in which they were first written, so a file
// written from the same settings is the same file byte for byte. Keys and
// section names compare without regard to ASCII case, as the files have always
// been read. Lines are "[Section]" and "Key=Value"; other lines are ignored on
// reading and a value runs to the end of its line (CR LF or LF).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Dravel {

class TIniFile {
 public:
  void Parse(const std::string& Text);
  std::string Text() const;

  // False when the file cannot be read; the contents are then empty.
  bool Load(const std::string& Path);
  // Writes to a temporary name beside Path (mode 0600) and renames it over
  // Path, so an interrupted save leaves the old file whole. Throws
  // std::runtime_error naming the path and the system's message.
  void Save(const std::string& Path) const;

  bool HasKey(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // A decimal integer (optional sign); anything else gives Default.
  long long ReadInteger(const std::string& Section, const std::string& Key, long long Default) const;
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;
  // Two hexadecimal digits per byte; a value with any other character gives no bytes.
  std::string ReadBinary(const std::string& Section, const std::string& Key) const;

  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, long long Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);
  void WriteBinary(const std::string& Section, const std::string& Key, const std::string& Bytes);

  void Clear() { sections_.clear(); }
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& Section) const;

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const TSection* Find(const std::string& Section) const;
  std::vector<TSection> sections_;
};

// Upper-case hexadecimal of every byte, high digit first.
std::string HexBytes(const std::string& Bytes);

}  // namespace Dravel
