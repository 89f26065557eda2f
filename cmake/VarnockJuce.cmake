# The one place that knows where JUCE comes from. Every target of the project links `varnock_juce`,
# which is one of two things:
#
# - our own JUCE (the default): juce_core, juce_events and juce_cryptography compiled once,
#   straight from their module .cpp files in VARNOCK_JUCE_DIR, into the static library
#   varnock_juce, with the settings below;
# - the host's JUCE, when a host application builds JUCE itself with JUCE's own CMake
#   (juce_add_gui_app, juce_add_console_app): JUCE wants its modules linked PRIVATE by the target
#   that uses them, which compiles their sources with its own settings. varnock_juce is then an
#   INTERFACE library that passes on what those targets give a compiler (include folders,
#   definitions, options) and none of their sources, so the libraries compile against the host's
#   headers and settings, and the host's own link supplies JUCE: one copy, one set of settings.

set (VARNOCK_JUCE_TARGETS "" CACHE STRING
     "The host's own JUCE: targets whose include folders, definitions and options the libraries \
compile with (its juce_core, juce_events and juce_cryptography, and any target holding its JUCE \
settings). Empty: juce::juce_core, juce::juce_events and juce::juce_cryptography when the host \
has them, else our own JUCE from VARNOCK_JUCE_DIR")

set (VARNOCK_JUCE_DIR "/usr/share/juce/modules" CACHE PATH
     "Folder holding the JUCE 7 modules (juce_core, juce_events, juce_cryptography) of our own JUCE")

set (varnockJuceModules juce_core juce_events juce_cryptography)

function (varnock_use_host_juce)
    add_library (varnock_juce INTERFACE)

    foreach (target IN LISTS VARNOCK_JUCE_TARGETS)
        if (NOT TARGET "${target}")
            message (FATAL_ERROR
                     "VARNOCK_JUCE_TARGETS names ${target}, which is no target here: add the host's "
                     "JUCE (find_package (JUCE), or add_subdirectory of a JUCE checkout) before Varnock.")
        endif()

        # The usage requirements of a target's whole INTERFACE_LINK_LIBRARIES come along: naming
        # juce_events brings juce_core's definitions too. Its sources stay with the host.
        target_include_directories (varnock_juce SYSTEM INTERFACE
                                    "$<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>")
        target_compile_definitions (varnock_juce INTERFACE
                                    "$<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>")
        target_compile_options (varnock_juce INTERFACE
                                "$<TARGET_PROPERTY:${target},INTERFACE_COMPILE_OPTIONS>")
    endforeach()

    target_compile_features (varnock_juce INTERFACE cxx_std_17)
    message (STATUS "Varnock: compiling against the host's JUCE (${VARNOCK_JUCE_TARGETS})")
endfunction()

function (varnock_build_own_juce)
    foreach (module IN LISTS varnockJuceModules)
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
    # included: juce_core deliberately fails the link when they disagree. A consumer of the
    # installed package links the archive built here whatever its own configuration, so it gets
    # the debug definitions of this build's configuration rather than of its own.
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
endfunction()

if (NOT VARNOCK_JUCE_TARGETS AND TARGET juce::juce_core)
    list (TRANSFORM varnockJuceModules PREPEND "juce::" OUTPUT_VARIABLE VARNOCK_JUCE_TARGETS)
endif()

if (VARNOCK_JUCE_TARGETS)
    set (VARNOCK_HOST_JUCE ON)
    varnock_use_host_juce()
else()
    set (VARNOCK_HOST_JUCE OFF)
    varnock_build_own_juce()
endif()
