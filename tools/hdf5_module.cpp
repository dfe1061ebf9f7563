// zentu-acq-hdf5.so: the HDF5 writer for zentu-acq (see hdf5_output.h).
#include "hdf5_writer.h"

extern "C" [[gnu::visibility("default")]] zentu::tools::Hdf5Output *zentu_acq_hdf5_output()
{
    return new zentu::tools::Hdf5File;
}
