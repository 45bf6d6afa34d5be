// SourceKey.h: the key that tells whether a script's source has changed.
#ifndef NIMBO_SOURCEKEY_H
#define NIMBO_SOURCEKEY_H

// Computes the source key of the file at pszSourcePath into pszKey (at least
// 45 bytes): 44 characters of the crypt(3) alphabet and a NUL, derived from
// the MD5 digest of the file's bytes only. False, with pszKey untouched, when
// the file cannot be opened.
bool ComputeSourceKey(const char* pszSourcePath, char* pszKey);

#endif
