// The environment a child process is started with, made before the fork.
//
// Between fork and exec the child of a threaded test process may only make system calls: another
// thread may have held the allocator's lock at the fork, and a child that allocates (putenv
// growing the environment, a vector built for exec) then waits for that lock for ever. The
// sanitizers' allocators are not released for the child at a fork. So the arguments and the
// environment are laid out here, in the parent, and the child passes them to execve/execvpe.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace zinqtest {

class ChildEnv {
public:
    // This process's environment, with `settings` ("NAME=value") replacing the variables of
    // their names or added after them; of two settings of one name the later holds, as with
    // putenv one after the other.
    explicit ChildEnv(const std::vector<std::string> &settings)
    {
        for (char **e = environ; *e != nullptr; ++e) vars_.push_back(*e);
        for (const auto &s : settings) {
            const std::string name = s.substr(0, s.find('=') + 1);
            std::erase_if(vars_, [&](const std::string &v) {
                return v.compare(0, name.size(), name) == 0;
            });
            vars_.push_back(s);
        }
        for (auto &v : vars_) raw_.push_back(v.data());
        raw_.push_back(nullptr);
    }
    ChildEnv(const ChildEnv &) = delete;
    ChildEnv &operator=(const ChildEnv &) = delete;

    char **get() { return raw_.data(); }

private:
    std::vector<std::string> vars_;
    std::vector<char *> raw_;
};

// The argument vector of `args` for exec, laid out before the fork.
class ChildArgs {
public:
    explicit ChildArgs(std::vector<std::string> args) : args_(std::move(args))
    {
        for (auto &a : args_) raw_.push_back(a.data());
        raw_.push_back(nullptr);
    }
    ChildArgs(const ChildArgs &) = delete;
    ChildArgs &operator=(const ChildArgs &) = delete;

    char **get() { return raw_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char *> raw_;
};

} // namespace zinqtest
