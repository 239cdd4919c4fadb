// Profile strings kept in a text file of "[Section]" headers and "Key=Value" lines, with the
// rules of the Windows profile-string functions: section and key names match without regard to
// (ASCII) case, the first occurrence of a key wins, a write replaces an existing value in place or
// adds the key (or the section) at the end, and nothing else in the file changes.
//
// Every call reads the file afresh and every write replaces it as a whole through a temporary
// file in the same folder, so a crash leaves either the old or the new file, never a mixture.
// Creating the object does not touch the disk.
#pragma once

#include <cstdint>
#include <string>

class TIniFile {
  public:
    explicit TIniFile(std::string FileName);

    const std::string& FileName() const { return FFileName; }

    // A missing file, section or key, or a file that cannot be read, gives Default. Values are
    // trimmed of spaces and tabs, and one pair of matching surrounding quotes is removed.
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // A value that is not a decimal integer of the type's range gives Default.
    int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                        int32_t Default) const;
    int64_t ReadInt64(const std::string& Section, const std::string& Ident, int64_t Default) const;

    // Raise Exception "Unable to write to <file name>" when the file cannot be written, and also
    // for a name or value that the format cannot hold (line breaks, NUL, "=" in a key, "]" in a
    // section name, an empty name). A value with surrounding blanks or quotes is written quoted,
    // so that it reads back unchanged.
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
    void WriteInt64(const std::string& Section, const std::string& Ident, int64_t Value);

    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;

    // Remove every section of that name with all its lines, or every line of the key in the
    // sections of that name. Nothing to remove leaves the file untouched (and uncreated).
    void EraseSection(const std::string& Section);
    void DeleteKey(const std::string& Section, const std::string& Ident);

  private:
    std::string FFileName;
};
