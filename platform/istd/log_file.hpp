// A text file written line by line through hooks that frame the file and each line.
//
// Opening appends; missing directories are created. One object is used by one thread at a time,
// and it is the file's only writer. Each framed line goes to the file in one write(2); a write
// that fails part way (a full disk) is cut back off, so the file holds whole lines only.
#pragma once

#include <cstddef>
#include <string>

namespace istd
{

// Appends TEXT to FD whole or not at all: short writes are retried, and a write that fails part
// way is cut back off a file opened with O_APPEND (freeing space needs none). Returns 0, or the
// errno.
int AppendWhole(int fd, const std::string& text);

class LogFile
{
public:
    LogFile() = default;
    LogFile(const LogFile& other);            // copies the hooks' state, not the open file
    LogFile& operator=(const LogFile& other); // likewise
    virtual ~LogFile();

    // The hooks. FileHeader: written when a banner opens a new (empty) file; AppendBanner: when
    // a banner opens an old one; FileTrailer: by Close while open; LineHeader and LineTrailer:
    // before and after each line's data (the newline follows the trailer). Error: a failed
    // write with its errno; the default closes the file.
    virtual std::string FileHeader() const { return {}; }
    virtual std::string AppendBanner() const { return {}; }
    virtual std::string FileTrailer() const { return {}; }
    virtual std::string LineHeader() const { return {}; }
    virtual std::string LineTrailer() const { return {}; }
    virtual void Error(int errorNumber);

    // Opens PATH for appending. withBanner: write FileHeader (empty file) or AppendBanner.
    // Returns false when the file or its directory cannot be opened.
    bool Open(const std::string& path, bool withBanner);
    // Writes TEXT as it is (a block of whole lines).
    void WriteHeader(const std::string& text);
    // Writes one line: LineHeader, the data, LineTrailer and a newline.
    void Write(const char* data, std::size_t length);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // False when the open file is no longer the one at PATH: it was moved away or deleted.
    bool IsStillAt(const std::string& path) const;
    int LastError() const { return m_lastError; } // errno of the last failure, 0 if none

private:
    void WriteAll(const std::string& text);
    int m_fd = -1;
    int m_lastError = 0;
};

} // namespace istd
