// A 10 x 1 Mi capture written as NPY and as raw samples through the writer
// zentu-acq uses, against one write() of its 20 MiB: both sides into a file
// of the same kind in the same folder (a PendingFile, unnamed where the
// filesystem allows it, dropped after each round), neither with fsync.  The
// figure is what the writer adds to the bytes.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "capture/capture_meta.h"
#include "figures.h"
#include "files/capture_files.h"
#include "files/pending_file.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {

void write_raw(int fd, const kit::Capture &c)
{
    const char *p = reinterpret_cast<const char *>(c.data.data());
    size_t left = c.data.size() * sizeof c.data[0];
    while (left > 0) {
        ssize_t r = write(fd, p, left);
        if (r <= 0)
            die_errno("writing the raw file");
        p += r;
        left -= static_cast<size_t>(r);
    }
}

void figure_file_write()
{
    const kit::Capture c = synthetic_capture();
    kit::CaptureMeta meta;
    kit::set_rate(meta, 125000000, 1);
    meta.channels = c.channels;
    std::string dir = "/tmp/zentu-files-XXXXXX";
    if (!mkdtemp(dir.data()))
        die_errno("mkdtemp");
    // The folder goes however the figure ends (its files have no names).
    struct Folder {
        const std::string &path;
        ~Folder() { rmdir(path.c_str()); }
    } folder{dir};
    const std::string kind = filesystem_of(dir);
    for (const char *ending : {".npy", ".bin"}) {
        const std::string path = dir + "/capture" + ending;
        auto writer = [&] {
            kit::PendingFile f(path);
            if (!f.error().empty())
                die(f.error().c_str());
            if (auto err = kit::write_capture_data(f.fd(), c, meta, ending, path); !err.empty())
                die(err.c_str());
        };
        auto plain = [&] {
            kit::PendingFile f(path);
            if (!f.error().empty())
                die(f.error().c_str());
            write_raw(f.fd(), c);
        };
        writer();
        plain();
        Paired p = alternate(10 * opt.scale + 1, writer, plain);
        add_ratio(fmt("%s write 10x1Mi (against one write() of its 20 MiB, %s, no fsync)",
                      ending[1] == 'n' ? "NPY" : "BIN", kind.c_str()),
                  median(p.a), median(p.b), median(p.ratio), 1.05);
    }
}

}  // namespace zentu::bench
