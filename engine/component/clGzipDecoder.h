// Decoding of a gzip file (one or more members one after another) into another file, in fixed
// buffers, so that the size of the file never matters for memory.
#pragma once

#include <string>

enum class TclGzipResult {
    Complete,   // every member decoded and its checksum and length verified
    Truncated,  // the input ended inside a member (or was empty)
    NotGzip,    // the input does not start as gzip data
    Corrupt,    // bad compressed data, a checksum or length mismatch, or data after the last
                // member that is not another member
};

// Creates (or empties) DestFile and writes the decoded content of SourceFile into it. What was
// decoded before a failure of the data stays in DestFile; the result tells how decoding ended.
// Raises Exception when SourceFile cannot be opened or read, or DestFile cannot be created or
// written.
TclGzipResult DecodeGzipFile(const std::string& SourceFile, const std::string& DestFile);
