/*
 * Carries captures to standard output, to one HDF5 file or to separate data files with JSON
 * sidecars, and draws the picture at the end. The constructor reserves the files, so a folder that
 * cannot take them shows up in error_ before the first capture. After that add() is called for
 * each capture, record_missing() for gaps in between, and finish() once at the end. Files are
 * filled as pending files and take their names only on commit(), after their content is written.
 * Methods report failure as a message and success as an empty string, and the counts and last
 * paths kept by add() tell finish() what is left to do.
 */
#include "capture_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "analysis/svg_picture.h"
#include "files/capture_figures.h"
#include "files/capture_files.h"

extern char **environ;

namespace zentu::tools {

// Every analysis made here runs under the same memory budget; the caller only chooses whether the
// spectra stay in the result.
kit::AnalysisOptions capture_analysis(bool keep_spectrum)
{
    return {.keep_spectrum = keep_spectrum, .memory_budget = kAnalysisBudget};
}

namespace {

// The line that names a file put in place; none with -q.
[[gnu::format(printf, 2, 3)]] void wrote(const AcqOptions &o, const char *fmt, ...)
{
    // The line goes to standard error, since standard output may be carrying the samples.
    if (o.quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Gives back a file object even on failure, so the caller has to look at error. Only the first
// error is kept: when a data file and its sidecar both fail, the message names the data file.
std::unique_ptr<kit::PendingFile> reserve(const std::string &path, std::string &error)
{
    auto f = std::make_unique<kit::PendingFile>(path);
    if (!f->error().empty() && error.empty())
        error = f->error();
    return f;
}

// Write bytes to the file from where it stands.
std::string put(const kit::PendingFile &f, const std::string &bytes)
{
    // write() may take only part of the bytes, so the loop goes on from where it stopped. Empty
    // input succeeds without a write.
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(f.fd(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as EIO; going round again could loop
        // forever.
        if (n <= 0)
            return "cannot write " + f.path() + ": " + std::strerror(n < 0 ? errno : EIO);
        at += static_cast<std::size_t>(n);
    }
    return "";
}

// Compares device and inode, not names, so it notices when a path has come to lead to another
// file. A negative descriptor or a failed fstat counts as different.
bool same_file(int a, int b)
{
    struct stat x {
    }, y{};
    return a >= 0 && b >= 0 && fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// The file as another process can open it.
std::string path_for_child(const kit::PendingFile &f)
{
    // The process number is spelled out because /proc/self would mean the child there. The path
    // works only while this process keeps the descriptor open. Opening it starts at offset 0, so
    // the child reads the SVG from its beginning although put() left our own offset at the end.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(f.fd());
}

// rsvg-convert draws the SVG as PNG; its own messages go to standard error.
std::string render_png(const kit::PendingFile &svg_file, const kit::PendingFile &png_file,
                       const std::string &shown)
{
    // These paths mean nothing to a user, so messages name the picture by shown instead.
    const std::string svg = path_for_child(svg_file), png = path_for_child(png_file);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets no input, and nothing it prints can mix with samples on standard output.
    // Standard error is inherited.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Not the stop signals' block of this program (they are read here, not
    // taken): the child takes them as it would by default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the mask set above would be ignored and the child would inherit the
    // blocked signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const char *argv[] = {"rsvg-convert", "-f", "png", "-o", png.c_str(), svg.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0)
        return "cannot run rsvg-convert for " + shown + ": " + std::strerror(rc);
    int st = 0;
    // An interrupted wait is repeated; otherwise st would still be 0, which reads as a clean exit
    // while the PNG is being drawn.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "rsvg-convert failed to draw " + shown;
    return "";
}

}  // namespace

// Failures end up in error_, which has to be looked at before add(): when the HDF5 output cannot
// be loaded, hdf5_file_ stays null and add() would dereference it.
CaptureOutput::CaptureOutput(const AcqOptions &o) : options_(o)
{
    // What killed runs left in these folders goes first.
    std::set<std::string> folders;
    // A set, so a folder shared by data and picture is swept once. The sweep runs before any file
    // of this run is reserved.
    if (!o.to_stdout)
        folders.insert(kit::folder_of(o.out));
    if (!o.plot.empty())
        folders.insert(kit::folder_of(o.plot));
    for (const auto &f : folders)
        kit::remove_stale_files(f);
    if (!o.to_stdout) {
        if (o.format == OutputFormat::Hdf5) {
            std::string why;
            hdf5_file_ = kit::load_hdf5_output(why);
            if (!hdf5_file_)
                error_ = "cannot write " + o.out + ": " + why;
            data_file_ = reserve(o.out, error_);
            // An HDF5 file gets figures only when the summary or the picture needs an analysis
            // anyway; otherwise the samples are stored without that cost.
            analyse_each_ = o.summary != Summary::None || !o.plot.empty();
            layout_ = {kit::spectrum_samples(o.samples), o.every_spectrum};
        } else {
            // The first file, so that a folder that cannot take it fails now.
            const std::string first = o.repeat == 1 ? o.out : numbered_path(o.out, 1);
            data_file_ = reserve(first, error_);
            sidecar_file_ = reserve(first + ".json", error_);
        }
    }
    if (!o.plot.empty()) {
        picture_file_ = reserve(o.plot, error_);
        // A PNG takes two files: the SVG is written here and then converted into picture_file_.
        // finish() commits only picture_file_.
        if (o.plot_png)
            picture_svg_file_ = reserve(o.plot + ".svg", error_);
    }
}

std::string CaptureOutput::write_separate(const kit::Capture &c, const kit::CaptureMeta &meta,
                                          std::size_t attempt)
{
    // Attempts count from 0 and file numbers from 1. The number follows the attempt, not the
    // captures written, so attempts 0 and 2 give files 1 and 3.
    const std::string path = options_.repeat == 1 ? options_.out : numbered_path(options_.out, attempt + 1);
    // The first call normally finds the files the constructor reserved. If attempt 0 gave no
    // capture, those carry the wrong number and are replaced, uncommitted, by new ones.
    if (!data_file_ || data_file_->path() != path) {
        data_file_ = reserve(path, error_);
        sidecar_file_ = reserve(path + ".json", error_);
        if (!error_.empty())
            return error_;
    }
    // A single capture's sidecar carries its analysis; a repeated run's do
    // not (null), which would cost each capture more than its writing: the
    // summary is the last capture's analysis.
    const bool single = options_.repeat == 1;
    std::vector<kit::ChannelAnalysis> analyses;
    if (single)
        analyses = analyse(c, capture_analysis(false));
    if (auto err = kit::write_capture_data(data_file_->fd(), c, meta, format_ending(options_.format), path);
        !err.empty())
        return err;
    if (auto err = put(*sidecar_file_, sidecar_json(meta, single ? &analyses : nullptr)); !err.empty())
        return err;
    // The description first: no file is ever a bare array.
    if (auto err = sidecar_file_->commit(); !err.empty())
        return err;
    // Both files are completely written before either is committed, so a failed write leaves
    // neither under its final name.
    if (auto err = data_file_->commit(); !err.empty())
        return err;
    // Lets go of the committed files, so that the next capture reserves its own.
    data_file_.reset();
    sidecar_file_.reset();
    if (first_path_.empty())
        first_path_ = path;
    last_path_ = path;
    // Path, metadata and analyses are kept so that finish() can write this sidecar again if more
    // captures go missing after it.
    last_sidecar_path_ = path + ".json";
    last_sidecar_meta_ = meta;
    last_sidecar_analyses_ = std::move(analyses);
    if (options_.repeat == 1)
        wrote(options_, "zentu-acq: wrote %s (metadata in %s.json)\n", path.c_str(), path.c_str());
    return "";
}

std::string CaptureOutput::add(const kit::Capture &c, const kit::CaptureMeta &meta, std::size_t attempt)
{
    std::string err;
    if (options_.to_stdout) {
        // Raw samples and NPY leave straight from the capture's buffer, after
        // whatever stdio still holds.
        if (std::fflush(stdout) != 0)
            err = std::string("cannot write the samples to standard output: ") + std::strerror(errno);
        else
            err = kit::write_capture_data(STDOUT_FILENO, c, meta, format_ending(options_.format),
                                          "the samples to standard output");
    } else if (options_.format == OutputFormat::Hdf5) {
        // A repeat of 0, until stopped, counts as repeated too.
        const bool repeated = options_.repeat != 1;
        std::optional<kit::CaptureFigures> figures;
        // Cleared first, so analyses of an earlier capture are not taken for those of this one.
        analysed_last_ = false;
        if (analyse_each_) {
            // The spectra for the file, and for the picture of the last one.
            last_analyses_ = analyse(c, capture_analysis(layout_.spectrum_samples != 0));
            figures = kit::capture_figures(last_analyses_);
            analysed_last_ = true;
        }
        const kit::CaptureFigures *f = figures ? &*figures : nullptr;
        if (!captures_written_) {
            // Each step runs only if the one before it succeeded. A single capture stops after
            // create(): its file stays open and unnamed to others until finish() closes and
            // commits it.
            err = hdf5_file_->create(data_file_->temp(), options_.out, c, meta, data_file_->unnamed(),
                                     layout_, f);
            // A repeated run's file takes its place with its first capture
            // and grows there, in SWMR mode for readers that follow it.
            if (err.empty() && repeated)
                err = hdf5_file_->close();
            if (err.empty() && repeated)
                err = data_file_->commit();
            if (err.empty() && repeated)
                err = hdf5_file_->open(options_.out, options_.out, true);
            // The file is opened again by name, and another program may have put its own there
            // since the commit. data_file_ still holds the descriptor of the file written here, so
            // comparing the two shows whether later captures would go to the right place.
            if (err.empty() && repeated && !same_file(hdf5_file_->descriptor(), data_file_->fd()))
                err = "cannot write " + options_.out + ": another program replaced it";
            if (err.empty())
                first_path_ = last_path_ = options_.out;
        } else {
            err = hdf5_file_->append(c, f);
            if (err.empty())
                err = hdf5_file_->record_missing(meta.missing_captures);
        }
    } else {
        err = write_separate(c, meta, attempt);
    }
    if (err.empty()) {
        // Counted only on success. For HDF5 this count also chooses between create() and append(),
        // so it must not move after a failed create().
        ++captures_written_;
        missing_written_ = meta.missing_captures.size();
    }
    return err;
}

// Acts only on an open HDF5 file. Before the first capture there is none, and the gaps so far go
// in with that capture's metadata; for separate files finish() catches up.
std::string CaptureOutput::record_missing(const kit::CaptureMeta &meta)
{
    return hdf5_file_ && hdf5_file_->is_open() ? hdf5_file_->record_missing(meta.missing_captures) : "";
}

std::string CaptureOutput::finish(const kit::CaptureMeta &meta, const kit::Capture *last,
                                  const std::vector<kit::ChannelAnalysis> &analyses)
{
    if (hdf5_file_ && hdf5_file_->is_open()) {
        std::string err = hdf5_file_->record_missing(meta.missing_captures);
        // Closed even if recording failed, and before the commit below; the earlier error is the
        // one reported.
        const std::string closed = hdf5_file_->close();
        if (!err.empty() || !closed.empty())
            return err.empty() ? closed : err;
    } else if (captures_written_ && meta.missing_captures.size() != missing_written_ &&
               !last_sidecar_path_.empty()) {
        // Gaps after the last capture are in no sidecar yet. If that one was written with 1
        // missing capture and there are now 2, it is replaced with the full list and otherwise the
        // same content; earlier sidecars keep the list they had.
        kit::CaptureMeta m = last_sidecar_meta_;
        m.missing_captures = meta.missing_captures;
        kit::PendingFile f(last_sidecar_path_);
        if (!f.error().empty())
            return f.error();
        if (auto err = put(f, sidecar_json(m, options_.repeat == 1 ? &last_sidecar_analyses_ : nullptr));
            !err.empty())
            return err;
        if (auto err = f.commit(); !err.empty())
            return err;
    }
    // This puts a single capture's file in place. A repeated run's file was already committed with
    // its first capture.
    if (captures_written_ && options_.format == OutputFormat::Hdf5 && data_file_ && !options_.to_stdout) {
        if (auto err = data_file_->commit(); !err.empty())
            return err;
        if (options_.repeat == 1)
            wrote(options_, "zentu-acq: wrote %s\n", options_.out.c_str());
        else
            wrote(options_, "zentu-acq: wrote %s (%zu captures)\n", options_.out.c_str(), captures_written_);
    } else if (captures_written_ && options_.repeat != 1 && !options_.to_stdout) {
        wrote(options_, "zentu-acq: wrote %zu captures, %s to %s (each with its .json)\n", captures_written_,
              first_path_.c_str(), last_path_.c_str());
    }
    // Without a last capture there is nothing to draw, and the reserved picture stays uncommitted.
    if (picture_file_ && last) {
        if (auto err = put(picture_svg_file_ ? *picture_svg_file_ : *picture_file_,
                           svg_picture(*last, meta, analyses));
            !err.empty())
            return err;
        if (picture_svg_file_)
            if (auto err = render_png(*picture_svg_file_, *picture_file_, options_.plot); !err.empty())
                return err;
        // Comes after the drawing and any conversion, so a failure in either puts no half-made
        // picture under the final name.
        if (auto err = picture_file_->commit(); !err.empty())
            return err;
        wrote(options_, "zentu-acq: wrote %s\n", options_.plot.c_str());
    }
    return "";
}

}  // namespace zentu::tools
