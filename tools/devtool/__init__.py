"""The build and release machinery of tavro: fetching and checking the pinned
sources, building the bundled libraries, the interpreters and the wheels,
checking them, and running the test stages. Standard library only; the data
it works from is tools/build.toml (config.py). Run it as tools/dev.py."""
