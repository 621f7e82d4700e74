// A file whose presence holds a daemon's dispatcher through a test hook (ZINQ_QZRD_LOCAL_HOLD,
// ZINQ_QZDM_CONTROL_HOLD): held while the file exists, going on once it is removed.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/child.h"

namespace zinqtest {

class HoldFile {
public:
    // The daemon drops to another user: it must see into the folder to find the file.
    HoldFile() : ok_(!dir_.path().empty() && chmod(dir_.path().c_str(), 0711) == 0) {}
    // Released also when a test fails half-way, so that a daemon that outlives it can stop.
    ~HoldFile() { release(); }
    HoldFile(const HoldFile &) = delete;
    HoldFile &operator=(const HoldFile &) = delete;

    bool ok() const { return ok_; }
    // The variable that names the file, for the daemon's environment.
    std::string variable(const std::string &name) const { return name + "=" + path_; }
    void hold() const
    {
        if (FILE *f = fopen(path_.c_str(), "w")) fclose(f);
    }
    void release() const { remove(path_.c_str()); }

private:
    TempDir dir_;
    bool ok_;
    std::string path_ = dir_.file("hold");
};

} // namespace zinqtest
