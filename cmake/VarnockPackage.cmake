# The libraries as a host takes them in: the namespaced targets Varnock::McpCore,
# Varnock::AssistantCore, Varnock::McpServer and Varnock::Juce (varnock_juce), the same whether
# the host uses add_subdirectory or find_package (Varnock), on our JUCE or its own, and the
# install rules for find_package.
# Everything here goes by target, never by a library's source list.

set (varnockLibraries McpCore AssistantCore McpServer)

foreach (library IN LISTS varnockLibraries)
    add_library (Varnock::${library} ALIAS ${library})
endforeach()

set_target_properties (varnock_juce PROPERTIES EXPORT_NAME Juce)
add_library (Varnock::Juce ALIAS varnock_juce)

if (NOT VARNOCK_INSTALL)
    return()
endif()

include (GNUInstallDirs)
include (CMakePackageConfigHelpers)

# The public headers get a folder of their own, so that McpCore.h and the others neither collide
# with a host's headers in <prefix>/include nor need another include line than in the source tree.
set (varnockIncludeDir "${CMAKE_INSTALL_INCLUDEDIR}/varnock")
set (varnockPackageDir "${CMAKE_INSTALL_LIBDIR}/cmake/Varnock")

install (TARGETS ${varnockLibraries}
         EXPORT VarnockTargets
         ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
         INCLUDES DESTINATION "${varnockIncludeDir}")

install (TARGETS varnock_juce
         EXPORT VarnockTargets
         ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)

foreach (library IN LISTS varnockLibraries)
    install (DIRECTORY "${PROJECT_SOURCE_DIR}/${library}/include/"
             DESTINATION "${varnockIncludeDir}"
             COMPONENT development)
endforeach()

install (EXPORT VarnockTargets
         NAMESPACE Varnock::
         DESTINATION "${varnockPackageDir}"
         COMPONENT development)

# The archives hold our own JUCE's code and were compiled with its settings, so a host that builds
# JUCE itself cannot link them. For such a host find_package (Varnock) compiles the libraries in
# the host's build from this copy of their sources and CMake files, as add_subdirectory of the
# source tree would (VarnockConfig.cmake.in): what the tree builds beside them stays out.
set (varnockSourcePackageDir "${CMAKE_INSTALL_DATADIR}/varnock/source")

install (FILES "${PROJECT_SOURCE_DIR}/CMakeLists.txt"
         DESTINATION "${varnockSourcePackageDir}"
         COMPONENT development)

foreach (folder IN ITEMS cmake ${varnockLibraries})
    install (DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}"
             DESTINATION "${varnockSourcePackageDir}"
             COMPONENT development
             FILES_MATCHING PATTERN "CMakeLists.txt" PATTERN "*.cmake" PATTERN "*.cmake.in"
                            PATTERN "*.h" PATTERN "*.cpp")
endforeach()

configure_package_config_file ("${CMAKE_CURRENT_LIST_DIR}/VarnockConfig.cmake.in"
                               "${PROJECT_BINARY_DIR}/VarnockConfig.cmake"
                               INSTALL_DESTINATION "${varnockPackageDir}"
                               PATH_VARS varnockSourcePackageDir)

# Before 1.0 a new minor version may change the interfaces.
write_basic_package_version_file ("${PROJECT_BINARY_DIR}/VarnockConfigVersion.cmake"
                                  COMPATIBILITY SameMinorVersion)

install (FILES "${PROJECT_BINARY_DIR}/VarnockConfig.cmake"
               "${PROJECT_BINARY_DIR}/VarnockConfigVersion.cmake"
         DESTINATION "${varnockPackageDir}"
         COMPONENT development)
