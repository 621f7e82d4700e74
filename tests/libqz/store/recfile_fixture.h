// Helpers shared by the record file tests: a scratch directory, raw file access, records built
// by hand, deterministic contents, and a checker of the free-space bookkeeping against the file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/store/recfile.h"
#include "libqz/store/recfile_format.h"
#include "libqz/store/recfile_handle.h"

namespace rftest {

using Bytes = std::vector<zinq_u8>;

// A directory removed with everything in it when the test ends.
class ScratchDir {
  public:
    ScratchDir()
    {
        const char *base = getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zinqdrXXXXXX";
        if (mkdtemp(path_.data()) == nullptr) path_.clear();
    }
    ~ScratchDir()
    {
        if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline Bytes readAll(const std::string &path)
{
    Bytes b;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return b;
    struct stat st;
    fstat(fd, &st);
    b.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return b;
}

inline void writeAll(const std::string &path, const Bytes &b)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    close(fd);
}

// A copy of a file made by the kernel: no buffer of the test's own, which in a sanitized test
// that forks would be quarantined and copied on write at every later fork.
inline void copyFile(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ssize_t n;
    while ((n = copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << strerror(errno);
    close(in);
    close(out);
}

// Deterministic contents of version `update` of record `id`: size and bytes follow from both.
inline Bytes content(zinq_u64 id, zinq_u64 update, zinq_u32 size)
{
    Bytes b(size);
    zinq_u64 x = id * 0x9E3779B97F4A7C15ull ^ (update + 0x632BE59BD9B4E019ull);
    for (zinq_u32 i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = static_cast<zinq_u8>(x);
    }
    return b;
}

// A file image built block by block: header at 0, records where the test puts them.
class Image {
  public:
    explicit Image(zinq_u32 blocks) : bytes_(zinqDrOffset(blocks), 0)
    {
        _zinqDrFormat_MakeFileHeader(bytes_.data());
    }
    void record(zinq_u32 block, zinq_u64 id, zinq_u64 update, const Bytes &data,
                zinq_u32 closure = 0)
    {
        __zinqDrRecordHeaderRec h{};
        h.dataCrc = _dr_ComputeCRC32(data.data(), data.size());
        h.id = id;
        h.update = update;
        h.size = static_cast<zinq_u32>(data.size());
        h.closure = closure;
        zinq_u64 off = zinqDrOffset(block);
        grow(off + zinqDrWrittenBytes(data.size()));
        _zinqDrFormat_PutHeader(&bytes_[off], &h);
        memcpy(&bytes_[off + ZINQDR_HEADER_SIZE], data.data(), data.size());
    }
    void deleteRecord(zinq_u32 block, zinq_u64 id)
    {
        grow(zinqDrOffset(block + 1));
        _zinqDrFormat_MakeDeleteBlock(&bytes_[zinqDrOffset(block)], id);
    }
    // The marker ends the image: the file is blocks x 512 + 36 bytes long.
    void eof(zinq_u32 block)
    {
        bytes_.resize(zinqDrOffset(block) + ZINQDR_HEADER_SIZE);
        _zinqDrFormat_MakeEofMarker(&bytes_[zinqDrOffset(block)]);
    }
    void garbage(zinq_u32 block, zinq_u8 fill)
    {
        grow(zinqDrOffset(block + 1));
        memset(&bytes_[zinqDrOffset(block)], fill, ZINQDR_BLOCK_SIZE);
    }
    Bytes &bytes() { return bytes_; }

  private:
    void grow(zinq_u64 n)
    {
        if (bytes_.size() < n) bytes_.resize(n, 0);
    }
    Bytes bytes_;
};

inline __zinqDrRecordInfoRec *info(_zinqDr dr, zinq_u64 id)
{
    return zinq::drLookup(dr, id);
}

// The free areas in address order, as {address, usable, kept delete records}.
struct AreaView {
    zinq_u32 address, size, dels;
    bool operator==(const AreaView &) const = default;
};

inline std::vector<AreaView> areas(_zinqDr dr)
{
    std::vector<AreaView> v;
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInit(dr->freeList.freeBlksByAddr, &it);
    while (auto *a = static_cast<_zinqDrFreeBlk>(_zinqDrSkip_IteratorNext(&it)))
        v.push_back({a->address, a->size, a->countDelRecs});
    return v;
}

inline std::ostream &operator<<(std::ostream &os, const AreaView &a)
{
    return os << "{" << a.address << "," << a.size << "," << a.dels << "}";
}

// Checks the bookkeeping against itself and the file: areas never touch or overlap; spans are
// contiguous, in order, regions separated by kept delete records; counts add up; the size index
// holds exactly the areas with usable blocks; every kept delete record belongs to a deleted id
// and lies on disk; stale counts equal the stale entries; every block below blks is either in
// one free area or in exactly one current record (withdrawn areas aside).
inline void checkConsistency(_zinqDr dr)
{
    SCOPED_TRACE("consistency");
    const zinq_u32 blks = dr->blks;
    std::vector<int> owner(blks, 0); // 0 unknown, 1 free, 2 record
    std::map<zinq_u64, zinq_u32> stale;
    zinq_u32 prevEnd = 0;
    size_t withSize = 0;
    auto walkArea = [&](_zinqDrFreeBlk a, bool indexed) {
        zinq_u32 at = a->address, usable = 0, dels = 0;
        bool prevRegion = false;
        for (DrLink *k = zinq::drListFirst(&a->spans); k != nullptr;
             k = zinq::drListNext(&a->spans, k)) {
            auto *s = static_cast<DrSpan *>(k->pstruct);
            EXPECT_EQ(s->address, at);
            if (s->keptDelete) {
                auto *d = reinterpret_cast<__zinqDrDeletedBlkRec *>(s);
                dels++;
                prevRegion = false;
                if (d->info != nullptr) {
                    EXPECT_EQ(d->info->delLink, d);
                    EXPECT_EQ(d->info->address, s->address);
                    EXPECT_EQ(d->info->update, 0u);
                    EXPECT_GT(d->info->refCount, 0u) << "kept delete record of id " << d->id;
                }
            } else {
                auto *r = reinterpret_cast<__zinqDrRegionRec *>(s);
                EXPECT_FALSE(prevRegion) << "two regions touch at " << s->address;
                EXPECT_GT(s->blocks, 0u);
                prevRegion = true;
                usable += s->blocks;
                zinq_u32 last = 0;
                for (DrLink *f = zinq::drListFirst(&r->freedRecs); f != nullptr;
                     f = zinq::drListNext(&r->freedRecs, f)) {
                    auto *fr = static_cast<__zinqDrFreedBlkRec *>(f->pstruct);
                    EXPECT_GE(fr->address, s->address);
                    EXPECT_LT(fr->address, s->address + s->blocks);
                    EXPECT_GE(fr->address, last);
                    last = fr->address;
                    stale[fr->id]++;
                }
            }
            for (zinq_u32 b = s->address; b < s->address + s->blocks && b < blks; b++) {
                if (indexed) {
                    EXPECT_EQ(owner[b], 0) << "block " << b << " twice";
                    owner[b] = 1;
                } else {
                    owner[b] = 3;
                }
            }
            EXPECT_LE(s->address + s->blocks, blks);
            at += s->blocks;
        }
        EXPECT_EQ(usable, a->size);
        EXPECT_EQ(dels, a->countDelRecs);
        EXPECT_EQ(at, zinq::drAreaEnd(a));
    };
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInit(dr->freeList.freeBlksByAddr, &it);
    while (auto *a = static_cast<_zinqDrFreeBlk>(_zinqDrSkip_IteratorNext(&it))) {
        EXPECT_GT(a->address, prevEnd == 0 ? 0 : prevEnd) << "areas touch or overlap";
        prevEnd = zinq::drAreaEnd(a);
        EXPECT_EQ(a->szNode != nullptr, a->size > 0);
        if (a->size > 0) withSize++;
        walkArea(a, true);
    }
    EXPECT_EQ(dr->freeList.freeBlksBySize->values, withSize);
    for (DrLink *k = zinq::drListFirst(&dr->freeList.withdrawn); k != nullptr;
         k = zinq::drListNext(&dr->freeList.withdrawn, k))
        walkArea(static_cast<_zinqDrFreeBlk>(k->pstruct), false);

    __zinqU64HashIterator hit;
    _zinqU64Hash_IteratorInit(dr->idList, &hit);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&hit, &key, &value)) {
        auto *i = static_cast<__zinqDrRecordInfoRec *>(value);
        EXPECT_EQ(i->refCount, stale.count(key) ? stale[key] : 0u) << "refCount of " << key;
        if (i->update == 0) {
            EXPECT_NE(i->delLink, nullptr) << "deleted id " << key << " without its record";
            continue;
        }
        if (i->inBatch) continue;
        zinq_u64 e = zinqDrExtent(i->dataOffset, i->size);
        for (zinq_u64 b = i->address; b < i->address + e; b++) {
            ASSERT_LT(b, blks) << "record " << key << " beyond the end";
            EXPECT_EQ(owner[b], 0) << "block " << b << " of record " << key << " also free";
            owner[b] = 2;
        }
    }
    for (zinq_u32 b = 1; b < blks; b++) EXPECT_NE(owner[b], 0) << "block " << b << " lost";
}

// The current records of a file: id -> update number and data, each read with its CRCs checked.
inline std::map<zinq_u64, std::pair<zinq_u64, Bytes>> currentRecords(_zinqDr h)
{
    std::map<zinq_u64, std::pair<zinq_u64, Bytes>> all;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(h->idList, &it);
    zinq_u64 id;
    void *value;
    while (_zinqU64Hash_Next(&it, &id, &value)) {
        auto *i = static_cast<__zinqDrRecordInfoRec *>(value);
        if (!zinq::drIsCurrent(i)) continue;
        Bytes b(i->size);
        EXPECT_EQ(_zinqDr_Get(h, id, b.data(), i->size), ZINQ_OK) << "id " << id;
        all[id] = {i->update, b};
    }
    return all;
}

// A record file in a scratch directory, opened by the test and closed after it.
class RecFileTest : public ::testing::Test {
  protected:
    RecFileTest(const char *name, zinq_u32 closure) : path(dir.file(name)), closure_(closure) {}

