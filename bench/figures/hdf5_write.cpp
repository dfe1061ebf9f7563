// Writing the ten-channel capture of 1 Mi samples as a new HDF5 file
// (write_hdf5, create mode) against writing its 20 MiB with write(), both
// into the same temporary folder, each file removed after it is written.
// Neither side calls fsync: the figure is the library's cost over the bytes,
// not the disk's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "capture/capture_meta.h"
#include "figures.h"
#include "files/hdf5_writer.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {

void write_raw_file(const std::string &path, const kit::Capture &c)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die_errno("creating the raw file");
    write_raw(fd, c);
    if (close(fd) != 0)
        die_errno("closing the raw file");
}

}  // namespace

void figure_hdf5_write()
{
    if (!kit::have_hdf5()) {
        add_info("write_hdf5 of 10 x 1 Mi samples", "not built (no HDF5)");
        return;
    }
    const kit::Capture c = synthetic_capture();
    kit::CaptureMeta meta;
    kit::set_rate(meta, 125000000, 1);
    meta.channels = c.channels;
    meta.clock_source = "onboard";
    meta.times_utc = {c.time_utc};
    meta.library_version = meta.tool_version = "bench";
    meta.simulated = true;

    std::string dir = "/tmp/zentu-hdf5-XXXXXX";
    if (!mkdtemp(dir.data()))
        die_errno("mkdtemp");
    const std::string h5 = dir + "/capture.h5", raw = dir + "/capture.bin";
    auto hdf5 = [&] {
        std::string e = kit::write_hdf5(h5, c, meta, kit::Hdf5Mode::create);
        if (!e.empty())
            die(e.c_str());
        unlink(h5.c_str());
    };
    auto plain = [&] {
        write_raw_file(raw, c);
        unlink(raw.c_str());
    };
    hdf5();
    plain();
    Paired p = alternate(5 * opt.scale + 1, hdf5, plain);
    rmdir(dir.c_str());
    add_ratio("write_hdf5 (create) of 10 x 1 Mi samples against write() of its 20 MiB, same folder, no fsync",
              median(p.a), median(p.b), median(p.ratio), 1.5);
}

}  // namespace zentu::bench
