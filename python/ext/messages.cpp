/*
 * Passes the library's collected lines on, to Python's logging or into one string for an
 * exception's text, each without its last newline.
 */
#include "messages.h"

namespace zentu::py_ext {
namespace {

namespace py = pybind11;

std::string without_newline(const std::string &text)
{
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

void log_lines(const Lines &lines)
{
    if (lines.empty())
        return;
    // Kept for the process: the logger outlives every call.
    static py::handle logger = py::module_::import("logging").attr("getLogger")("zentu").release();
    static const int info = py::module_::import("logging").attr("INFO").cast<int>();
    static const int warning = py::module_::import("logging").attr("WARNING").cast<int>();
    // The text is an argument to "%s", so a percent sign in it is not taken as formatting.
    for (const auto &l : lines)
        logger.attr("log")(l.stream == 1 ? info : warning, "%s", without_newline(l.text));
}

std::string joined(const Lines &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += (s.empty() ? "" : "; ") + without_newline(l.text);
    return s;
}

}  // namespace zentu::py_ext
