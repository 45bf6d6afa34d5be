// nimbo_path.h: how the platform writes the paths and program names that
// Nimbo builds: Windows joins with '\' and names programs "<name>.exe"; the
// layer on POSIX joins with '/' and names them "<name>".
#ifndef NIMBO_WIN32_PATH_H
#define NIMBO_WIN32_PATH_H

// The separator Nimbo puts between a directory and a name.
extern const char NIMBO_PATH_SEPARATOR;
// What separates the directories of a list such as PATH: ':' on POSIX,
// ';' on Windows.
extern const char NIMBO_PATH_LIST_SEPARATOR;
// What the file name of a program ends in.
extern const char NIMBO_PROGRAM_SUFFIX[];
// Whether ch separates the parts of a path: '/' on POSIX; '\' and '/' on
// Windows, which takes both.
bool IsPathSeparator(char ch);

#endif
