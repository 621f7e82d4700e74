// The daemon log lines written while a LogCapture lives (the log writer's output redirected to
// a temporary file), for tests that check what the daemon said.
#pragma once

#include <cstdio>
#include <string>

#include "libqz/base/log.h"

class LogCapture {
public:
    LogCapture() : file_(tmpfile()) { _zinq_SetDerrorOut(file_); }
    ~LogCapture()
    {
        _zinq_SetDerrorOut(nullptr);
        fclose(file_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text()
    {
        fflush(file_);
        rewind(file_);
        std::string out;
        char line[512];
        while (fgets(line, sizeof line, file_) != nullptr) out += line;
        return out;
    }

private:
    FILE *file_;
};
