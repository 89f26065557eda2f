# The one place that knows where JUCE lives. It compiles juce_core, juce_events and
# juce_cryptography once, straight from their module .cpp files, into the static library
# `varnock_juce`; every target of the project links that library instead of compiling
# the modules again.

set (VARNOCK_JUCE_DIR "/usr/share/juce/modules" CACHE PATH
     "Folder holding the JUCE 7 modules (juce_core, juce_events, juce_cryptography)")

foreach (module IN ITEMS juce_core juce_events juce_cryptography)
    if (NOT EXISTS "${VARNOCK_JUCE_DIR}/${module}/${module}.cpp")
        message (FATAL_ERROR
                 "JUCE module ${module} not found in VARNOCK_JUCE_DIR (${VARNOCK_JUCE_DIR}). "
                 "On Debian run scripts/setup (package juce-modules-source-data); elsewhere pass "
                 "-DVARNOCK_JUCE_DIR=<a JUCE 7 checkout>/modules.")
    endif()
endforeach()

find_package (Threads REQUIRED)
find_package (ZLIB REQUIRED)

add_library (varnock_juce STATIC
    "${VARNOCK_JUCE_DIR}/juce_core/juce_core.cpp"
    "${VARNOCK_JUCE_DIR}/juce_events/juce_events.cpp"
    "${VARNOCK_JUCE_DIR}/juce_cryptography/juce_cryptography.cpp")

# SYSTEM keeps JUCE's own warnings out of our builds. The installed package names this folder
# too: its consumers compile against the very module headers the archive was built from.
target_include_directories (varnock_juce SYSTEM PUBLIC "${VARNOCK_JUCE_DIR}")

# Every translation unit that includes a JUCE header must agree on these, debug or release
# included: juce_core deliberately fails the link when they disagree. A consumer of the installed
# package links the archive built here whatever its own configuration, so it gets the debug
# definitions of this build's configuration rather than of its own.
if (CMAKE_BUILD_TYPE STREQUAL "Debug")
    set (installedJuceDebugDefinitions DEBUG=1 _DEBUG=1)
endif()

target_compile_definitions (varnock_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_MODULE_AVAILABLE_juce_core=1
    JUCE_MODULE_AVAILABLE_juce_events=1
    JUCE_MODULE_AVAILABLE_juce_cryptography=1
    $<BUILD_INTERFACE:$<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>>
    $<INSTALL_INTERFACE:${installedJuceDebugDefinitions}>)

target_compile_features (varnock_juce PUBLIC cxx_std_17)
target_compile_options (varnock_juce PRIVATE -w)
target_link_libraries (varnock_juce PUBLIC Threads::Threads ZLIB::ZLIB ${CMAKE_DL_LIBS} rt)
set_target_properties (varnock_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
