# Interface targets for warnings and sanitizers, linked by every target of ours
# (never by JUCE, whose headers come in as system headers).

# An installed library links it as $<BUILD_INTERFACE:varnock_warnings>: the package's consumers
# have no such target, and our warning flags are none of their business.
add_library (varnock_warnings INTERFACE)
target_compile_options (varnock_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)

set (VARNOCK_SANITIZE "" CACHE STRING
     "Sanitizers for every target, JUCE included: \"address;undefined\" or \"thread\"")

if (VARNOCK_SANITIZE)
    list (JOIN VARNOCK_SANITIZE "," sanitizers)
    # Instrument everything, JUCE too, so that ThreadSanitizer sees every lock.
    add_compile_options (-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options (-fsanitize=${sanitizers})
endif()

if (VARNOCK_BUILD_FUZZ)
    # Coverage for libFuzzer in every translation unit; the fuzz targets add the fuzzer's main.
    add_compile_options (-fsanitize=fuzzer-no-link)
endif()
