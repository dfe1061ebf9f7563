// zentu._tango_monitor: a TANGO device's serialization monitor, held and
// given up correctly by the threads of zentu-tango.
//
// Under the BY_DEVICE model a request thread holds its device's monitor for
// the whole request, and event pushes from other threads must hold it too.
// A request that waits on the board has to give it up meanwhile.  PyTango's
// own AutoTangoAllowThreads does that by calling rel_monitor() until the lock
// count reads 0, whoever holds it: when another thread is waiting, that one
// takes the monitor the moment the count falls to 0, the count never reads 0
// again, and the loop spins for ever holding the GIL.  Here a thread gives up
// only the holds that are its own, and waits for the monitor without the GIL.
#include <pybind11/pybind11.h>

#include <tango.h>

#include <string>
#include <utility>

namespace py = pybind11;

namespace {

Tango::TangoMonitor &monitor_of(const std::string &device)
{
    if (Tango::Util::instance(false)->get_serial_model() != Tango::BY_DEVICE)
        throw std::logic_error("zentu-tango runs its devices under the BY_DEVICE serialization model");
    return Tango::Util::instance(false)->get_device_by_name(device)->get_dev_monitor();
}

omni_thread &this_thread()
{
    // The monitor knows its owner as an omni thread: a Python thread needs
    // tango.EnsureOmniThread() around its TANGO calls.
    omni_thread *self = omni_thread::self();
    if (self == nullptr)
        throw std::logic_error("a thread outside omniORB's knowledge (use tango.EnsureOmniThread)");
    return *self;
}

// Waits as long as it takes: the threads holding the monitor hold it for
// short sections only, and TANGO's own wait gives up after its timeout.
void take(Tango::TangoMonitor &monitor)
{
    for (;;) {
        try {
            monitor.get_monitor();
            return;
        } catch (const Tango::DevFailed &) {
        }
    }
}

// with released(name): the calling thread's holds of the monitor are given
// up for the block and taken back at its end.  A thread holding none gives up
// nothing.
class Released {
public:
    explicit Released(std::string device) : device_(std::move(device)) {}

    void enter()
    {
        monitor_ = &monitor_of(device_);
        // A thread omniORB does not know cannot own the monitor.
        omni_thread *self = omni_thread::self();
        if (self == nullptr)
            return;
        while (monitor_->get_locking_ctr() > 0 && monitor_->get_locking_thread_id() == self->id()) {
            monitor_->rel_monitor();
            ++held_;
        }
    }

    void exit()
    {
        py::gil_scoped_release nogil;
        for (; held_ > 0; --held_)
            take(*monitor_);
    }

    long held() const { return held_; }

private:
    std::string device_;
    Tango::TangoMonitor *monitor_ = nullptr;
    long held_ = 0;
};

// with held(name): the block runs holding the monitor, as a request does.
class Held {
public:
    explicit Held(std::string device) : device_(std::move(device)) {}

    void enter()
    {
        monitor_ = &monitor_of(device_);
        this_thread();
        py::gil_scoped_release nogil;
        take(*monitor_);
    }

    void exit() { monitor_->rel_monitor(); }

private:
    std::string device_;
    Tango::TangoMonitor *monitor_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(_tango_monitor, m)
{
    m.doc() = "A TANGO device's serialization monitor, held and given up by zentu-tango's threads";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Tango::DevFailed &e) {
            const std::string what = e.errors.length() > 0 ? std::string(e.errors[0].desc.in()) : "DevFailed";
            PyErr_SetString(PyExc_RuntimeError, what.c_str());
        }
    });

    py::class_<Released>(m, "released",
                         "The calling thread's holds of the device's monitor, given up for a block")
        .def(py::init<std::string>(), py::arg("device"))
        .def(
            "__enter__",
            [](Released &r) -> Released & {
                r.enter();
                return r;
            },
            py::return_value_policy::reference)
        .def("__exit__", [](Released &r, py::args) { r.exit(); })
        .def_property_readonly("held", &Released::held, "How many holds the block gave up");

    py::class_<Held>(m, "held", "The device's monitor, held for a block (waiting without the GIL)")
        .def(py::init<std::string>(), py::arg("device"))
        .def(
            "__enter__",
            [](Held &h) -> Held & {
                h.enter();
                return h;
            },
            py::return_value_policy::reference)
        .def("__exit__", [](Held &h, py::args) { h.exit(); });
}
