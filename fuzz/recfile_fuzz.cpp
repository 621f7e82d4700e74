// The record file's open scan on a file of arbitrary bytes (a store file damaged, or made by
// someone else): the file header, every record header, the free space and the CRC checks; then
// every current record is read back, one record is written (so that the free space the scan
// found is used) and the file is closed.
//
// The input is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"

namespace {

std::string gFolder;

void removeFolder()
{
    if (!gFolder.empty()) rmdir(gFolder.c_str());
}

void *readRecord(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32, void *)
{
    std::vector<zinq_u8> buffer(size > (1u << 20) ? 1u << 20 : size);
    _zinqDr_Get(dr, id, buffer.data(), static_cast<zinq_u32>(buffer.size()));
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Memory-backed where there is such a folder: the close syncs the file every run.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zinq-recfile-fuzz.XXXXXX"
                                                        : "/tmp/zinq-recfile-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    gFolder = pattern;
    atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    const std::string path = gFolder + "/store";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    for (size_t at = 0; at < size;) {
        const ssize_t n = write(fd, data + at, size - at);
        if (n <= 0) abort();
        at += static_cast<size_t>(n);
    }
    close(fd);
    _zinqDr dr = nullptr;
    if (_zinqDr_Open(&dr, path.c_str(), 0) == ZINQ_OK) {
        zinq_u32 blocks[4];
        _zinqDr_GetDamage(dr, blocks, 4);
        _zinqDr_Scan(dr, readRecord, nullptr);
        const char record[] = "a record written after the scan";
        zinq_u64 id = 0;
        _zinqDr_Append(dr, &id, record, sizeof record, 7);
        _zinqDr_Close(dr);
    }
    unlink(path.c_str());
    return 0;
}
