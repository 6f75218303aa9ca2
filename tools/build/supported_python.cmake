# The interpreters korvane builds for, with the GIL: the CPython releases that pyproject.toml's
# classifiers list, the one place they are written. Any other stops the configuration here with
# one message, rather than with a compiler error in the frame, whose version switches know only
# these releases. Included after find_package(Python); also run on its own by the tests:
# cmake -DPython_VERSION=3.16.0 -DPython_SOABI=... -P supported_python.cmake
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../../pyproject.toml" korvane_classifiers
     REGEX "\"Programming Language :: Python :: 3\\.[0-9]+\"")
set(korvane_minors)
foreach(classifier IN LISTS korvane_classifiers)
  string(REGEX MATCH "3\\.([0-9]+)\"" korvane_match "${classifier}")
  list(APPEND korvane_minors ${CMAKE_MATCH_1})
endforeach()
list(SORT korvane_minors COMPARE NATURAL)
list(GET korvane_minors 0 korvane_first)
list(GET korvane_minors -1 korvane_last)
math(EXPR korvane_next "${korvane_last} + 1")
set(korvane_supported "CPython 3.${korvane_first} to 3.${korvane_last}")
if(Python_VERSION VERSION_LESS 3.${korvane_first} OR Python_VERSION VERSION_GREATER_EQUAL 3.${korvane_next})
  message(FATAL_ERROR "korvane supports ${korvane_supported}; this is ${Python_VERSION}")
endif()
# A free-threaded build says so in its ABI tag (cpython-313t-...).
if(Python_SOABI MATCHES "^cpython-[0-9]+t")
  message(FATAL_ERROR
    "korvane supports ${korvane_supported} with the GIL; this is a free-threaded build (${Python_SOABI})")
endif()