    ScratchDir dir;
    std::string path;
    _zinqDr dr = nullptr;

    void TearDown() override { closeFile(); }
    void openFile(zinq_u32 flags = ZINQDR_CREATE)
    {
        ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), flags), ZINQ_OK);
    }
    void closeFile()
    {
        if (dr != nullptr) {
            EXPECT_EQ(_zinqDr_Close(dr), ZINQ_OK);
        }
        dr = nullptr;
    }
    void reopen()
    {
        closeFile();
        openFile();
    }
    // Appends the first version of the next id's contents; the closure defaults to the
    // fixture's own.
    zinq_u64 append(zinq_u32 size) { return append(size, closure_); }
    zinq_u64 append(zinq_u32 size, zinq_u32 closure)
    {
        zinq_u64 id = 0;
        Bytes b = content(dr->nextId, ZINQDR_FIRST_UPDATE, size);
        EXPECT_EQ(_zinqDr_Append(dr, &id, b.data(), size, closure), ZINQ_OK);
        return id;
    }

  private:
    zinq_u32 closure_;
};

// Makes every write of the handle fail until restored (reads keep working).
class WriteFailure {
  public:
    WriteFailure(_zinqDr dr, const std::string &path) : fd_(dr->fh->file)
    {
        saved_ = dup(fd_);
        int ro = open(path.c_str(), O_RDONLY);
        dup2(ro, fd_);
        close(ro);
    }
    ~WriteFailure()
    {
        dup2(saved_, fd_);
        close(saved_);
    }

  private:
    int fd_, saved_;
};

} // namespace rftest
