// NimboSetupConf.h: the setup tool's configuration file, "NimboSetup.conf"
// beside the executable. It is Perl source: four commented assignments of
// package variables, which the next start compiles and runs as the package
// "Config" to read the fields back.
#ifndef NIMBO_SETUP_CONF_H
#define NIMBO_SETUP_CONF_H

#include <string>

#include "windows.h"

// The full path of "NimboSetup.conf"; empty when it could not be built (the
// configuration is then neither read nor written).
extern char g_szConfigPath[MAX_PATH];

// Builds the path of "NimboSetup.conf" beside the executable into szPath
// (MAX_PATH characters). False, with szPath empty, when the executable's
// path is unknown or the result would not fit.
bool BuildConfigPath(char* szPath);

// What lies at the configuration's path: nothing to read (no file, or an
// empty one: nothing in it could be lost), a file to read, or something that
// cannot be read (a directory, a file without read permission, a file with
// a NUL byte, which the interpreter would read only up to it), with the
// system's text for why in strReason.
enum CONFFILE { CONF_ABSENT, CONF_PRESENT, CONF_UNREADABLE };
CONFFILE ProbeConfigFile(const char* path, std::string& strReason);

// Makes a new, empty file beside the configuration at path, for the fields
// of a session whose configuration could not be read and is kept: the first
// of "NimboSetup-1.conf", "NimboSetup-2.conf", ... that does not exist yet,
// created exclusively (never through a link) for this user alone. Its path
// in szAside (MAX_PATH characters); false, with szAside empty and the
// system's text in strReason, when none can be made.
bool ReserveAsideFile(const char* path, char* szAside, std::string& strReason);

// The side file with the highest number beside the configuration at path,
// for a start whose configuration cannot be read: the fields a session
// before saved there. Its path in szAside (MAX_PATH characters); false,
// with szAside empty, when there is none.
bool FindNewestAsideFile(const char* path, char* szAside);

// Appends one entry to text:
//   "\n# Variable: <name> | Type: String\n# Comment: <comment>\n\n$<name> = <quoted>;\n"
// where <quoted> is q<delimiter><value><delimiter> with every backslash
// doubled, which Perl reads back as the value exactly (a line end in a value
// stays in the quoted text as it is, and comes back too). A value that holds
// the delimiter is quoted so that it still reads back exactly and cannot end
// its quotes early: with the first of a fixed set of other delimiters that
// it does not hold, or, when it holds them all, as a double-quoted string in
// which every character but a letter or digit is a \x{..} escape.
void AppendConfigEntry(std::string& text, const char* name, const char* value, const char* comment,
                       char delimiter);

// Writes text to path and returns the result of WriteTextFile; a null path
// writes nothing and gives true. Empties text afterwards when bClear is set.
bool SaveText(std::string& text, const char* path, bool bClear);

// Replaces the file at path by text. True only when every byte reached the
// disk and the new file took the old one's place; otherwise the old file is
// left as it was, nothing of the new text remains, and errno tells why. The text goes through
// a file beside it that nobody can have prepared: a new name at every write
// that cannot be guessed, created exclusively and never through a link, for
// this user alone (the new file keeps that: mode 0600).
bool WriteTextFile(const char* path, const std::string& text);

#endif
