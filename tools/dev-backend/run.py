#!/usr/bin/python3
"""Starts the development backend from any working directory."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devbackend.server import main  # noqa: E402

sys.exit(main())
