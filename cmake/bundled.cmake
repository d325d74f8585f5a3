# The self-contained wheel's link (tools/dev.py wheels): every library comes from
# the static archives in TAVRO_BUNDLED_PREFIX and its symbols stay local to
# the extension, so that another copy of libopus, libogg or OpenSSL in the
# same process (PyAV's, soundfile's, the interpreter's) never binds to ours or
# ours to it. Off by default: the source build links the system's libraries.
set(TAVRO_BUNDLED_PREFIX "" CACHE PATH "Prefix of the static libraries built by tools/dev.py libs (empty: system libraries)")
if(TAVRO_BUNDLED_PREFIX)
  if(CMAKE_VERSION VERSION_LESS 3.22)
    message(FATAL_ERROR "TAVRO_BUNDLED_PREFIX needs CMake 3.22 or later (PKG_CONFIG_ARGN)")
  endif()
  # pkg-config sees the prefix alone: a library the build asks for that the
  # prefix lacks fails the configure instead of linking the system's copy.
  set(ENV{PKG_CONFIG_LIBDIR} "${TAVRO_BUNDLED_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # --static adds each archive's own dependencies (libm, OpenSSL, ...).
  set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config" FORCE)
  add_link_options(LINKER:--exclude-libs,ALL)
  message(STATUS "tavro: linking the static libraries in ${TAVRO_BUNDLED_PREFIX}")
endif()
