#pragma once
// INI files: the system's text configuration format.
//  - "[name]" opens a section; only the first block of a section counts;
//  - "key=value" with nothing between key and "="; the last line of a key wins;
//  - ";" starts a comment for the reader, "#" lines are never key lines;
//  - CR/LF removed and white space trimmed at both ends before a line is looked at.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx {

// String reader. Lines are read up to 2047 characters (longer ones in pieces).
// The value is cut to size-1 characters, as a buffer of `size` bytes would hold it.
// A missing file, section or key gives `def` (or "" when def is nullopt); a key
// present with an empty value gives "".
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::optional<std::string_view> def, const std::string& path,
                                    size_t size = 2048);

// Integer reader (lines up to 511 characters): "key=<blanks><decimal>..." sets the value.
long GetPrivateProfileInt(std::string_view section, std::string_view key, long def,
                          const std::string& path);

// Section names in file order (lines up to 1023 characters); the list stops before a
// name that would not fit into `size` bytes of NUL-separated names.
std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path,
                                                       size_t size = 65536);

// Simple writer: replaces (or adds) one key in the first block of the section, writing the new
// text under a temporary name of its own beside the file (never one another writer uses) and
// keeping the previous text as "<path>.old". The file is never missing at its path during the
// write, and every write gives it a new inode. The writer never
// creates the INI file itself. Returns true when the file was rewritten.
bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::string& path);

// Line reading of INI files.
std::FILE* rf_fileopen(const std::string& path, const char* mode);  // 4 tries
// Reads the next line of at most size-1 characters (a longer line comes in pieces),
// removes every CR and LF and trims blanks at both ends. false at the end of the file.
bool rf_filegets(std::string& line, size_t size, std::FILE* fp);
int rf_fileclose(std::FILE* fp);  // 0, or 1 when closing fails

// Removes one trailing line feed.
void chomp(std::string& s);
// The size of the file at `path` in bytes, or -1.
long long get_file_size(const std::string& path);

}  // namespace qlx
