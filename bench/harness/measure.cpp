/*
 * Gives the figures their median, their way to fail by exception, and a scope that silences output
 * at descriptor level, which also covers C code.
 */
#include "measure.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zentu::bench {

Options opt;

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void die(const char *what)
{
    throw FigureFailed(what);
}

void die_errno(const char *what)
{
    throw FigureFailed(std::string(what) + ": " + std::strerror(errno));
}

Quiet::Quiet()
{
    // Text already buffered must go out before the switch, or it would end in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

Quiet::~Quiet()
{
    // Flushed while still redirected, so leftover noise is discarded.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
}

}  // namespace zentu::bench
