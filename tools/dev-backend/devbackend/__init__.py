"""Development backend for the ZARVO Brevanter agent.

Start it with `python3 -m devbackend`; drive it from tests with
`devbackend.client.DevBackend`. Importing the package itself pulls in nothing
beyond the standard library, so the client works from any test tree.
"""

__version__ = "0.1.0"
