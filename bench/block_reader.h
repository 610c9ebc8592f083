// The plain way to read a file for the baselines: blocks of 1 MiB with one fread each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

namespace zvbench {

class BlockReader
{
public:
    // The mode only matches an input stream's constructor, so that templates take either:
    // blocks are always read binary.
    explicit BlockReader(const std::string& path, std::ios::openmode = std::ios::binary)
        : mFile(std::fopen(path.c_str(), "rb"))
        , mBuf(1 << 20)
    {
    }
    ~BlockReader()
    {
        if (mFile)
            std::fclose(mFile);
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    bool ok() const { return mFile != nullptr; }
    // At least n bytes from the current place (nullptr at the end), valid until the next call;
    // available() tells how many follow in the block.
    const uint8_t* peek(size_t n)
    {
        if (mEnd - mPos < n) {
            std::memmove(mBuf.data(), mBuf.data() + mPos, mEnd - mPos);
            mEnd -= mPos;
            mPos = 0;
            if (mFile)
                mEnd += std::fread(mBuf.data() + mEnd, 1, mBuf.size() - mEnd, mFile);
            if (mEnd < n)
                return nullptr;
        }
        return mBuf.data() + mPos;
    }
    size_t available() const { return mEnd - mPos; }
    void skip(size_t n) { mPos += n; }

private:
    FILE* mFile;
    std::vector<uint8_t> mBuf;
    size_t mPos = 0, mEnd = 0;
};

} // namespace zvbench
