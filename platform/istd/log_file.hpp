// A text file written line by line through hooks that frame the file and each line.
//
// Opening appends and never truncates; missing directories are created. One object is used by
// one thread at a time. Each framed line goes to the file in one write(2).
#pragma once

#include <cstddef>
#include <string>

namespace istd
{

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
    int LastError() const { return m_lastError; } // errno of the last failure, 0 if none

private:
    void WriteAll(const std::string& text);
    int m_fd = -1;
    int m_lastError = 0;
};

} // namespace istd
