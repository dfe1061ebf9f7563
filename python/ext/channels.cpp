/*
 * Turns a Python channel list into channel numbers by one of two paths: a text goes to the kit's
 * parser, a sequence is converted item by item and goes to the kit's checker. Wrong types are
 * refused here with TypeError; the rules for the list itself are the kit's, whose reason refuse()
 * puts into a ValueError.
 */
#include "channels.h"

#include <string>

#include "capture/capture.h"
#include "errors.h"

namespace zentu::py_ext {
namespace {

constexpr const char *kWhat =
    "channels must be a channel list such as \"1-4,7\" or a sequence of channel numbers";

[[noreturn]] void refuse(const std::string &why)
{
    raise(PyExc_ValueError, "channels: " + why);
}

std::vector<unsigned> from_text(py::handle value)
{
    Py_ssize_t n = 0;
    // The bytes belong to the str object. They are copied with their length, so an embedded NUL
    // reaches the parser instead of cutting the text short.
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!utf8)
        throw py::error_already_set();
    std::string why;
    auto list = kit::parse_channel_list(std::string(utf8, static_cast<size_t>(n)), &why);
    if (!list)
        refuse(why);
    return *list;
}

std::vector<unsigned> from_numbers(py::handle value)
{
    // Gives a list or tuple back as it is and copies any other iterable into a new list; kWhat is
    // the TypeError's text if it cannot be iterated.
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), kWhat));
    if (!seq)
        throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<long long> numbers;
    bool beyond = false;
    numbers.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq.ptr(), k);
        // A bool has __index__ too, and True would pass as channel 1.
        if (PyBool_Check(item) || !PyIndex_Check(item))
            raise(PyExc_TypeError,
                  std::string("channels: channel numbers are ints, not ") + Py_TYPE(item)->tp_name);
        py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(item));
        if (!v)
            throw py::error_already_set();
        int overflow = 0;
        // On overflow this appends -1 and sets no exception; the number is not used, as the branch
        // below refuses the list.
        numbers.push_back(PyLong_AsLongLongAndOverflow(v.ptr(), &overflow));
        // The loop goes on, so a wrong type later in the list still gives TypeError: [2**70, "a"]
        // fails on "a".
        beyond |= overflow != 0;
    }
    if (beyond) {
        // A number beyond 64 bits, which the kit cannot be given: refused
        // in its words, with the list written out as it writes it.
        std::string text;
        // For [1, 2**64] the text is "1,18446744073709551616".
        for (Py_ssize_t k = 0; k < n; ++k)
            text += (k ? "," : "") + py::str(PySequence_Fast_GET_ITEM(seq.ptr(), k)).cast<std::string>();
        refuse("a channel is outside 1 to " + std::to_string(kit::kMaxChannel) + ": " + text);
    }
    std::string why;
    auto list = kit::check_channel_list(numbers, &why);
    if (!list)
        refuse(why);
    return *list;
}

}  // namespace

std::vector<unsigned> channel_list(py::handle value)
{
    if (PyUnicode_Check(value.ptr()))
        return from_text(value);
    // Bytes are sequences of ints, so b"12" would be read as channels 49 and 50. Sets and
    // generators fail PySequence_Check.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        raise(PyExc_TypeError, std::string(kWhat) + ", not " + Py_TYPE(value.ptr())->tp_name);
    return from_numbers(value);
}

void register_channels(py::module_ &m)
{
    m.def(
        "channel_list",
        [](py::handle value) {
            py::list out;
            for (unsigned c : channel_list(value))
                out.append(c);
            return out;
        },
        py::arg("value"),
        "channel_list(value) -> list[int]\n\n"
        "The channels of a channel list, in the order given: a text such as \"1-4,7\" or \"4-1\"\n"
        "(the command line's --channels), or a sequence of channel numbers (ints, NumPy's\n"
        "integers; no bool).  Channels are 1 to 10, each once.  ValueError(\"channels: <why>\")\n"
        "for a list refused, in the words the tools use; TypeError for anything else.  Whether\n"
        "the board has the channels (8-channel firmware) is the board's own check, at capture.");
}

}  // namespace zentu::py_ext
