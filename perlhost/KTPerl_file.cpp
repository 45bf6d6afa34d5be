// Reading a script file whole.
#include "KTPerlPriv.h"

// Reads the file's bytes as they are (no line-end translation) into text,
// which then holds the bytes before the first NUL. False when the file cannot
// be opened, is empty, or cannot be read whole.
bool KTPerl::ReadWholeFile(const char* path, std::string& text)
{
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
    if (fd == -1)
        return false;
    const long lPos = _tell(fd);
    const long lLength = _lseek(fd, 0, SEEK_END);
    _lseek(fd, lPos, SEEK_SET);
    if (lLength <= 0 || lLength > INT_MAX) {
        _close(fd);
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(lLength) + 1);
    const int nRead = _read(fd, buffer.data(), static_cast<unsigned int>(lLength));
    buffer[nRead > 0 ? nRead : 0] = '\0';
    text = buffer.data();
    _close(fd);
    return nRead == lLength;
}
