# The interpreters korvane builds for: CPython 3.8 to 3.15, with the GIL. Any other stops the
# configuration here with one message, rather than with a compiler error in the frame, whose
# version switches know only these releases. Included after find_package(Python); also run on
# its own by the tests: cmake -DPython_VERSION=3.16.0 -DPython_SOABI=... -P supported_python.cmake
set(korvane_supported "CPython 3.8 to 3.15")
if(Python_VERSION VERSION_LESS 3.8 OR Python_VERSION VERSION_GREATER_EQUAL 3.16)
  message(FATAL_ERROR "korvane supports ${korvane_supported}; this is ${Python_VERSION}")
endif()
# A free-threaded build says so in its ABI tag (cpython-313t-...).
if(Python_SOABI MATCHES "^cpython-[0-9]+t")
  message(FATAL_ERROR
    "korvane supports ${korvane_supported} with the GIL; this is a free-threaded build (${Python_SOABI})")
endif()
