// zentukit-hdf5.so: the HDF5 writer of libzentukit (see hdf5_output.h).
#include "files/hdf5_writer.h"

extern "C" [[gnu::visibility("default")]] zentu::kit::Hdf5Output *zentukit_hdf5_output()
{
    return new zentu::kit::Hdf5File;
}
