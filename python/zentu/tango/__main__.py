"""python -m zentu.tango INSTANCE [TANGO options], as zentu-tango."""

import sys

from .server import main

sys.exit(main())
